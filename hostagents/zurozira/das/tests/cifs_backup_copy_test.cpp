// A share backed up as the job does it, out of band: added, identified and copied by the real copy engine onto a
// staging folder that stands for the appliance's staging volume, prepared and mounted.
#include "hostagents/platform/accounts.h"
#include "hostagents/zurozira/common/protected_values.h"
#include "hostagents/zurozira/das/win_cifs_backup_service.h"
#include "hostagents/zurozira/das/tests/cifs_copy_host.h"
#include "hostagents/zurozira/model/backup_staging_volume.h"
#include "hostagents/zurozira/model/backup_volume_set_factory.h"
#include "hostagents/zurozira/model/backup_volume_set_impl.h"
#include "hostagents/zurozira/syncers/testing/syncer_host.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <cerrno>
#include <csignal>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

using CifsBackupCopyTest = das_testing::CifsCopyHost;

TEST_F(CifsBackupCopyTest, AShareIsCopiedOntoItsStagingVolumeAndAgainAfterChanges)
{
    seedForRealEngine("");
    fs::create_directories(share_ / "docs" / "deep" / "deeper");
    std::ofstream(share_ / "a.txt") << "first file\n";
    std::ofstream(share_ / "empty");
    // A named pipe is carried as a pipe, never opened and waited on.
    ASSERT_EQ(::mkfifo((share_ / "docs-pipe").c_str(), 0640), 0);
    std::ofstream(share_ / "gone.txt") << "deleted before the second backup\n";
    std::ofstream(share_ / "docs" / "b.bin") << std::string(700000, 'x') << std::string(3000, '\0');
    std::ofstream(share_ / "docs" / "deep" / "deeper" / "c with blanks.txt") << "third\n";
    fs::path staging = root_->path() / "drives" / "C" / "staging";
    fs::create_directories(staging);

    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        if (run == 1) {
            // A second backup after the share changed: a file gone, one rewritten, a sparse one with a new hole,
            // a long name deep down.
            fs::remove(share_ / "gone.txt");
            std::ofstream(share_ / "a.txt") << "rewritten, and longer than before\n";
            {
                std::ofstream sparse(share_ / "docs" / "sparse.bin");
                sparse.seekp(5 << 20);
                sparse << "end";
            }
            fs::path deep = share_ / "docs" / "deep" / "deeper";
            for (int level = 0; level < 8; ++level)
                deep /= std::string(60, static_cast<char>('a' + level));
            fs::create_directories(deep);
            std::ofstream(deep / "leaf.txt") << "leaf\n";
        }
        WinCifsBackupService service(nullptr, &session_);
        ASSERT_NO_FATAL_FAILURE(identifyShare(service));

        ExecutionResult copied;
        ASSERT_EQ(service.syncStagingVolumes_Impl(copied), 0) << log_->text();
        EXPECT_EQ(copied.getProgress(), 100);
        EXPECT_EQ(differences(share_, staging), "");
        EXPECT_GT(service.getStatistics()[16], 0u);
    }
}

// A share that does not let its root's metadata be read is still backed up: everything below its root is copied,
// the staging root keeps its own owner and mode, and the job's log says so once.
TEST_F(CifsBackupCopyTest, AShareWhoseRootKeepsItsMetadataToItselfIsStillBackedUp)
{
    seedForRealEngine("");
    fs::create_directories(share_ / "docs");
    std::ofstream(share_ / "docs" / "b.txt") << "below the root\n";
    ASSERT_EQ(::chmod(share_.c_str(), 0750), 0);
    fs::path staging = root_->path() / "drives" / "C" / "staging";
    fs::create_directories(staging);
    ASSERT_EQ(::chmod(staging.c_str(), 0705), 0);
    std::ofstream(root_->path() / "faults.txt") << "CreateFile 5 0 " << share_.string() << "\n";

    WinCifsBackupService service(nullptr, &session_);
    ASSERT_NO_FATAL_FAILURE(identifyShare(service));
    ExecutionResult copied;
    ASSERT_EQ(service.syncStagingVolumes_Impl(copied), 0) << log_->text();
    EXPECT_EQ(differences(share_ / "docs", staging / "docs"), "");
    struct stat status {};
    ASSERT_EQ(::stat(staging.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0705u);
    const std::string text = log_->text();
    const std::string line = "The metadata of the source root";
    const size_t first = text.find(line);
    EXPECT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find(line, first + 1), std::string::npos) << text;
}

TEST_F(CifsBackupCopyTest, ACancelledJobStopsTheRealCopyAndWaitsForIt)
{
    seedForRealEngine("");
    for (int i = 0; i < 200; ++i)
        std::ofstream(share_ / ("file" + std::to_string(i))) << std::string(20000, static_cast<char>('a' + i % 26));

    WinCifsBackupService service(nullptr, &session_);
    service.setMode(1);
    service.setAuthUserName("CORP\\alice");
    service.setAuthPassword("pa ss");
    BackupItem item;
    item.setName("\\\\files\\data");
    item.setType("CIFS");
    BackupService::Items items{item};
    BackupService::VirtualDisks disks;
    ExecutionResult step;
    ConfigFileTable targets;
    ASSERT_EQ(service.addAppsForSnapshot_Impl(step, items, disks), 0) << log_->text();
    ASSERT_EQ(service.identifyBackupTargets_Impl(step, targets), 0) << log_->text();
    ASSERT_NO_FATAL_FAILURE(mountStaging(*service.getVolumeSets().front()->getStagingVolumes().front()));

    session_.setCancelled();
    ExecutionResult copied;
    EXPECT_EQ(service.syncStagingVolumes_Impl(copied), 5140);
    // The syncer was waited for: its copy engine child is gone by now.
    ASSERT_NO_FATAL_FAILURE(expectCopyEngineEnded());
}

} // namespace
