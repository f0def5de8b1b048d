#include "hostagents/zurozira/cluster/cluster_disk_helpers.h"
#include "hostagents/zurozira/cluster/testing/recording_cluster_disk_helpers.h"
#include "hostagents/zurozira/core/testing/log_capture.h"

#include <gtest/gtest.h>

namespace {

TEST(ClusterDiskHelpersTest, WithoutAClusterNothingIsPretendedButAnEmptyRequestSucceeds)
{
    core_testing::LogCapture log;
    ClusterDiskHelpers* helpers = clusterDiskHelpers();
    DiskResourceDetails details;
    EXPECT_EQ(helpers->getDiskResourceDetails("Disk 2", details), -1);
    EXPECT_TRUE(details.resourceName.empty());
    EXPECT_EQ(helpers->removeDiskFromCluster("Disk 2"), -1);
    EXPECT_EQ(helpers->addDisksToCluster({}, ""), 0);
    EXPECT_EQ(helpers->addDisksToCluster({{"Disk 2", details}}, ""), -1);
    EXPECT_NE(log.text().find("the cluster cannot be reached from this agent (disk Disk 2)"), std::string::npos);
}

TEST(ClusterDiskHelpersTest, TheRecordingFakeStandsInWhileItLives)
{
    ClusterDiskHelpers* before = clusterDiskHelpers();
    core_testing::CallJournal journal;
    {
        cluster_testing::RecordingClusterDiskHelpers fake(journal);
        EXPECT_EQ(clusterDiskHelpers(), &fake);
        journal.failWith("removeDiskFromCluster Disk 3", 5);
        DiskResourceDetails details;
        EXPECT_EQ(clusterDiskHelpers()->getDiskResourceDetails("Disk 3", details), 0);
        EXPECT_EQ(details.resourceName, "Cluster Disk 3");
        EXPECT_EQ(clusterDiskHelpers()->removeDiskFromCluster("Disk 3"), 5);
        EXPECT_EQ(clusterDiskHelpers()->addDisksToCluster({{"Disk 3", details}, {"Disk 1", {}}}, "SQL"), 0);
    }
    EXPECT_EQ(clusterDiskHelpers(), before);
    EXPECT_EQ(journal.calls(),
              (std::vector<std::string>{"getDiskResourceDetails Disk 3", "removeDiskFromCluster Disk 3",
                                        "addDisksToCluster Disk 1,Disk 3 resource=SQL"}));
}

} // namespace
