#pragma once
// A host for copies of a share by the real copy engine, as the jobs make them: the share \\files\data under unc/
// accepting CORP\alice ("pa ss"), the real disk manager and volume sets, and rsync to tell two trees apart.
#include "hostagents/platform/accounts.h"
#include "hostagents/platform/testing/volume_fixture.h"
#include "hostagents/zurozira/common/protected_values.h"
#include "hostagents/zurozira/das/win_cifs_backup_service.h"
#include "hostagents/zurozira/model/staging_volume.h"
#include "hostagents/zurozira/model/backup_volume_set_factory.h"
#include "hostagents/zurozira/model/backup_volume_set_impl.h"
#include "hostagents/zurozira/syncers/testing/syncer_host.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace das_testing {

namespace fs = std::filesystem;

class CifsCopyHost : public syncers_testing::SyncerHost {
protected:
    void SetUp() override
    {
        SyncerHost::SetUp();
        // The real disk manager answers for the share.
        manager_.reset();
        setBackupVolumeSetMaker([] { return std::make_shared<BackupVolumeSetImpl>(); });
        platform::AccountRecord alice;
        alice.name = "alice";
        alice.domain = "CORP";
        ASSERT_EQ(platform::createAccount(alice, "pa ss", 1000), 0u);
        share_ = root_->path() / "unc" / "files" / "data";
        fs::create_directories(share_);
        fs::create_directories(root_->path() / "network" / "shares" / "files");
        std::ofstream(root_->path() / "network" / "shares" / "files" / "data.conf") << "users=CORP\\alice\n";
    }
    void TearDown() override
    {
        setBackupVolumeSetMaker(nullptr);
        SyncerHost::TearDown();
    }
    // What rsync finds different, the platform's own xattrs and the engine's folder on the target left out.
    static std::string differences(const fs::path& source, const fs::path& target)
    {
        std::string command = "rsync -naHAXci --delete --filter='-x user.zurozira.*' --exclude=/.talvoro '" +
                              source.string() + "/' '" + target.string() + "/' 2>&1";
        FILE* pipe = ::popen(command.c_str(), "r");
        if (!pipe)
            return "rsync did not start";
        std::string out;
        char buffer[512];
        while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
            out.append(buffer, n);
        if (::pclose(pipe) != 0)
            out += "(rsync failed)";
        return out;
    }

    // An out-of-band backup of the share with CORP\alice's account, added and identified, its one staging volume
    // mounted at C:\staging as the preparation step finds and mounts it.
    void identifyShare(WinCifsBackupService& service)
    {
        service.setMode(1);
        BackupItem item;
        item.setName("\\\\files\\data");
        item.setType("CIFS");
        item.setOptions("username#CORP\\alice|password#" + encryptString("pa ss") + "|stagingdisksize#1");
        BackupService::Items items{item};
        BackupService::VirtualDisks disks;
        ExecutionResult added;
        ASSERT_EQ(service.addAppsForSnapshot_Impl(added, items, disks), 0) << log_->text();
        ExecutionResult identified;
        ConfigFileTable targets;
        ASSERT_EQ(service.identifyBackupTargets_Impl(identified, targets), 0) << log_->text();
        ASSERT_EQ(service.getVolumeSets().size(), 1u);
        std::vector<std::shared_ptr<StagingVolume>> volumes = service.getVolumeSets().front()->getStagingVolumes();
        ASSERT_EQ(volumes.size(), 1u);
        ASSERT_NO_FATAL_FAILURE(mountStaging(*volumes.front()));
    }
    // The staging volume, a volume of its own mounted at C:\staging as the preparation step mounts it.
    void mountStaging(StagingVolume& volume)
    {
        if (!stagingMounted_)
            ASSERT_TRUE(
                platform::testing::mountVolumeOfItsOwn(root_->path(), "staging", "000000000101", "C:\\staging"));
        stagingMounted_ = true;
        volume.setMountPoint("C:\\staging");
    }

    // The first copy engine child the log names no longer exists.
    void expectCopyEngineEnded()
    {
        const std::string text = log_->text();
        const size_t launched = text.find("Launched process (pid ");
        ASSERT_NE(launched, std::string::npos) << text;
        const pid_t child = static_cast<pid_t>(std::stol(text.substr(launched + 22)));
        EXPECT_EQ(::kill(child, 0), -1);
        EXPECT_EQ(errno, ESRCH);
    }

    fs::path share_;
    bool stagingMounted_ = false;
};

} // namespace das_testing
