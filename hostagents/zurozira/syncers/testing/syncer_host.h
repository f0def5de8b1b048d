#pragma once
// A host for the syncers' tests: a fresh platform root with drive C:, the agent's tmpdata and config folders on
// it, connector.conf, a disk manager that journals the mount-point calls, a backup volume set with one staging
// volume and its staging record, and a job's session. The log is caught.
#include "hostagents/platform/path_mapping.h"
#include "hostagents/platform/registry.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/testing/call_journal.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"
#include "hostagents/zurozira/disk/testing/recording_vds_manager.h"
#include "hostagents/zurozira/model/staging_volume.h"
#include "hostagents/zurozira/model/testing/fake_backup_volume_set.h"
#include "hostagents/zurozira/session/session_context.h"
#include "hostagents/zurozira/syncers/testing/test_smart_syncer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace syncers_testing {

inline constexpr const char* kSetUuid = "set-0001";
inline constexpr const char* kStagingUuid = "staging-0001";
inline constexpr const char* kJobName = "Job_4711";

class SyncerHost : public ::testing::Test {
public:
    // Public, so that the table cases of the tests (lambdas on the fixture) can arrange the host.
    void SetUp() override
    {
        root_.emplace("syncers");
        log_.emplace();
        std::filesystem::create_directories(root_->path() / "drives" / "C" / "agent" / "config");
        std::filesystem::create_directories(root_->path() / "drives" / "C" / "agent" / "tmpdata");
        ConnectorConfig::instance()->setConfigDirectory("C:\\agent\\config");
        InstallationPaths* paths = InstallationPaths::instance();
        savedPaths_ = *paths;
        paths->tmpDataDir = "C:\\agent\\tmpdata";
        paths->executablePath = fakeVelmorPath();
        manager_.emplace(journal_);

        volumeSet_ = std::make_shared<FakeBackupVolumeSet>(std::make_shared<CallLog>(), kSetUuid);
        stagingVolume_ = std::make_shared<StagingVolume>();
        stagingVolume_->setUuid(kStagingUuid);
        volumeSet_->addStagingVolume(stagingVolume_);
        session_.setJobName(kJobName);
    }
    void TearDown() override
    {
        *InstallationPaths::instance() = savedPaths_;
        manager_.reset();
        log_.reset();
        root_.reset();
    }

    // The stand-in for the agent program in copy-engine mode, built beside the tests.
    static std::string fakeVelmorPath()
    {
        return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "zur-fake-velmor").string();
    }
    // The agent program itself.
    static std::string agentPath()
    {
        return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "ZurOzira").string();
    }

    // What the real copy engine child needs of the host: drive C: and the other drives given as volumes (and the
    // volume elements given), the registry keys it reads when it starts, and the agent program as the child.
    void seedForRealEngine(const std::string& moreLetters, const std::string& moreVolumes = "")
    {
        paths().executablePath = agentPath();
        std::string volumes = "<volumes>";
        for (char letter : "C" + moreLetters)
            volumes += std::string("<volume guid=\"{5a1c0c5e-0000-4000-8000-0000000000") +
                       static_cast<char>('a' + (letter - 'A') / 16) + static_cast<char>('a' + (letter - 'A') % 16) +
                       "}\" letter=\"" + letter + "\" folder=\"drives/" + letter + "\"/>";
        std::ofstream(root_->path() / "volumes.xml") << volumes << moreVolumes << "</volumes>\n";
        platform::Registry& registry = platform::registry();
        const std::wstring control = L"SYSTEM\\CurrentControlSet\\Control";
        ASSERT_EQ(registry.createKey(platform::RegistryRoot::LocalMachine, control + L"\\FileSystem"), 0u);
        ASSERT_EQ(registry.createKey(platform::RegistryRoot::LocalMachine, control + L"\\Session Manager\\kernel"), 0u);
        ASSERT_EQ(registry.setValue(platform::RegistryRoot::LocalMachine, control + L"\\Session Manager\\kernel",
                                    L"obcaseinsensitive", platform::REG_DWORD, platform::registryDword(1)),
                  0u);
    }
    static InstallationPaths& paths() { return *InstallationPaths::instance(); }
    // What rsync finds different between the two trees, the platform's own xattrs left out; empty when they match.
    static std::string treeDifferences(const std::filesystem::path& source, const std::filesystem::path& target)
    {
        std::string command =
            "rsync -naHAXci --filter='-x user.zurozira.*' '" + source.string() + "/' '" + target.string() + "/' 2>&1";
        FILE* pipe = ::popen(command.c_str(), "r");
        if (!pipe)
            return "rsync did not start";
        std::string differences;
        char buffer[512];
        while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
            differences.append(buffer, n);
        if (::pclose(pipe) != 0)
            differences += "(rsync failed)";
        return differences;
    }
    static std::vector<std::string> readLines(const std::filesystem::path& path)
    {
        std::vector<std::string> lines;
        std::ifstream in(path);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    void writeConnectorConf(const std::string& text)
    {
        std::ofstream(root_->path() / "drives" / "C" / "agent" / "config" / "connector.conf") << text;
    }
    std::filesystem::path hostPathOf(const std::string& windowsPath) { return platform::hostPath(windowsPath); }

    // A staging record of the set (uuid kSetUuid, so it matches), appended to the set's list.
    StagingVolumeDetails& addMatchingRecord()
    {
        StagingVolumeDetails record;
        record.setUuid(kSetUuid);
        volumeSet_->stagingDetails.push_back(record);
        return volumeSet_->stagingDetails.back();
    }

    // The staging record's metadata with the entity texts.
    static SyncerVolumeMetadataMap metadataWith(const std::vector<std::string>& entityXmls)
    {
        SyncerVolumeMetadataMap metadata = metadataFor(kStagingUuid);
        metadata.setEntityXmls(entityXmls);
        return metadata;
    }
    static std::string entityXml(const std::string& name, const std::string& type)
    {
        return "<entity entityName=\"" + name + "\" entityType=\"" + type + "\"/>";
    }

    TestSyncerSetup setup()
    {
        TestSyncerSetup value;
        value.volumeSet = volumeSet_;
        value.stagingUuid = kStagingUuid;
        value.session = &session_;
        return value;
    }
    std::unique_ptr<TestSmartSyncer> makeSyncer(const TestSyncerSetup& values)
    {
        auto syncer = std::make_unique<TestSmartSyncer>(journal_, values);
        syncer->source = "C:\\data";
        syncer->target = "C:\\staging";
        return syncer;
    }
    // Starts the syncer's thread and waits for its end; svc's result.
    int runToEnd(VolumeSyncer& syncer)
    {
        EXPECT_EQ(syncer.open(), 0);
        EXPECT_EQ(syncer.wait(), 0);
        return syncer.getExecutionResult().getErrorCode();
    }
    bool logged(const std::string& text) { return log_->text().find(text) != std::string::npos; }

    std::optional<core_testing::TempPlatformRoot> root_;
    std::optional<core_testing::LogCapture> log_;
    core_testing::CallJournal journal_;
    std::optional<disk_testing::RecordingVdsManager> manager_;
    std::shared_ptr<FakeBackupVolumeSet> volumeSet_;
    std::shared_ptr<StagingVolume> stagingVolume_;
    SessionContext session_;
    InstallationPaths savedPaths_;
};

} // namespace syncers_testing
