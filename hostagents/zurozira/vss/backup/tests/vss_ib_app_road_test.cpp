// The in-band handler on the shadow-copy stand-in: a writer's component on E:, the agent's own provider registered,
// the service's steps in the job's order. VSS reaches the provider's commit on its coordinator thread and is held
// there between the freeze and the unfreeze.
#include "hostagents/zurozira/vss/backup/vss_ib_app_backup_handler.h"

#include "hostagents/zurozira/core/testing/call_journal.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"
#include "hostagents/zurozira/jobs/backup/records/backup_item.h"
#include "hostagents/zurozira/model/backup_volume_set_factory.h"
#include "hostagents/zurozira/model/backup_volume_set_impl.h"
#include "hostagents/zurozira/services/backup_service.h"
#include "hostagents/zurozira/session/execution_result.h"
#include "hostagents/zurozira/vss/applications/application_vss_requestor.h"
#include "hostagents/zurozira/vss/backup/tests/docs_writer_host.h"
#include "hostagents/zurozira/vss/backup/vss_backup_service.h"
#include "hostagents/zurozira/vss/vss_provider_initializer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using docs_writer_host::kInBand;

class VssIBAppRoadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        docs_writer_host::write(root_.path(), disks_);
        ASSERT_EQ(initializer_.registerProvider(), 0);
        setBackupVolumeSetMaker([] { return std::make_shared<BackupVolumeSetImpl>(); });
    }
    void TearDown() override
    {
        setBackupVolumeSetMaker(nullptr);
        initializer_.unregisterProvider();
    }

    core_testing::TempPlatformRoot root_{"vss-ib-road"};
    core_testing::LogCapture log_;
    core_testing::CallJournal journal_;
    disk_testing::RecordingVdsManager disks_{journal_};
    VssProviderInitializer initializer_;
    ExecutionResult result_;
};
TEST_F(VssIBAppRoadTest, TheWritersAreHeldInTheProvidersCommitFromFreezeToUnfreezeAndTheSizesAreTheFilesOnDisk)
{
    auto owned = createApplicationVssRequestor();
    ApplicationVssRequestor& requestor = *owned;
    VssBackupService service(nullptr, nullptr, std::move(owned));
    service.setMode(kInBand);
    ASSERT_EQ(service.getHandler()->kind(), VssBackupHandler::Kind::InBand);
    auto* handler = static_cast<VssIBAppBackupHandler*>(service.getHandler().get());

    BackupItem item;
    item.setName(docs_writer_host::kComponent);
    item.setType(docs_writer_host::kWriter);
    ASSERT_EQ(service.checkApplication(item), 1) << log_.text();
    BackupService::Items items{item};
    BackupService::VirtualDisks disks;
    ASSERT_EQ(service.addAppsForSnapshot_Impl(result_, items, disks), 0) << log_.text();
    ConfigFileTable targets;
    ASSERT_EQ(service.identifyBackupTargets_Impl(result_, targets), 0) << log_.text();
    ASSERT_EQ(service.prepareApplications_Impl(result_), 0) << log_.text();

    ASSERT_EQ(service.freezeApplications_Impl(result_), 0) << log_.text();
    // VSS waits inside the provider's commit: the snapshot is precommitted, never committed, while the job works.
    EXPECT_EQ(handler->snapshotState(), VssIBAppBackupHandler::kAtCommit);
    ASSERT_EQ(service.syncStagingVolumes_Impl(result_), 0) << log_.text();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(handler->snapshotState(), VssIBAppBackupHandler::kAtCommit);
    EXPECT_EQ(docs_writer_host::snapshotStatusOfE(requestor), platform::VSS_SS_PRECOMMITTED);

    ASSERT_EQ(service.unfreezeApplications_Impl(result_), 0) << log_.text();
    EXPECT_EQ(handler->snapshotState(), VssIBAppBackupHandler::kSetDone);
    EXPECT_EQ(docs_writer_host::snapshotStatusOfE(requestor), platform::VSS_SS_CREATED);

    // Only the writer's files count, each as much as it takes on disk; the rest of E: does not.
    const uint64_t* statistics = service.getStatistics();
    EXPECT_EQ(statistics[BackupService::kStatApplicationSize],
              docs_writer_host::duOfFiles(root_.path() / "drives/E/docs"));
    EXPECT_EQ(statistics[BackupService::kStatApplicationReservedSize],
              docs_writer_host::duOfFiles(root_.path() / "drives/E/docs"));
}

} // namespace
