#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "hostagents/zurozira/disk/testing/recording_vds_manager.h"

#include <gtest/gtest.h>

namespace {

// This build keeps no map of volumes to disks, hands out no mount-point folders and brings no disk online: each
// call says so instead of answering as if it had worked.
TEST(OsdepVdsManagerTest, VolumeAndDiskCallsFailOpenlyInThisBuild)
{
    core_testing::LogCapture log;
    OsdepVdsManager manager;
    std::set<std::string> disks;
    EXPECT_EQ(manager.findDisksOfVolume("D:\\data", disks), -1);
    EXPECT_TRUE(disks.empty());
    EXPECT_FALSE(manager.isClusteredVolume("D:\\data"));
    EXPECT_EQ(manager.releaseMountPoint("C:\\mnt\\job1", true, "job1", ""), -1);
    EXPECT_EQ(manager.onlineDiskNoFlag("Disk 4"), -1);
    const std::string text = log.text();
    for (const char* line :
         {"findDisksOfVolume - getVolumeFromPath failed to find volume D:\\data",
          "isClusteredVolume - findDisksOfVolume for D:\\data returned -1",
          "releaseMountPoint - mountpoint=C:\\mnt\\job1 job=job1 force=true", "onlineDisk - onlineDisk failed: Disk 4"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
}

TEST(OsdepVdsManagerTest, ATestsManagerStandsInWhileItLives)
{
    OsdepVdsManager* before = getVdsManager();
    core_testing::CallJournal journal;
    {
        disk_testing::RecordingVdsManager fake(journal);
        fake.disksOfVolume["E:\\"] = {"Disk 2", "Disk 1"};
        fake.clusteredVolumes = {"E:\\"};
        EXPECT_EQ(getVdsManager(), &fake);
        std::set<std::string> disks;
        EXPECT_EQ(getVdsManager()->findDisksOfVolume("E:\\", disks), 0);
        EXPECT_EQ(disks, (std::set<std::string>{"Disk 1", "Disk 2"}));
        EXPECT_TRUE(getVdsManager()->isClusteredVolume("E:\\"));
        EXPECT_FALSE(getVdsManager()->isClusteredVolume("F:\\"));
    }
    EXPECT_EQ(getVdsManager(), before);
    EXPECT_EQ(journal.callsStartingWith("isClusteredVolume").size(), 2u);
}

} // namespace
