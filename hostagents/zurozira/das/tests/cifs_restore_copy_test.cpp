// A share restored as the job does it, out of band: backed up first by the real copy engine onto a staging folder
// that stands for the appliance's staging volume, then that volume set read back from the document the backup
// reported and copied back onto the share by the real copy engine.
#include "hostagents/zurozira/common/protected_values.h"
#include "hostagents/zurozira/das/cifs.h"
#include "hostagents/zurozira/das/tests/cifs_copy_host.h"
#include "hostagents/zurozira/das/win_cifs_backup_service.h"
#include "hostagents/zurozira/das/win_cifs_restore_service.h"
#include "hostagents/zurozira/model/restore_volume_set_impl.h"
#include "hostagents/zurozira/model/staging_volume.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

class CifsRestoreCopyTest : public das_testing::CifsCopyHost {
protected:
    void SetUp() override
    {
        CifsCopyHost::SetUp();
        seedForRealEngine("");
        staging_ = root_->path() / "drives" / "C" / "staging";
        fs::create_directories(staging_);
        outside_ = root_->path() / "outside";
        fs::create_directories(outside_);
        std::ofstream(outside_ / "keep.txt") << "not the share's\n";
    }

    // Backs the share up onto the staging folder; the volume set's document as the backup reports it.
    void backUp(std::string& volumeSetDocument)
    {
        WinCifsBackupService service(nullptr, &session_);
        ASSERT_NO_FATAL_FAILURE(identifyShare(service));
        ExecutionResult step;
        ASSERT_EQ(service.syncStagingVolumes_Impl(step), 0) << log_->text();
        ASSERT_EQ(differences(share_, staging_), "");
        ASSERT_EQ(service.getVolumeSets().front()->getMetadata(volumeSetDocument), 0);
        // The account goes to the appliance with the share and comes back in the restore request.
        std::string application;
        ASSERT_EQ(static_cast<CIFS&>(*service.getApplications().front()).saveAsXml(application), 0);
        applications_ = "<applications>" + application.substr(application.find("<application")) + "</applications>";
    }
    // Restores the share from the staging folder; the step's code.
    int restore(const std::string& volumeSetDocument, SessionContext* session = nullptr)
    {
        auto set = std::make_shared<RestoreVolumeSetImpl>();
        EXPECT_EQ(set->initialize(volumeSetDocument), 0);
        // The appliance's staging volume, as the mapped-volume steps mount it.
        EXPECT_EQ(set->getStagingVolumes().size(), 1u);
        if (set->getStagingVolumes().size() != 1u)
            return -99;
        set->getStagingVolumes().front()->setMountPoint("C:\\staging");
        WinCifsRestoreService service(nullptr, session ? session : &session_);
        service.setDataMovementMode(RestoreService::kOutOfBand);
        ExecutionResult step;
        EXPECT_EQ(service.initializeRestoreTargets_Impl(step, applications_, {set}, {}, {}), 0);
        EXPECT_EQ(service.getVolumeSets().size(), 1u);
        return service.syncLiveVolumesFromStagingVolumes_Impl(step);
    }
    static std::string read(const fs::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    fs::path staging_;
    fs::path outside_;
    std::string applications_;
};

TEST_F(CifsRestoreCopyTest, ADeletedFileComesBackFromTheStagingCopy)
{
    fs::create_directories(share_ / "docs" / "deep");
    std::ofstream(share_ / "a.txt") << "first file\n";
    std::ofstream(share_ / "docs" / "b.bin") << std::string(300000, 'x') << std::string(3000, '\0');
    std::ofstream(share_ / "docs" / "deep" / "c with blanks.txt") << "third\n";
    {
        std::ofstream sparse(share_ / "docs" / "sparse.bin");
        sparse.seekp(3 << 20);
        sparse << "end";
    }
    // A named pipe and a long name deep down.
    ASSERT_EQ(::mkfifo((share_ / "docs-pipe").c_str(), 0640), 0);
    fs::path deep = share_ / "docs" / "deep";
    for (int level = 0; level < 8; ++level)
        deep /= std::string(60, static_cast<char>('a' + level));
    fs::create_directories(deep);
    std::ofstream(deep / "leaf.txt") << "leaf\n";
    std::string document;
    ASSERT_NO_FATAL_FAILURE(backUp(document));

    fs::remove(share_ / "docs" / "deep" / "c with blanks.txt");
    fs::remove(share_ / "a.txt");
    fs::remove(share_ / "docs-pipe");
    fs::remove_all(share_ / "docs" / "deep" / std::string(60, 'a'));
    std::ofstream(share_ / "docs" / "b.bin") << "rewritten after the backup";
    ASSERT_EQ(restore(document), 0) << log_->text();
    EXPECT_EQ(differences(share_, staging_), "");
    EXPECT_EQ(read(share_ / "a.txt"), "first file\n");
    EXPECT_TRUE(fs::is_fifo(share_ / "docs-pipe"));
    EXPECT_EQ(read(deep / "leaf.txt"), "leaf\n");
    EXPECT_EQ(read(outside_ / "keep.txt"), "not the share's\n");
}

TEST_F(CifsRestoreCopyTest, ALinkPlantedInTheShareIsNotFollowedOutOfIt)
{
    fs::create_directories(share_ / "docs");
    std::ofstream(share_ / "docs" / "keep.txt") << "the share's own\n";
    std::string document;
    ASSERT_NO_FATAL_FAILURE(backUp(document));

    // After the backup the folder is replaced by a link to a folder outside the share.
    fs::remove_all(share_ / "docs");
    fs::create_directory_symlink(outside_, share_ / "docs");
    ASSERT_EQ(restore(document), 0) << log_->text();
    // The link itself is replaced by the folder; nothing outside the share was written.
    EXPECT_FALSE(fs::is_symlink(share_ / "docs"));
    EXPECT_EQ(read(share_ / "docs" / "keep.txt"), "the share's own\n");
    EXPECT_EQ(read(outside_ / "keep.txt"), "not the share's\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(outside_), fs::directory_iterator()), 1);
    EXPECT_EQ(differences(share_, staging_), "");
}

TEST_F(CifsRestoreCopyTest, ALinkInTheBackupComesBackAsTheLinkItself)
{
    std::ofstream(share_ / "a.txt") << "first file\n";
    fs::create_symlink(outside_ / "keep.txt", share_ / "link-out");
    std::string document;
    ASSERT_NO_FATAL_FAILURE(backUp(document));

    fs::remove(share_ / "link-out");
    ASSERT_EQ(restore(document), 0) << log_->text();
    EXPECT_TRUE(fs::is_symlink(share_ / "link-out"));
    EXPECT_EQ(read(outside_ / "keep.txt"), "not the share's\n");
    EXPECT_EQ(differences(share_, staging_), "");
}

TEST_F(CifsRestoreCopyTest, ACancelledRestoreStopsTheCopyAndARerunFinishesIt)
{
    for (int i = 0; i < 200; ++i)
        std::ofstream(share_ / ("file" + std::to_string(i))) << std::string(20000, static_cast<char>('a' + i % 26));
    std::string document;
    ASSERT_NO_FATAL_FAILURE(backUp(document));
    for (int i = 0; i < 200; i += 2)
        fs::remove(share_ / ("file" + std::to_string(i)));
    std::ofstream(share_ / "file1") << "half written";

    SessionContext cancelled;
    cancelled.setCancelled();
    log_->clear();
    EXPECT_EQ(restore(document, &cancelled), 5140);
    // The syncer was waited for: its copy engine child is gone by now.
    ASSERT_NO_FATAL_FAILURE(expectCopyEngineEnded());

    ASSERT_EQ(restore(document), 0) << log_->text();
    EXPECT_EQ(differences(share_, staging_), "");
}

} // namespace
