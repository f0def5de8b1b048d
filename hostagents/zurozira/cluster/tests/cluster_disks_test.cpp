/*
 * Runs the cluster disk operations against a simulated host: configuration files under a temporary
 * root play the cluster, image files play the disks. A test writes or removes such files, calls an
 * operation and then compares the resource's state and group, the files, the log or the recorded
 * pauses. The order in setup matters, since the disk manager learns of the images by a rescan and
 * the WMI connection needs the cluster folder. Scripted outcome lines in the files make a cluster
 * method fail, succeed late or do nothing.
 */
#include "hostagents/zurozira/cluster/cluster_disks.h"

#include "hostagents/platform/sim_store.h"
#include "hostagents/platform/testing/fake_clock.h"
#include "hostagents/platform/testing/sim_disk_images.h"
#include "hostagents/platform/volume_mount_points.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/cluster/cluster_disk_helpers.h"
#include "hostagents/zurozira/cluster/cluster_resource_operations.h"
#include "hostagents/zurozira/cluster/cluster_sql_resources.h"
#include "hostagents/zurozira/cluster/tests/cluster_files_host.h"
#include "hostagents/zurozira/common/wmi_enumerator.h"
#include "hostagents/zurozira/common/wmi_instance.h"
#include "hostagents/zurozira/common/wmi_requestor.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using platform::testing::kMiB;
using std::chrono::milliseconds;

constexpr const char* kDisk1 = "\\\\.\\PHYSICALDRIVE1"; // MBR, signature 0x80000001: 2147483649
constexpr const char* kDisk2 = "\\\\.\\PHYSICALDRIVE2"; // GPT
constexpr const char* kDisk3 = "\\\\.\\PHYSICALDRIVE3"; // RAW
// Without braces and in upper case, whereas the cluster names the same disk in braces and lower
// case; a lookup has to see both as one id.
constexpr const char* kGptId = "8F3E2D1C-0B0A-4988-9766-554433221100";

// A cluster of NODE1 and NODE2 with the SQL Server resource "SQL Server (INST)" in its group (owned by NODE1) and
// the available-storage group (GroupType 2, owned by NODE1), over a host whose disk manager knows three disks that
// every node sees: disk 1 (MBR, its signature's top bit set; two partitions, E: and F:), disk 2 (GPT) and disk 3
// (RAW). None is in the cluster yet. The clock is a fake one: the operations' pauses pass at once.
class ClusterDisksTest : public cluster_testing::ClusterFilesHost {
protected:
    void SetUp() override
    {
        ClusterFilesHost::SetUp();
        root_ = wmi_.root();
        // The first partition starts at 2048 and is 8192 long, so it ends where the second starts,
        // at 10240. The signature 0x80000001 is above the largest signed 32-bit value, so code
        // that read it as signed would get a negative number and miss 2147483649.
        platform::testing::writeMbrDisk(root_, 1, 32 * kMiB, 0x80000001u, {{0x07, 2048, 8192}, {0x07, 10240, 8192}});
        platform::testing::writeGptDisk(root_, 2, 32 * kMiB, kGptId, {{platform::testing::kBasicDataGuid, 2048, 10239}});
        platform::testing::writeMbrDisk(root_, 3, 32 * kMiB, 0, {});
        rawDisk(3);
        write("cluster/cluster.conf", "name=CL01\n");
        write("cluster/nodes/1.conf", "name=NODE1\n");
        write("cluster/nodes/2.conf", "name=NODE2\n");
        write("cluster/groups/sql.conf", "name=SQL Server (INST)\ntype=9999\nowner=NODE1\n");
        write("cluster/groups/storage.conf", "name=Available Storage\ntype=2\nowner=NODE1\n");
        write("cluster/resources/sql.conf",
              "name=SQL Server (INST)\ntype=SQL Server\ngroup=SQL Server (INST)\nowner=NODE1\n");
        write("cluster/disks/1.conf", "disk=1\nconnected=NODE1\nconnected=NODE2\n");
        write("cluster/disks/2.conf", "disk=2\nconnected=NODE1\nconnected=NODE2\n");
        write("cluster/disks/3.conf", "disk=3\nconnected=NODE1\nconnected=NODE2\n");
        // Comes after the images are written, because the manager learns of disks by a rescan; a
        // test that adds an image later has to rescan too.
        manager_.rescanDisks(true, true, true);
        setVdsManager(&manager_);
        const std::vector<platform::SimVolume> volumes = platform::listSimVolumes();
        // Two volumes on disk 1 and one on disk 2. Those at index 0 and 1 belong to disk 1 and
        // become E: and F:.
        ASSERT_EQ(volumes.size(), 3u);
        volumeE_ = platform::toUtf8(volumes[0].guidPath);
        volumeF_ = platform::toUtf8(volumes[1].guidPath);
        ASSERT_TRUE(platform::setVolumeMountPointW(L"E:\\", volumes[0].guidPath));
        ASSERT_TRUE(platform::setVolumeMountPointW(L"F:\\", volumes[1].guidPath));
        // Fails without the cluster folder, so it comes after the files above.
        ASSERT_TRUE(requestor_.connect());
    }
    void TearDown() override
    {
        // Withdrawn while manager_ still exists, so that no pointer to a destroyed member stays
        // registered.
        setVdsManager(nullptr);
        ClusterFilesHost::TearDown();
    }

    // Wipes the partition table of disk n, leaving a disk without one.
    void rawDisk(uint32_t n)
    {
        const fs::path image = fs::path(root_) / "disks" / (std::to_string(n) + ".img");
        // Cutting the file to nothing drops the old content; growing it again fills it with zeros,
        // at the same size as before.
        fs::resize_file(image, 0);
        fs::resize_file(image, 32 * kMiB);
    }
    // Disk 1 as the cluster holds it, as the cluster's own AddToCluster writes it, in the SQL Server group that
    // depends on it, online, NODE1 its only possible owner.
    void clusterDisk1()
    {
        // The file has the name that AddToCluster gives it, so a disk removed and added again can
        // be compared file by file with this state.
        write("cluster/resources/cluster-disk-1.conf",
              "name=Cluster Disk 1\ntype=Physical Disk\nstate=2\nowner=NODE1\ngroup=SQL Server (INST)\n"
              "private.DiskIdType=0\nprivate.DiskSignature=2147483649\npossibleowner=NODE1\n");
        write("cluster/resources/sql.conf", "name=SQL Server (INST)\ntype=SQL Server\ngroup=SQL Server (INST)\n"
                                            "owner=NODE1\ndependson=Cluster Disk 1\n");
    }

    // Every file of the cluster's folder with its text.
    std::map<std::string, std::string> clusterFiles() const
    {
        // Keyed by the path relative to the folder, so comparing two of these maps shows an added,
        // a missing and a changed file alike.
        std::map<std::string, std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(fs::path(root_) / "cluster")) {
            if (!entry.is_regular_file())
                continue;
            std::string text;
            platform::readWholeFile(entry.path().string(), text);
            files[fs::relative(entry.path(), fs::path(root_) / "cluster").string()] = text;
        }
        return files;
    }
    // The IDs of the instances of a class.
    std::vector<std::string> ids(const std::string& className)
    {
        std::vector<std::string> found;
        std::shared_ptr<WmiEnumerator> all = requestor_.enumerateInstances(className, 0);
        while (std::shared_ptr<WmiInstance> each = all ? all->next(-1) : nullptr)
            found.push_back(each->getStringProperty("ID"));
        return found;
    }
    std::vector<milliseconds> pauses(std::initializer_list<int> ms) const
    {
        std::vector<milliseconds> out;
        for (int each : ms)
            out.push_back(milliseconds(each));
        return out;
    }
    // Whether the log holds the text since the last mark.
    bool logged(const std::string& text) { return log_.text().find(text, logMark_) != std::string::npos; }
    // Until the first call the mark is 0 and logged() searches the whole log. A test with several
    // cases marks before each one, so that an earlier case's line does not count.
    void markLog() { logMark_ = log_.text().size(); }

    std::string root_;
    // Its list of pauses covers the whole test, as nothing here resets it, so an expected list has
    // to add up the operations run so far.
    platform::testing::FakeClock clock_;
    OsdepVdsManager manager_;
    WmiRequestor requestor_{"root\\mscluster", "", ""};
    std::string volumeE_;
    std::string volumeF_;
    size_t logMark_ = 0;
};

TEST_F(ClusterDisksTest, AnAvailableDiskIsFoundByItsIdentityAndAddedOnline)
{
    // The cluster lists the GPT id in lower case; the disk manager gives it in upper case.
    EXPECT_EQ(ids("MSCluster_AvailableDisk"),
              (std::vector<std::string>{"2147483649", "{8f3e2d1c-0b0a-4988-9766-554433221100}"}));
    struct Case {
        const char* disk;
        const char* resource;
        const char* privateLines;
    } cases[] = {
        {kDisk1, "Cluster Disk 1", "private.DiskIdType=0\nprivate.DiskSignature=2147483649\n"},
        {kDisk2, "Cluster Disk 2", "private.DiskIdType=1\nprivate.DiskIdGuid={8f3e2d1c-0b0a-4988-9766-554433221100}\n"},
    };
    for (const Case& c : cases) {
        std::string errorText;
        std::shared_ptr<WmiInstance> resource = addDiskToCluster(c.disk, nullptr, errorText);
        ASSERT_TRUE(resource) << c.disk << log_.text();
        EXPECT_EQ(resource->getStringProperty("Name"), c.resource);
        EXPECT_EQ(errorText, "");
        // shown() gives the state number and the group name: "2 Available Storage" is an online
        // resource in that group, and "(gone)" stands for a resource that does not exist.
        EXPECT_EQ(shown(c.resource), "2 Available Storage") << c.disk;
        EXPECT_TRUE(isClusterDisk(c.disk)) << c.disk;
        std::string file;
        platform::readWholeFile(root_ + "/cluster/resources/" + std::string(c.resource == std::string("Cluster Disk 1")
                                                                                ? "cluster-disk-1.conf"
                                                                                : "cluster-disk-2.conf"),
                                file);
        EXPECT_NE(file.find(c.privateLines), std::string::npos) << file;
    }
    // The log names state 3, offline, as the resource is when it has just been added; the 2 seen
    // above comes from bringing it online afterwards.
    EXPECT_TRUE(logged("addDiskToCluster - disk \\\\.\\PHYSICALDRIVE1 is added to cluster as Cluster Disk 1, state 3"));
    EXPECT_EQ(ids("MSCluster_AvailableDisk"), std::vector<std::string>{});
    EXPECT_EQ(ids("MSCluster_Disk"),
              (std::vector<std::string>{"2147483649", "{8f3e2d1c-0b0a-4988-9766-554433221100}"}));
    // One pause of a second per disk: the resource is there at the first look and comes online
    // without a retry.
    EXPECT_EQ(clock_.sleeps(), pauses({1000, 1000}));
}

TEST_F(ClusterDisksTest, ARawDiskIsNeverTheClustersNorAvailable)
{
    EXPECT_FALSE(isClusterDisk(kDisk3));
    EXPECT_FALSE(getClusterDisk(requestor_, kDisk3));
    std::string errorText;
    EXPECT_FALSE(getClusterAvaiableDisk(requestor_, kDisk3, nullptr, errorText));
    EXPECT_FALSE(addDiskToCluster(kDisk3, nullptr, errorText));
    // A disk that is merely not available leaves errorText empty; the reason is in the log alone.
    EXPECT_EQ(errorText, "");
    EXPECT_TRUE(logged("addDiskToCluster - disk \\\\.\\PHYSICALDRIVE3 not avaiable to add to cluster"));
    EXPECT_FALSE(logged("getLunLayoutInformation failed"));
    // A disk the disk manager does not know.
    EXPECT_FALSE(isClusterDisk("\\\\.\\PHYSICALDRIVE9"));
    EXPECT_TRUE(logged("isClusterDisk - getLunLayoutInformation failed for disk \\\\.\\PHYSICALDRIVE9, error ^-1"));
}

TEST_F(ClusterDisksTest, ADiskThatASqlServerNodeCannotSeeIsRefusedWithoutTheSummary)
{
    write("cluster/disks/1.conf", "disk=1\nconnected=NODE1\n");
    // An offline disk resource, which would appear in the failure summary if this refusal produced
    // one.
    write("cluster/resources/other.conf", "name=Cluster Disk 7\ntype=Physical Disk\nstate=3\n");
    std::shared_ptr<WmiInstance> sql = getClusterResourceByName("SQL Server (INST)");
    // The message is appended to what the caller passed in, so a caller that reuses the string has
    // to clear it.
    std::string errorText = "Before. ";
    EXPECT_FALSE(addDiskToCluster(kDisk1, sql, errorText));
    EXPECT_EQ(errorText, "Before. Found the Available disk, but its not mapped to SQL node NODE2");
    EXPECT_TRUE(logged("getClusterAvaiableDisk - Found the Available disk, but its not mapped to SQL node NODE2"));
    EXPECT_EQ(ids("MSCluster_AvailableDisk").size(), 2u);

    // Without connected nodes on record the disk is taken; so it is when only NODE1 may run the instance.
    for (const char* lines : {"disk=1\n", "disk=1\nconnected=NODE1\n"}) {
        write("cluster/disks/1.conf", lines);
        // The second pass has the very disk line that was refused above. What differs is
        // possibleowner=NODE1: NODE2 is no longer a node the instance can run on, so its missing
        // connection does not count.
        write("cluster/resources/sql.conf", "name=SQL Server (INST)\ntype=SQL Server\ngroup=SQL Server (INST)\n"
                                            "owner=NODE1\npossibleowner=NODE1\n");
        errorText.clear();
        EXPECT_TRUE(getClusterAvaiableDisk(requestor_, kDisk1, getClusterResourceByName("SQL Server (INST)"),
                                           errorText))
            << lines;
        EXPECT_EQ(errorText, "");
    }
}

TEST_F(ClusterDisksTest, AGenericFailureIsCheckedUntilTheResourceShows)
{
    // The resource shows 7 s after the call: not at the first pass (1 s), nor at the second (4 s), at the third.
    write("cluster/disks/1.conf", "disk=1\noutcome.AddToCluster=0x80041001 after 7\n");
    std::string errorText;
    std::shared_ptr<WmiInstance> resource = addDiskToCluster(kDisk1, nullptr, errorText);
    ASSERT_TRUE(resource) << log_.text();
    EXPECT_EQ(errorText, "");
    // The checks fall at 1, 1 + 3 = 4 and 4 + 3 = 7 seconds, and the last one finds the resource.
    // The error code of the call itself is then forgiven, hence the empty errorText.
    EXPECT_EQ(clock_.sleeps(), pauses({1000, 3000, 3000}));
    EXPECT_EQ(shown("Cluster Disk 1"), "2 Available Storage");
}

TEST_F(ClusterDisksTest, ADiskThatNeverGetsAResourceGetsTheFailureSummary)
{
    write("cluster/disks/1.conf", "disk=1\noutcome.AddToCluster=0x80041001 none\n");
    write("cluster/resources/d7.conf", "name=Cluster Disk 7\ntype=Physical Disk\nstate=4\n");
    write("cluster/resources/d8.conf", "name=Cluster Disk 8\ntype=Physical Disk\nstate=3\n");
    write("cluster/resources/d9.conf", "name=Cluster Disk 9\ntype=Physical Disk\nstate=2\n");
    std::string errorText;
    EXPECT_FALSE(addDiskToCluster(kDisk1, nullptr, errorText));
    // The first sentence lists the failed resource alone, the last one the offline resource too:
    // disk 7 is in both, disk 8 in the last, and disk 9, which is online, in neither.
    EXPECT_EQ(errorText, "Disk Resource(s) Cluster Disk 7 is/are in Failed state. Failed Disk Resource can cause "
                         "failure while adding new disk to Cluster. Make sure Disk Resource(s) Cluster Disk "
                         "7(State:Failed), Cluster Disk 8(State:Offline) can be brought Online.");
    // One pause of 1 s and 21 of 3 s: 64 s in all before the operation gives up.
    std::vector<milliseconds> expected = pauses({1000});
    expected.insert(expected.end(), 21, milliseconds(3000));
    EXPECT_EQ(clock_.sleeps(), expected);

    // Every disk resource online: the summary adds nothing. A refused call ends at once.
    write("cluster/resources/d7.conf", "name=Cluster Disk 7\ntype=Physical Disk\n");
    write("cluster/resources/d8.conf", "name=Cluster Disk 8\ntype=Physical Disk\n");
    write("cluster/disks/1.conf", "disk=1\noutcome.AddToCluster=0x80070005\n");
    errorText.clear();
    EXPECT_FALSE(addDiskToCluster(kDisk1, nullptr, errorText));
    EXPECT_EQ(errorText, "");
    EXPECT_TRUE(logged("addDiskToCluster - Could not execute AddToCluster for disk \\\\.\\PHYSICALDRIVE1. Error code "
                       "= 0x80070005"));
    EXPECT_EQ(shown("Cluster Disk 1"), "(gone)");
}

TEST_F(ClusterDisksTest, AResourceThatWillNotComeOnlineIsTried41Times)
{
    // Found through its private properties alone: returned, online or not, after 41 attempts 3 s apart.
    remove("cluster/disks/1.conf");
    write("cluster/resources/d6.conf", "name=Cluster Disk 6\ntype=Physical Disk\nstate=3\n"
                                       "private.DiskIdType=0\nprivate.DiskSignature=2147483649\n"
                                       "outcome.BringOnline=0x80070005\n");
    // True although the resource stays offline: the disk's identity decides the answer, and the
    // failed attempts to bring it online do not change it.
    EXPECT_TRUE(isClusterDisk(kDisk1));
    EXPECT_EQ(clock_.sleeps(), std::vector<milliseconds>(41, milliseconds(3000)));
    EXPECT_TRUE(logged("getClusterDiskResource - Failed to online resource Cluster Disk 6"));
    EXPECT_EQ(shown("Cluster Disk 6"), "3 ");

    // Added through AddToCluster (the resource shows a second after the call): 41 attempts, then the summary.
    remove("cluster/resources/d6.conf");
    // Read from the fake clock after the pauses above, since appears is measured against that
    // clock. 1000 ms later falls on the first check, which follows a pause of 1 s.
    const int64_t nowMs =
        std::chrono::duration_cast<milliseconds>(clock_.now().time_since_epoch()).count();
    write("cluster/disks/1.conf", "disk=1\nresource=Cluster Disk 5\noutcome.AddToCluster=0x80041001 none\n");
    write("cluster/resources/d5.conf", "name=Cluster Disk 5\ntype=Physical Disk\nstate=3\n"
                                       "outcome.BringOnline=0x80070005\nappears=" +
                                           std::to_string(nowMs + 1000) + "\n");
    std::string errorText;
    EXPECT_FALSE(addDiskToCluster(kDisk1, nullptr, errorText));
    // Offline is not Failed, so the sentence about failed resources is left out.
    EXPECT_EQ(errorText, "Make sure Disk Resource(s) Cluster Disk 5(State:Offline) can be brought Online.");
    EXPECT_TRUE(logged("addDiskToCluster - Failed to online resource Cluster Disk 5, retrying"));
    // The line end in the searched text tells the final message from the retry lines, which go on
    // with ", retrying".
    EXPECT_TRUE(logged("WARN") && logged("addDiskToCluster - Failed to online resource Cluster Disk 5\n"));
}

TEST_F(ClusterDisksTest, TheNewResourceStaysOfflineWhereTheSqlServerResourceCannotRun)
{
    // The resource would come online on the node that owns the storage group. With NODE1 as the
    // instance's one possible owner and the group on NODE2, the instance could not run there, so
    // the disk stays at state 3. With the group on NODE1, or with no owner line at all, it reaches
    // 2.
    struct Case {
        const char* sqlOwners;
        const char* storageOwner;
        const char* state;
        bool skipped;
    } cases[] = {
        {"possibleowner=NODE1\n", "NODE2", "3", true},
        {"possibleowner=NODE1\n", "NODE1", "2", false},
        {"", "NODE2", "2", false}, // every node may own it: whoever owns the storage group
    };
    for (const Case& c : cases) {
        // Takes away the resource made by the case before, which makes disk 1 available again.
        remove("cluster/resources/cluster-disk-1.conf");
        markLog();
        write("cluster/groups/storage.conf", std::string("name=Available Storage\ntype=2\nowner=") + c.storageOwner +
                                                 "\n");
        write("cluster/resources/sql.conf", std::string("name=SQL Server (INST)\ntype=SQL Server\n"
                                                        "group=SQL Server (INST)\nowner=NODE1\n") +
                                                c.sqlOwners);
        std::string errorText;
        std::shared_ptr<WmiInstance> resource =
            addDiskToCluster(kDisk1, getClusterResourceByName("SQL Server (INST)"), errorText);
        ASSERT_TRUE(resource) << c.sqlOwners << c.storageOwner << log_.text();
        EXPECT_EQ(shown("Cluster Disk 1"), std::string(c.state) + " Available Storage") << c.storageOwner;
        // An equality, so the skip message must also be absent in the two cases that do bring the
        // resource online.
        EXPECT_EQ(logged("INFO") && logged("addDiskToCluster - Available Strorage group is owned by node NODE2, while "
                                           "SQLInstance is not configured on that node. Skipping attempt to bring the "
                                           "disk resource online"),
                  c.skipped);
    }
}

TEST_F(ClusterDisksTest, RemovingADiskTakesItsDependenciesAndResourceAway)
{
    clusterDisk1();
    EXPECT_TRUE(isClusterDisk(kDisk1));
    EXPECT_EQ(removeDiskFromCluster(kDisk1), 0) << log_.text();
    EXPECT_EQ(shown("Cluster Disk 1"), "(gone)");
    EXPECT_FALSE(fs::exists(root_ + "/cluster/resources/cluster-disk-1.conf"));
    std::string sql;
    platform::readWholeFile(root_ + "/cluster/resources/sql.conf", sql);
    // The dependency is taken out of the SQL Server resource as well; that resource itself stays
    // in its group and is online afterwards.
    EXPECT_EQ(sql.find("dependson"), std::string::npos) << sql;
    EXPECT_EQ(shown("SQL Server (INST)"), "2 SQL Server (INST)");
    // The disk is free again for adding, under the decimal form of its signature.
    EXPECT_EQ(ids("MSCluster_AvailableDisk").front(), "2147483649");
    EXPECT_FALSE(isClusterDisk(kDisk1));
}

TEST_F(ClusterDisksTest, ADeleteThatFailsLeavesTheDiskOfflineInAvailableStorage)
{
    // What counts is whether the resource is still there, not the code returned. "done" reports an
    // error but deletes, so the result is 0. "none" and a refusal leave the resource, by then
    // offline (3) and moved from the SQL Server group to Available Storage, and the result is -1.
    struct Case {
        const char* outcome;
        int result;
        const char* after;
        const char* warning;
    } cases[] = {
        {"0x80041001 done", 0, "(gone)", "DeleteResource failed for disk \\\\.\\PHYSICALDRIVE1. Still the resource is "
                                          "deleted"},
        {"0x80041001 none", -1, "3 Available Storage", "Could not execute DeleteResource for disk "
                                                       "\\\\.\\PHYSICALDRIVE1. Error code = 0x80041001"},
        {"0x80070005", -1, "3 Available Storage", "Error code = 0x80070005"},
    };
    for (const Case& c : cases) {
        // Puts the dependency back into sql.conf, as a removal takes it out; the resource file is
        // then written once more with the scripted outcome in it.
        clusterDisk1();
        write("cluster/resources/cluster-disk-1.conf",
              "name=Cluster Disk 1\ntype=Physical Disk\nstate=2\nowner=NODE1\ngroup=SQL Server (INST)\n"
              "private.DiskIdType=0\nprivate.DiskSignature=2147483649\noutcome.DeleteResource=" +
                  std::string(c.outcome) + "\n");
        markLog();
        EXPECT_EQ(removeDiskFromCluster(kDisk1), c.result) << c.outcome;
        EXPECT_EQ(shown("Cluster Disk 1"), c.after) << c.outcome;
        EXPECT_TRUE(logged(c.warning)) << c.outcome << log_.text();
    }
}

TEST_F(ClusterDisksTest, ADiskWhoseSignatureAnotherDiskSharesIsLeftInTheCluster)
{
    clusterDisk1();
    // Disk 4 gets disk 1's signature, so the signature no longer tells which of the two the
    // resource belongs to.
    platform::testing::writeMbrDisk(root_, 4, 32 * kMiB, 0x80000001u, {});
    manager_.rescanDisks(true, true, true);
    const std::map<std::string, std::string> before = clusterFiles();
    DiskResourceDetails details;
    ASSERT_EQ(getDiskResourceDetails(kDisk1, details), 0);
    // Skipping is reported as success, so a caller goes on as after a real removal; the unchanged
    // files show that nothing was touched.
    EXPECT_EQ(removeDiskFromCluster(kDisk1), 0);
    EXPECT_TRUE(logged("removeDiskFromCluster - Found multiple disk with same signature. skipping"));
    EXPECT_EQ(clusterFiles(), before);

    // Put back after the restore: the disk never left, and keeps what it has.
    std::string errorText;
    EXPECT_EQ(addDisksToCluster({{kDisk1, details}}, errorText), 0) << log_.text();
    EXPECT_EQ(errorText, "");
    EXPECT_EQ(clusterFiles(), before);
    EXPECT_TRUE(logged("addDisksToCluster - disk \\\\.\\PHYSICALDRIVE1 is still in the cluster as Cluster Disk 1"));
}

TEST_F(ClusterDisksTest, DetailsReadBeforeARemovalPutTheDiskBackAsItWas)
{
    clusterDisk1();
    const std::map<std::string, std::string> before = clusterFiles();
    DiskResourceDetails details;
    // Read before the removal, because the removal deletes the resource and its links, which are
    // the source of these details.
    ASSERT_EQ(getDiskResourceDetails(kDisk1, details), 0);
    EXPECT_EQ(details.relPath, "MSCluster_Resource.Name=\"Cluster Disk 1\"");
    EXPECT_EQ(details.name, "Cluster Disk 1");
    EXPECT_EQ(details.type, "Physical Disk");
    EXPECT_EQ(details.ownerGroup, "SQL Server (INST)");
    EXPECT_EQ(details.owner, std::vector<std::string>{"NODE1"});
    EXPECT_EQ(details.dependentResources, std::vector<std::string>{"SQL Server (INST)"});
    // The signature is logged in hexadecimal here, while the cluster's files and ids have it in
    // decimal: 80000001 is 2147483649.
    EXPECT_TRUE(logged("getDiskResourceDetails - Disk=\\\\.\\PHYSICALDRIVE1 PartitionType=0 MBRSignature=80000001 "
                       "GPTId= relPath=MSCluster_Resource.Name=\"Cluster Disk 1\" name=Cluster Disk 1 type=Physical "
                       "Disk ownerGroup=SQL Server (INST) dependentResources=SQL Server (INST) owner=NODE1"));

    ASSERT_EQ(removeDiskFromCluster(kDisk1), 0);
    // Makes sure the removal did change something; otherwise the equality at the end would prove
    // nothing.
    ASSERT_NE(clusterFiles(), before);
    std::string errorText;
    EXPECT_EQ(addDisksToCluster({{kDisk1, details}}, errorText), 0) << log_.text();
    EXPECT_EQ(errorText, "");
    EXPECT_EQ(clusterFiles(), before);
}

TEST_F(ClusterDisksTest, DetailsOfADiskWithoutAResourceLeaveItsOwnersAlone)
{
    DiskResourceDetails details;
    // A marker: details stays as passed in when no resource is found, and the call still returns
    // 0.
    details.name = "untouched";
    EXPECT_EQ(getDiskResourceDetails(kDisk2, details), 0);
    EXPECT_EQ(details.name, "untouched");
    EXPECT_TRUE(details.relPath.empty() && details.owner.empty() && details.dependentResources.empty());
    EXPECT_TRUE(logged("getDiskResourceDetails - Failed to find cluster disk resource for \\\\.\\PHYSICALDRIVE2"));

    // Handed back so, the disk joins the cluster with every node still a possible owner.
    std::string errorText;
    EXPECT_EQ(addDisksToCluster({{kDisk2, DiskResourceDetails{}}}, errorText), 0) << log_.text();
    std::vector<std::string> owners;
    // The resource name does not follow the drive number: disk 2 becomes Cluster Disk 1, as no
    // disk resource was there before it.
    std::shared_ptr<WmiEnumerator> found = requestor_.associatorsOf(clusterResourcePath("Cluster Disk 1"),
                                                                    "MSCluster_ResourceToPossibleOwner", "", "", "",
                                                                    "", "");
    while (std::shared_ptr<WmiInstance> each = found ? found->next(-1) : nullptr)
        owners.push_back(each->getStringProperty("Name"));
    EXPECT_EQ(owners, (std::vector<std::string>{"NODE1", "NODE2"}));
}

TEST_F(ClusterDisksTest, AResourceWithoutPrivatePropertiesIsLoggedWithoutAnIdentity)
{
    write("cluster/resources/d5.conf", "name=Cluster Disk 5\ntype=Physical Disk\n");
    write("cluster/disks/1.conf", "disk=1\nresource=Cluster Disk 5\n");
    DiskResourceDetails details;
    ASSERT_EQ(getDiskResourceDetails(kDisk1, details), 0);
    EXPECT_EQ(details.name, "Cluster Disk 5");
    // With no private properties the type is logged as 2, neither 0 for MBR nor 1 for GPT, with
    // signature 0 and an empty id.
    EXPECT_TRUE(logged("PartitionType=2 MBRSignature=0 GPTId= relPath="));
    EXPECT_TRUE(logged("dependentResources= owner=NODE1,NODE2"));
}

TEST_F(ClusterDisksTest, ADiskFoundOnlyThroughItsResourceIsBroughtOnline)
{
    // The cluster lists no disk for it, its resource alone names the signature.
    remove("cluster/disks/1.conf");
    write("cluster/resources/d6.conf", "name=Cluster Disk 6\ntype=Physical Disk\nstate=3\ngroup=Available Storage\n"
                                       "private.DiskIdType=0\nprivate.DiskSignature=2147483649\n");
    EXPECT_EQ(ids("MSCluster_Disk"), std::vector<std::string>{});
    // This query also acts: it finds the resource through its signature and brings it online, so
    // the state goes from 3 to 2.
    EXPECT_TRUE(isClusterDisk(kDisk1));
    EXPECT_EQ(shown("Cluster Disk 6"), "2 Available Storage");
}

TEST_F(ClusterDisksTest, AnEmptyMapConnectsNothing)
{
    // With the folder gone a connection attempt fails and is logged, so the quiet success below
    // shows that an empty map returns before connecting.
    fs::remove_all(root_ + "/cluster");
    std::string errorText;
    EXPECT_EQ(addDisksToCluster({}, errorText), 0);
    EXPECT_FALSE(logged("Failed to connect"));
    DiskResourceDetails details;
    EXPECT_EQ(getDiskResourceDetails(kDisk1, details), -1);
    EXPECT_TRUE(logged("getDiskResourceDetails - Failed to connect to mscluster namespace"));
}

TEST_F(ClusterDisksTest, TheStatesOfTheDiskResourcesHaveTheirNames)
{
    const std::map<uint32_t, std::string> names{{0, "Inherited"},      {1, "Initializing"},  {2, "Online"},
                                                {3, "Offline"},        {4, "Failed"},        {128, "Pending"},
                                                {129, "OnlinePending"}, {130, "OfflinePending"}, {5, "Unknown"}};
    for (const auto& [state, name] : names)
        EXPECT_EQ(clusterResourceStateName(state), name) << state;
    write("cluster/resources/d7.conf", "name=Cluster Disk 7\ntype=Physical Disk\nstate=4\n");
    std::map<std::string, uint32_t> states;
    // False here with a disk resource in Failed, and true further down with no cluster to ask.
    EXPECT_FALSE(getClusterDisksState(states));
    EXPECT_EQ(states, (std::map<std::string, uint32_t>{{"Cluster Disk 7", 4}}));
    fs::remove_all(root_ + "/cluster");
    EXPECT_TRUE(getClusterDisksState(states));
}

TEST_F(ClusterDisksTest, DependentPartitionsAreTheVolumesOfTheResourcesDisks)
{
    clusterDisk1();
    std::shared_ptr<WmiInstance> sql = getClusterResourceByName("SQL Server (INST)");
    std::map<std::string, std::vector<std::string>> volumes;
    // The result maps a volume's GUID path to its mount points; the one dependency on the disk
    // leads to both of its partitions.
    EXPECT_EQ(getDependentPartitions(sql, volumes), 0);
    EXPECT_EQ(volumes, (std::map<std::string, std::vector<std::string>>{{volumeE_, {"E:\\"}}, {volumeF_, {"F:\\"}}}))
        << log_.text();

    // A resource without a disk among its related resources.
    write("cluster/resources/sql.conf", "name=SQL Server (INST)\ntype=SQL Server\ngroup=SQL Server (INST)\n"
                                        "owner=NODE1\n");
    volumes.clear();
    // sql was read before the file changed. The related resources are looked up at the time of the
    // call, so the dropped dependency is seen.
    EXPECT_EQ(getDependentPartitions(sql, volumes), 0);
    EXPECT_TRUE(volumes.empty());
}

TEST_F(ClusterDisksTest, APartitionNotAssociatedWithItsResourceIsFoundByTheDisksSignature)
{
    clusterDisk1();
    // Redefines the association class with no instances, so no partition can be reached from the
    // resource through it.
    wmi_.writeClass("root\\mscluster", "MSCluster_ResourceToDiskPartition",
                    "class MSCluster_ResourceToDiskPartition\nqualifier Association\n"
                    "property GroupComponent ref:MSCluster_Resource key\n"
                    "property PartComponent ref:MSCluster_DiskPartition key\n");
    std::map<std::string, std::vector<std::string>> volumes;
    EXPECT_EQ(getDependentPartitions(getClusterResourceByName("SQL Server (INST)"), volumes), 0);
    // The fallback yields volume E alone, and as "E:" without the backslash that the associated
    // partition gives.
    EXPECT_EQ(volumes, (std::map<std::string, std::vector<std::string>>{{volumeE_, {"E:"}}})) << log_.text();
}

TEST_F(ClusterDisksTest, TwoPartitionsOnOneVolumeKeepTheLaterMountPoints)
{
    clusterDisk1();
    fs::create_directories(root_ + "/drives/E/data");
    wmi_.writeClass("root\\mscluster", "MSCluster_DiskPartition",
                    "class MSCluster_DiskPartition\nproperty Path string key\nproperty MountPoints string[]\n"
                    "instance\n  Path = \"E:\"\n  MountPoints = [\"E:\\\\\"]\n"
                    "instance\n  Path = \"E:\\\\data\"\n  MountPoints = [\"E:\\\\data\\\\\", \"X:\\\\\"]\n");
    // The backslash in the path E:\data is escaped three times over, for the C++ literal, the
    // class text and the object path: eight here become four, then two, then one.
    wmi_.writeClass("root\\mscluster", "MSCluster_ResourceToDiskPartition",
                    "class MSCluster_ResourceToDiskPartition\nqualifier Association\n"
                    "property GroupComponent ref:MSCluster_Resource key\n"
                    "property PartComponent ref:MSCluster_DiskPartition key\n"
                    "instance\n  GroupComponent = \"MSCluster_Resource.Name=\\\"Cluster Disk 1\\\"\"\n"
                    "  PartComponent = \"MSCluster_DiskPartition.Path=\\\"E:\\\"\"\n"
                    "instance\n  GroupComponent = \"MSCluster_Resource.Name=\\\"Cluster Disk 1\\\"\"\n"
                    "  PartComponent = \"MSCluster_DiskPartition.Path=\\\"E:\\\\\\\\data\\\"\"\n");
    std::map<std::string, std::vector<std::string>> volumes;
    EXPECT_EQ(getDependentPartitions(getClusterResourceByName("SQL Server (INST)"), volumes), 0);
    // The second partition's list replaces the first one's: the plain root of E: is gone and
    // nothing is merged, so the order of the partitions decides.
    EXPECT_EQ(volumes, (std::map<std::string, std::vector<std::string>>{{volumeE_, {"E:\\data\\", "X:\\"}}}))
        << log_.text();
}

TEST_F(ClusterDisksTest, ClusterPartitionsAreAppendedAndKeptWithoutTheNamespace)
{
    clusterDisk1();
    std::vector<std::string> paths{"Z:"};
    enumerateClusterDiskPartitions(paths);
    EXPECT_EQ(paths, (std::vector<std::string>{"Z:", "E:", "F:"}));
    fs::remove_all(root_ + "/cluster");
    // Nothing is appended a second time: without the namespace the three entries stay as they are.
    enumerateClusterDiskPartitions(paths);
    EXPECT_EQ(paths, (std::vector<std::string>{"Z:", "E:", "F:"}));
    EXPECT_TRUE(logged("enumerateClusterDiskPartitions - Failed to connect to mscluster namespace"));
}

TEST_F(ClusterDisksTest, TheDefaultHelpersAddDisksForANamedSqlServerResource)
{
    ClusterDiskHelpers* helpers = clusterDiskHelpers();
    std::string errorText;
    const std::string disk = helpers->addDiskToCluster(kDisk1, "SQL Server (INST)", errorText);
    EXPECT_EQ(disk, "Cluster Disk 1") << log_.text();
    // The dependency also moves the disk: it was added to Available Storage and is found in the
    // SQL Server group afterwards, still online.
    EXPECT_EQ(helpers->addResourceDependency("SQL Server (INST)", disk), 0);
    EXPECT_EQ(shown(disk), "2 SQL Server (INST)");
    // An unknown SQL Server resource ends the call with an empty name and the disk is not added,
    // though disk 2 itself is available.
    EXPECT_EQ(helpers->addDiskToCluster(kDisk2, "No Such Resource", errorText), "");
    EXPECT_EQ(shown("Cluster Disk 2"), "(gone)");
}

} // namespace
