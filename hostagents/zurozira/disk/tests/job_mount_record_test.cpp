#include "hostagents/platform/faults.h"
#include "hostagents/platform/volume_paths.h"
#include "hostagents/platform/volumes_file.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/testing/serving_job.h"
#include "hostagents/zurozira/disk/testing/mount_root_fixture.h"
#include "hostagents/zurozira/disk/volume_path_names.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string kVolumeA = "\\\\?\\Volume{5a5a5a5a-0000-0000-0000-00000000005a}\\";
const std::string kVolumeB = "\\\\?\\Volume{5b5b5b5b-0000-0000-0000-00000000005b}\\";
const std::string kFirst = "C:\\Windows\\tal\\Job_1_mountpoint_1";
const std::string kSecond = "C:\\Windows\\tal\\Job_2_mountpoint_1";
const std::string kEarlierRun = "of an earlier run";
using Paths = std::vector<std::string>;

class JobMountRecordTest : public disk_testing::MountRootFixture {
protected:
    void SetUp() override
    {
        disk_testing::MountRootFixture::SetUp();
        for (const char* guid : {"5a5a5a5a-0000-0000-0000-00000000005a", "5b5b5b5b-0000-0000-0000-00000000005b"}) {
            const std::string folder = std::string("vols/") + guid[0] + guid[1];
            std::filesystem::create_directories(root_->path() / folder);
            ASSERT_TRUE(
                platform::appendVolumeElement("guid=\"{" + std::string(guid) + "}\" folder=\"" + folder + "\""));
        }
        savedTmpData_ = InstallationPaths::instance()->tmpDataDir;
        InstallationPaths::instance()->tmpDataDir = "C:\\tmpdata";
    }
    void TearDown() override
    {
        InstallationPaths::instance()->tmpDataDir = savedTmpData_;
        disk_testing::MountRootFixture::TearDown();
    }

    // The job asks, as its own thread would.
    int mountAs(const std::string& job, const std::string& volume, const std::string& at,
                disk_testing::MountPointManager& manager)
    {
        serving_.become(job);
        std::vector<std::string> list = {at};
        return manager.mountDev(volume, list, "", job, "", false);
    }
    int mountAs(const std::string& job, const std::string& volume, const std::string& at)
    {
        return mountAs(job, volume, at, manager_);
    }
    int unmountAs(const std::string& job, const std::string& at, disk_testing::MountPointManager& manager)
    {
        serving_.become(job);
        return manager.unmountMntpt(at, true, false);
    }
    int unmountAs(const std::string& job, const std::string& at) { return unmountAs(job, at, manager_); }
    Paths pathsOf(const std::string& volume)
    {
        Paths paths;
        EXPECT_EQ(readVolumePathNames(volume, paths), 0u);
        return paths;
    }
    // The next start, which cannot unmount anything yet.
    void startThatCannotUndo(disk_testing::MountPointManager& restarted)
    {
        ASSERT_EQ(restarted.initialize(), 0);
        restarted.holdRecordedJobs();
        platform::setFault("DeleteVolumeMountPointW", 5);
        EXPECT_EQ(restarted.undoUnreportedMounts(), 0);
        platform::clearFaults();
    }
    std::filesystem::path record(const std::string& job) const { return host("C:\\tmpdata\\job_mounts\\" + job); }
    // The record's mount lines: target, volume, image and the reported mark, tab-separated.
    std::string recorded(const std::string& job) const
    {
        std::ifstream file(record(job));
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    std::string savedTmpData_;
    core_testing::ServingJob serving_{""};
};

TEST_F(JobMountRecordTest, AMountIsOnRecordBeforeItIsMadeAndLeavesItWithItsUnmount)
{
    makeFolder(kFirst);
    ASSERT_EQ(mountAs("Job_1", kVolumeA, kFirst), 0);
    EXPECT_EQ(pathsOf(kVolumeA), Paths{kFirst + "\\"});
    EXPECT_EQ(recorded("Job_1"), "mount=" + kFirst + "\t" + kVolumeA + "\t\t\n");

    ASSERT_EQ(unmountAs("Job_1", kFirst), 0);
    EXPECT_EQ(pathsOf(kVolumeA), Paths{});
    EXPECT_FALSE(std::filesystem::exists(record("Job_1")));

    // A record that cannot be written makes no mount: the mount would outlive an agent that ended with the job.
    platform::setFault("WriteFileAtomically", 28);
    EXPECT_EQ(mountAs("Job_1", kVolumeA, kFirst), -1);
    platform::clearFaults();
    EXPECT_EQ(pathsOf(kVolumeA), Paths{});
    EXPECT_FALSE(std::filesystem::exists(record("Job_1")));
}

TEST_F(JobMountRecordTest, NoJobTakesWhatAnotherJobMounted)
{
    makeFolder(kFirst);
    makeFolder(kSecond);
    ASSERT_EQ(mountAs("Job_1", kVolumeA, kFirst), 0);

    // Neither the volume nor its mount point, on any road: a second mount, an unmount, the deletion of the volume's
    // mount points that a mount begins with, a mount of another volume there.
    EXPECT_EQ(mountAs("Job_2", kVolumeA, kSecond), JobMountRecord::kVolumeHeldByAnotherJob);
    EXPECT_EQ(unmountAs("Job_2", kFirst), -1);
    EXPECT_EQ(manager_.deleteVolumeMountPoints(kVolumeA, true, "Job_2"), OsdepVdsManager::kMountPointHeld);
    EXPECT_EQ(mountAs("Job_2", kVolumeB, kFirst), JobMountRecord::kTargetHeldByAnotherJob);
    EXPECT_EQ(pathsOf(kVolumeA), Paths{kFirst + "\\"});
    EXPECT_EQ(pathsOf(kVolumeB), Paths{});
    EXPECT_FALSE(std::filesystem::exists(record("Job_2")));
    EXPECT_TRUE(logged("mountVolume - volume " + kVolumeA + " is mounted by job Job_1; job Job_2 does not mount it"));

    // Its own job unmounts it; then the volume is anybody's.
    ASSERT_EQ(unmountAs("Job_1", kFirst), 0);
    EXPECT_EQ(mountAs("Job_2", kVolumeA, kSecond), 0);
    EXPECT_EQ(pathsOf(kVolumeA), Paths{kSecond + "\\"});
}

TEST_F(JobMountRecordTest, TheNextStartUndoesWhatWasNeverReportedAndHoldsWhatWas)
{
    makeFolder(kFirst);
    makeFolder(kSecond);
    ASSERT_EQ(mountAs("Job_1", kVolumeA, kFirst), 0);
    ASSERT_EQ(mountAs("Job_2", kVolumeB, kSecond), 0);
    ASSERT_TRUE(manager_.markMountsReported("Job_2"));

    // The agent ends with both jobs; the next start cannot unmount the first volume yet: it stays on the record.
    disk_testing::MountPointManager restarted;
    startThatCannotUndo(restarted);
    EXPECT_TRUE(logged("JobMountRecord: volume " + kVolumeA + " at " + kFirst + ", mounted by job Job_1 " +
                       kEarlierRun + ", stays mounted"));
    EXPECT_EQ(pathsOf(kVolumeA), Paths{kFirst + "\\"});
    EXPECT_TRUE(std::filesystem::exists(record("Job_1")));

    // The start after it does.
    disk_testing::MountPointManager again;
    ASSERT_EQ(again.initialize(), 0);
    again.holdRecordedJobs();
    EXPECT_EQ(again.undoUnreportedMounts(), 1);
    EXPECT_TRUE(logged("JobMountRecord: unmounted volume " + kVolumeA + " at " + kFirst + ", mounted by job Job_1 " +
                       kEarlierRun + " that ended before the appliance was told of it"));
    EXPECT_EQ(pathsOf(kVolumeA), Paths{});
    EXPECT_FALSE(isFolder(kFirst));
    EXPECT_FALSE(std::filesystem::exists(record("Job_1")));

    // The reported mount stays, held for the job that will end it.
    EXPECT_EQ(pathsOf(kVolumeB), Paths{kSecond + "\\"});
    EXPECT_EQ(mountAs("Job_3", kVolumeB, kFirst, again), JobMountRecord::kVolumeHeldByAnotherJob);
    EXPECT_EQ(unmountAs("Job_3", kSecond, again), -1);
    EXPECT_EQ(unmountAs("Job_2", kSecond, again), 0);
    EXPECT_EQ(pathsOf(kVolumeB), Paths{});
    EXPECT_FALSE(std::filesystem::exists(record("Job_2")));
}

TEST_F(JobMountRecordTest, AMountTheStartCouldNotUndoHoldsNothingAndGoesOnceAJobNeedsItsVolume)
{
    makeFolder(kFirst);
    makeFolder(kSecond);
    ASSERT_EQ(mountAs("Job_1", kVolumeA, kFirst), 0);
    disk_testing::MountPointManager restarted;
    startThatCannotUndo(restarted);

    // A job of this run that mounts the volume is not refused for the dead one: the dead run's mount is tried again
    // first, and goes from the record once undone.
    EXPECT_EQ(mountAs("Job_3", kVolumeA, kSecond, restarted), 0);
    EXPECT_TRUE(logged("JobMountRecord: unmounted volume " + kVolumeA + " at " + kFirst +
                       ", left by job Job_1 of an earlier run, which a job now needs"));
    EXPECT_EQ(pathsOf(kVolumeA), Paths{kSecond + "\\"});
    EXPECT_FALSE(std::filesystem::exists(record("Job_1")));
    EXPECT_EQ(recorded("Job_3"), "mount=" + kSecond + "\t" + kVolumeA + "\t\t\n");
}

TEST_F(JobMountRecordTest, TheStartTellsWhatTheRecordsSayOfAnImageAndKeepsItsMountsWhenAsked)
{
    makeFolder(kFirst);
    makeFolder(kSecond);
    ASSERT_EQ(manager_.claimImage("Job_1", "Image_9"), 0);
    ASSERT_EQ(mountAs("Job_1", kVolumeA, kFirst), 0);
    ASSERT_EQ(manager_.claimImage("Job_2", "Image_10"), 0);
    ASSERT_EQ(mountAs("Job_2", kVolumeB, kSecond), 0);

    disk_testing::MountPointManager restarted;
    ASSERT_EQ(restarted.initialize(), 0);
    restarted.holdRecordedJobs();
    EXPECT_EQ(restarted.imageMounts("Image_9"), ImageMounts::Unreported);
    EXPECT_EQ(restarted.imageMounts("Image_11"), ImageMounts::None);
    // Image_9's mount is kept (what runs on it could not be ended), Image_10's is undone.
    ASSERT_TRUE(restarted.holdImageMounts("Image_9"));
    EXPECT_EQ(restarted.undoUnreportedMounts(), 1);
    EXPECT_EQ(restarted.imageMounts("Image_9"), ImageMounts::Reported);
    EXPECT_EQ(pathsOf(kVolumeA), Paths{kFirst + "\\"});
    EXPECT_EQ(pathsOf(kVolumeB), Paths{});
    EXPECT_EQ(recorded("Job_1"), "mount=" + kFirst + "\t" + kVolumeA + "\tImage_9\treported\n");
    EXPECT_EQ(restarted.claimImage("Job_3", "Image_9"), JobMountRecord::kVolumeHeldByAnotherJob);
}

TEST_F(JobMountRecordTest, OnlyWholeRecordsAreRead)
{
    makeFolder(kFirst);
    ASSERT_EQ(mountAs("Job_1", kVolumeA, kFirst), 0);
    ASSERT_TRUE(manager_.markMountsReported("Job_1"));
    // What a write killed before its rename leaves: the whole text under the temporary name of a process that ended.
    const std::filesystem::path left = record("Job_1").string() + ".tmp.999999999.3";
    std::filesystem::copy_file(record("Job_1"), left);
    ASSERT_EQ(unmountAs("Job_1", kFirst), 0);

    disk_testing::MountPointManager restarted;
    ASSERT_EQ(restarted.initialize(), 0);
    restarted.holdRecordedJobs();
    EXPECT_FALSE(std::filesystem::exists(left));
    makeFolder(kSecond);
    EXPECT_EQ(mountAs("Job_2", kVolumeA, kSecond, restarted), 0);

    // Nor is such a name ever written as a record.
    EXPECT_EQ(mountAs("Job_4.tmp.12.3", kVolumeB, kFirst, restarted), -1);
    EXPECT_EQ(pathsOf(kVolumeB), Paths{});
}

TEST_F(JobMountRecordTest, AnImageIsMountedByOneJobAndEndedByTheJobThatUnmountsIt)
{
    makeFolder(kFirst);
    ASSERT_EQ(manager_.claimImage("Job_1", "Image_9"), 0);
    // Another mount of the image, while the first is being made and once it stands.
    EXPECT_EQ(manager_.claimImage("Job_2", "Image_9"), JobMountRecord::kVolumeHeldByAnotherJob);
    EXPECT_EQ(manager_.claimImage("Job_2", "Image_10"), 0);
    ASSERT_EQ(mountAs("Job_1", kVolumeA, kFirst), 0);
    EXPECT_EQ(recorded("Job_1"), "mount=" + kFirst + "\t" + kVolumeA + "\tImage_9\t\n");
    // No unmount takes it over while the mount still runs.
    EXPECT_EQ(manager_.takeOverImage("Job_3", "Image_9"), JobMountRecord::kVolumeHeldByAnotherJob);
    manager_.markMountsReported("Job_1");
    manager_.endImageClaim("Job_1");
    EXPECT_EQ(manager_.claimImage("Job_4", "Image_9"), JobMountRecord::kVolumeHeldByAnotherJob);

    // The unmount of the image ends the mount that Job_1 made.
    ASSERT_EQ(manager_.takeOverImage("Job_3", "Image_9"), 0);
    EXPECT_FALSE(std::filesystem::exists(record("Job_1")));
    EXPECT_EQ(recorded("Job_3"), "mount=" + kFirst + "\t" + kVolumeA + "\tImage_9\treported\n");
    EXPECT_EQ(unmountAs("Job_1", kFirst), -1);
    EXPECT_EQ(unmountAs("Job_3", kFirst), 0);
    manager_.endImageClaim("Job_3");
    EXPECT_EQ(manager_.claimImage("Job_4", "Image_9"), 0);
}

} // namespace
