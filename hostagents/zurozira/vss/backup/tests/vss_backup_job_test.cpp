// The VSS connector's backup service under the backup job, with the appliance scripted over the job's session: an
// in-band job of a writer's component on the shadow-copy stand-in, from "backup-start" to the files that follow
// "backup-finish".
#include "hostagents/platform/system_tools.h"
#include "hostagents/platform/vss_provider.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/testing/call_journal.h"
#include "hostagents/zurozira/jobs/backup/backup_controller.h"
#include "hostagents/zurozira/jobs/backup/testing/backup_job_host.h"
#include "hostagents/zurozira/model/backup_volume_set_factory.h"
#include "hostagents/zurozira/model/backup_volume_set_impl.h"
#include "hostagents/zurozira/services/backup_service.h"
#include "hostagents/zurozira/services/service_provider.h"
#include "hostagents/zurozira/session/control_message.h"
#include "hostagents/zurozira/session/session_context.h"
#include "hostagents/zurozira/session/testing/wire.h"
#include "hostagents/zurozira/vss/applications/application_vss_requestor.h"
#include "hostagents/zurozira/vss/backup/tests/docs_writer_host.h"
#include "hostagents/zurozira/vss/backup/vss_backup_service.h"
#include "hostagents/zurozira/vss/vss_provider_initializer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using backup_testing::ApplianceLink;
using backup_testing::TestBackupController;

// The VSS connector's backup service over the agent's requestor; the test keeps a look at each requestor.
class VssBackupConnector : public ServiceProvider {
public:
    VssBackupConnector() : ServiceProvider("VssBackupConnector", "VSS backup under test") {}

    bool supportsApplication(const std::string&) override { return true; }
    bool supportsServiceType(unsigned type) override { return type == kServiceTypeBackup; }
    int createDiscoveryService(DiscoveryService**, SessionContext*) override { return -1; }
    int createBackupService(BackupService** service, SessionContext* session) override
    {
        std::unique_ptr<ApplicationVssRequestor> requestor = createApplicationVssRequestor();
        requestors.push_back(requestor.get());
        *service = new VssBackupService(this, session, std::move(requestor));
        return 0;
    }
    int createRestoreService(RestoreService**, SessionContext*) override { return -1; }
    int createTruncateAppLogsService(TruncateAppLogsService**, SessionContext*) override { return -1; }

    // Owned by the job's services: valid while the job runs.
    std::vector<ApplicationVssRequestor*> requestors;
};

class VssBackupJobTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_ = *InstallationPaths::instance();
        InstallationPaths::instance()->tmpDataDir = "C:\\agent\\tmpdata";
        docs_writer_host::write(root(), disks_);
        fs::create_directories(root() / "drives/C/agent/tmpdata/job1");
        ASSERT_EQ(initializer_.registerProvider(), 0);
        setBackupVolumeSetMaker([] { return std::make_shared<BackupVolumeSetImpl>(); });

        link_.session().setJobName("job1");
        controller_ =
            std::make_unique<TestBackupController>(link_.session(), std::vector<ServiceProvider*>{&connector_});
        ASSERT_EQ(0, controller_->init("<backup-start/>"));
        BackupItem item;
        item.setName(docs_writer_host::kComponent);
        item.setType(docs_writer_host::kWriter);
        controller_->getBackupItems().push_back(item);
    }
    void TearDown() override
    {
        controller_.reset();
        setBackupVolumeSetMaker(nullptr);
        initializer_.unregisterProvider();
        *InstallationPaths::instance() = saved_;
    }

    // The link's host sets the platform root.
    fs::path root() { return link_.host().root(); }
    // The status the agent's provider gives the job's snapshot of E:.
    int32_t snapshotStatusOfE()
    {
        return connector_.requestors.size() == 1 ? docs_writer_host::snapshotStatusOfE(*connector_.requestors[0]) : -1;
    }
    // Reads the agent's reply, which must be the named one and "OK", and answers with the next request (if any).
    void exchange(const std::string& expected, const std::string& next)
    {
        const std::string reply = link_.nextReply();
        XmlCommand element;
        element.parse(reply);
        EXPECT_EQ(element.name, expected) << reply;
        EXPECT_EQ(element.getAttribute("value"), "OK") << reply;
        if (!next.empty())
            link_.send("<" + next + "/>");
    }

    ApplianceLink link_;
    InstallationPaths saved_;
    core_testing::CallJournal journal_;
    disk_testing::RecordingVdsManager disks_{journal_};
    VssProviderInitializer initializer_;
    VssBackupConnector connector_;
    std::unique_ptr<TestBackupController> controller_;
};

TEST_F(VssBackupJobTest, AnInBandJobHoldsTheFreezeUntilTheUnfreezeAndSendsItsSizesAndVssFilesWithTheirChecksums)
{
    ASSERT_EQ(0, controller_->start());
    exchange("backup-start", "backup-prepare"); // no "appcomponents": in band
    exchange("backup-prepare", "backup-freeze");
    exchange("backup-freeze", "");
    // The appliance snapshots its storage now: VSS waits inside the agent's provider's commit.
    EXPECT_EQ(snapshotStatusOfE(), platform::VSS_SS_PRECOMMITTED);
    link_.send("<backup-unfreeze/>");
    exchange("backup-unfreeze", "");
    EXPECT_EQ(snapshotStatusOfE(), platform::VSS_SS_CREATED);
    // The hold ran on the real clock; the pauses between the files sent at the end need not.
    backup_testing::FastClock fast;
    std::string components;
    ASSERT_EQ(connector_.requestors.size(), 1u);
    connector_.requestors[0]->getBackupConfigXmlDoc(components);
    const std::map<std::string, std::string> writerDocuments =
        connector_.requestors[0]->getWriterMetadataXmlDocuments();
    link_.send("<backup-cleanup/>");
    exchange("backup-cleanup", "backup-finish");

    const std::string finish = link_.nextReply();
    ASSERT_TRUE(link_.pumpUntil([&] { return controller_->isFinished() && link_.session().isDone(); }));
    std::vector<std::string> files;
    session_testing::RawFrame frame;
    while (session_testing::readRawFrame(link_.socket().applianceFd(), frame, 200))
        if (frame.code != ControlMessage::kCode)
            files.push_back(frame.body);

    XmlCommand reply;
    reply.parse(finish);
    ASSERT_EQ(reply.name, "backup-finish") << finish;
    EXPECT_EQ(reply.getAttribute("value"), "OK") << finish;
    EXPECT_EQ(controller_->quits, std::vector<int>{0});

    // The sizes are the writer's files as they take room on disk; the rest of E: does not count.
    std::map<std::string, std::string> stats;
    for (XmlCommand* stat = reply.findChild("stats")->firstChild; stat; stat = stat->nextSibling)
        stats[stat->getAttribute("name")] = stat->getAttribute("value");
    const std::string expected = std::to_string(docs_writer_host::duOfFiles(root() / "drives/E/docs"));
    EXPECT_EQ(stats["statApplicationSize"], expected) << finish;
    EXPECT_EQ(stats["statApplicationReservedSize"], expected) << finish;

    // Announced in reverse name order and sent in name order: the backup-components document and one document
    // per writer, each byte for byte as the requestor holds it, with its length and checksum.
    std::map<std::string, std::string> sent = writerDocuments;
    sent["vss_config_file"] = components;
    ASSERT_EQ(writerDocuments.count(docs_writer_host::kWriter), 1u);
    ASSERT_EQ(files.size(), sent.size());
    std::vector<std::string> announced;
    for (XmlCommand* file = reply.findChild("configFiles")->firstChild; file; file = file->nextSibling) {
        const std::string name = file->getAttribute("filename");
        announced.insert(announced.begin(), name);
        ASSERT_EQ(sent.count(name), 1u) << name;
        const std::string& content = sent[name];
        EXPECT_EQ(file->getAttribute("length"), std::to_string(content.size())) << name;
        const uint32_t checksum =
            BackupController::computeChecksum(reinterpret_cast<const unsigned char*>(content.data()), content.size());
        EXPECT_EQ(file->getAttribute("checksum"), std::to_string(content.size()) + std::to_string(checksum)) << name;
    }
    std::vector<std::string> names;
    for (const auto& [name, content] : sent)
        names.push_back(name);
    ASSERT_EQ(announced, names);
    for (size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(files[i], sent[names[i]]) << names[i];

    const fs::path scratch = root() / "vss_config_file.xml";
    std::ofstream(scratch, std::ios::binary) << sent["vss_config_file"];
    EXPECT_TRUE(platform::runSystemTool({"xmllint", "--noout", scratch.string()}));
    EXPECT_NE(sent["vss_config_file"].find("componentName=\"docs\""), std::string::npos) << sent["vss_config_file"];
}

} // namespace
