/*
 * Checks how SQLAppService::prepareMappedVolumes brings the disks of mounted databases into the
 * cluster group of their SQL Server instance. The files named in the writer metadata lead to the
 * backed-up volumes, these to the volumes mounted now, and those to disks, which are unmounted by
 * LUN and then added to the group with a dependency. The disk and cluster fakes write into one
 * shared journal, so the order across both can be compared. The last test calls the file-to-volume
 * lookup directly.
 */
#include "hostagents/zurozira/cluster/cluster.h"
#include "hostagents/zurozira/cluster/testing/fixed_cluster.h"
#include "hostagents/zurozira/cluster/testing/recording_cluster_disk_helpers.h"
#include "hostagents/zurozira/core/testing/call_journal.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/disk/testing/recording_vds_manager.h"
#include "hostagents/zurozira/model/records/name_value_collection.h"
#include "hostagents/zurozira/model/records/restore_locations.h"
#include "hostagents/zurozira/model/testing/fake_restore_volume_set.h"
#include "hostagents/zurozira/model/vss_application.h"
#include "hostagents/zurozira/sqlserver/sql_app_service.h"
#include "hostagents/zurozira/sqlserver/tests/sql_inventory_host.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using sqlserver_testing::SqlInventoryHost;

// The writer metadata as the backup saved it: Sales on E: (data) and F:\logs (a mount point inside F:), Orders on
// E:, Lost on a volume the image does not hold.
const char* const kWriterMetadata = "<WRITER_METADATA><BACKUP_LOCATIONS>"
                                    "<DATABASE componentName=\"Sales\" logicalPath=\"SQLVS\\INST\">"
                                    "<FILE_GROUP path=\"E:\\Data\" filespec=\"Sales.mdf\"/>"
                                    "<FILE_GROUP path=\"F:\\logs\\sales\" filespec=\"Sales_log.ldf\"/>"
                                    "</DATABASE>"
                                    "<DATABASE componentName=\"Orders\" logicalPath=\"SQLVS\\INST\">"
                                    "<FILE_GROUP path=\"e:\\Data\" filespec=\"Orders.mdf\"/>"
                                    "</DATABASE>"
                                    "<DATABASE componentName=\"Lost\" logicalPath=\"SQLVS\\INST\">"
                                    "<FILE_GROUP path=\"Q:\\Data\" filespec=\"Lost.mdf\"/>"
                                    "</DATABASE>"
                                    "</BACKUP_LOCATIONS></WRITER_METADATA>";

// Pairs a volume as the backup knew it, by its main name and an optional second one, with the
// place where the image is mounted now. A file path may begin with either of the two backed-up
// names.
RestoreVolumeMetadataMap volumeMap(const std::string& backedUp, const std::string& otherName,
                                   const std::string& mountedOn)
{
    VolumeDetails recorded;
    recorded.setMountPoint(backedUp);
    recorded.setMountPoints(otherName);
    VolumeDetails current;
    current.setMountPoint(mountedOn);
    RestoreVolumeMetadataMap map;
    map.setVolumeDetails(recorded);
    map.setCurrentVolumeDetails(current);
    return map;
}

// Non-empty locations mark the restore as a clone to other folders, which leaves the cluster's
// disks alone. Remount and the restore options stay at fixed neutral values.
class ClonesOwner : public AppServiceOwner {
public:
    RestoreLocations ownerRestoreLocations() const override { return locations; }
    void storeOwnerRestoreLocations(const RestoreLocations& value) override { locations = value; }
    std::string ownerRestoreOptions() const override { return ""; }
    bool ownerRemount() const override { return false; }

    RestoreLocations locations;
};

// One test may run several cases, so the picture is built in reset() and not in SetUp(). The
// cluster entry written by SetUp() stays the same for all of them.
class SqlClusterDisksTest : public SqlInventoryHost {
protected:
    void SetUp() override
    {
        SqlInventoryHost::SetUp();
        // The instance SQLVS\INST runs in the cluster as the resource "SQL Server (INST)".
        writeCluster({{"SQL Server (INST)", "INST", "SQLVS", 2, "NODE1"}});
        reset();
    }
    // The picture each case begins with: the cluster hosting SQLVS\INST, the image's volumes and their disks.
    void reset()
    {
        // The two fakes are given the old journal by reference, so they go before it is replaced.
        cluster_.reset();
        disks_.reset();
        journal_ = std::make_unique<core_testing::CallJournal>();
        disks_ = std::make_unique<disk_testing::RecordingVdsManager>(*journal_);
        cluster_ = std::make_unique<cluster_testing::RecordingClusterDiskHelpers>(*journal_);
        auto cluster = std::make_shared<cluster_testing::FixedCluster>("CLU", "CLU", "10.0.0.9", Cluster::NodeList{});
        Cluster::HostedApplication hosted;
        hosted.type = "SQLServer";
        hosted.name = "SQLVS\\INST";
        hosted.networkName = "SQLVS";
        cluster->addHostedApplication(hosted);
        // The cluster is process-wide state. A case may clear it, which is why it is set again on
        // each reset, and TearDown() must remove it so that it does not reach other tests.
        Cluster::setInstance(cluster);

        set_ = std::make_shared<FakeRestoreVolumeSet>(std::make_shared<CallLog>(), "s1");
        // E: is known by its GUID path and its letter; F:\logs\ lies inside F:.
        set_->metadataMaps = {volumeMap("\\\\?\\Volume{e}\\", "E:\\", "M:\\e\\"), volumeMap("F:\\", "", "M:\\f\\"),
                              volumeMap("F:\\logs\\", "", "M:\\flogs\\")};
        // Two of the three volumes share drive 3, so a case using both shows whether a disk is
        // handled once or once per volume.
        disks_->disksOfVolume = {{"M:\\e\\", {"\\\\.\\PhysicalDrive3"}},
                                 {"M:\\f\\", {"\\\\.\\PhysicalDrive4"}},
                                 {"M:\\flogs\\", {"\\\\.\\PhysicalDrive3"}}};
        disks_->lunIdsOfDisks = {{"\\\\.\\PhysicalDrive3", "LUN3"}, {"\\\\.\\PhysicalDrive4", "LUN4"}};
        options_ = NameValueCollection();
        // The blanks and the lower case are deliberate: the option has to be trimmed and matched
        // without case to find SQLVS\INST.
        options_.add("sqlinstance", " sqlvs\\inst ");
        owner_ = ClonesOwner();
        rescan_ = false;
    }
    void TearDown() override
    {
        cluster_.reset();
        disks_.reset();
        // Cleared before the base class takes down its host, so no cluster is left in place for
        // whatever runs next.
        Cluster::setInstance(nullptr);
        SqlInventoryHost::TearDown();
    }

    static std::shared_ptr<VssApplication> database(const std::string& name,
                                                    const std::string& type = "SqlServerWriter")
    {
        // The path SQLVS\INST equals the logicalPath in the writer metadata; together with the
        // name it identifies the DATABASE entry whose files are wanted.
        return std::make_shared<VssApplication>(name, name, type, "SQLServer", "SQLVS\\INST", "");
    }

    int prepare(const AppService::ApplicationList& applications)
    {
        // Reading uses up a stream, so each call gets a new one. The key "SQLServer" is how the
        // service finds the metadata of this kind of application.
        AppService::OpenFiles files = {{"SQLServer", std::make_shared<std::stringstream>(kWriterMetadata)}};
        // A new service for each call, so getErrorMsg() afterwards speaks only of that call.
        service_ = std::make_unique<SQLAppService>(nullptr, &owner_);
        return service_->prepareMappedVolumes(applications, {set_}, files, options_, rescan_);
    }
    // reset() does not empty the log, so within a test the lines of earlier cases are still found.
    bool logged(const std::string& text) { return log_.text().find(text) != std::string::npos; }

    core_testing::LogCapture log_;
    // Declared ahead of the two fakes that refer to it. Members are destroyed in reverse order, so
    // the journal outlives them.
    std::unique_ptr<core_testing::CallJournal> journal_;
    std::unique_ptr<disk_testing::RecordingVdsManager> disks_;
    std::unique_ptr<cluster_testing::RecordingClusterDiskHelpers> cluster_;
    ClonesOwner owner_;
    std::shared_ptr<FakeRestoreVolumeSet> set_;
    NameValueCollection options_;
    std::unique_ptr<SQLAppService> service_;
    bool rescan_ = false;
};

TEST_F(SqlClusterDisksTest, TheDatabasesDisksJoinTheInstancesGroupOnceAfterTheirVolumesWereUnmounted)
{
    ASSERT_EQ(prepare({database("Sales"), database("Orders"), database("C:\\", "FileSystem")}), 0)
        << service_->getErrorMsg() << log_.text();
    // Set only when disks were really moved; the cases that change nothing and those that fail
    // leave it false.
    EXPECT_TRUE(rescan_);
    // Sales's log lies on F:\logs\ (the longer of F:\ and F:\logs\), Orders's data on E: as its GUID path's other
    // name; drive 3 holds both E: and F:\logs\ and is added once.
    EXPECT_EQ(journal_->calls(), (std::vector<std::string>{
                                    "findDisksOfVolume M:\\e\\",
                                    "findDisksOfVolume M:\\flogs\\",
                                    "findDisksOfVolume M:\\e\\",
                                    "findLunUuidFromDeviceName \\\\.\\PhysicalDrive3",
                                    "unmountLun LUN3",
                                    "addDiskToCluster \\\\.\\PhysicalDrive3 group=SQL Server (INST)",
                                    "addResourceDependency SQL Server (INST) on=Cluster \\\\.\\PhysicalDrive3",
                                }));
    EXPECT_TRUE(logged("prepareMappedVolumes: Found SQL Instance provOptInstance=SQLVS\\INST"));
}

TEST_F(SqlClusterDisksTest, WhatLeavesTheDisksAlone)
{
    // An empty arrange keeps the standard picture. Each row differs from the successful case in
    // one condition, so the result can be put down to that condition.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        AppService::ApplicationList applications;
    } cases[] = {
        {"a clone to restore locations", [this] { owner_.locations.setLocations({{"E:\\Data", "G:\\Clone"}}); },
         {database("Sales")}},
        {"no SQL Server database", nullptr, {database("C:\\", "FileSystem")}},
        {"no instance named", [this] { options_ = NameValueCollection(); }, {database("Sales")}},
        {"a standalone instance", [this] { options_ = NameValueCollection(); options_.add("sqlinstance", "HOST"); },
         {database("Sales")}},
        {"this host's default instance outside a cluster",
         [this] {
             // With no cluster at all, even an instance named in full with this host's name has no
             // group that its disks could join.
             Cluster::setInstance(nullptr);
             options_ = NameValueCollection();
             options_.add("sqlinstance", "HOST\\MSSQLSERVER");
         },
         {database("Sales")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        // Calling an empty std::function would throw, so rows without a change are skipped here.
        if (c.arrange)
            c.arrange();
        // Having nothing to do counts as success. The empty journal shows that not even a disk
        // lookup was made.
        EXPECT_EQ(prepare(c.applications), 0);
        EXPECT_FALSE(rescan_);
        EXPECT_EQ(journal_->calls(), std::vector<std::string>{});
    }
}

TEST_F(SqlClusterDisksTest, EachFailureWithItsCodeAndText)
{
    // Two codes divide the failures: 5484 while files, volumes and disks are being looked up, and
    // 5246 once the cluster refuses a change. An empty errorText means that the message is not
    // compared, as for the missing disk, where only the log line is.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        AppService::ApplicationList applications;
        int code;
        std::string errorText;
        std::string logLine;
    } cases[] = {
        {"a file on no mapped volume", nullptr, {database("Sales"), database("Lost")}, 5484,
         "Failed to find mapped volume for file Q:\\Data\\Lost.mdf.",
         "prepareMappedVolumes -  Failed to find mounted volumes for app Lost path SQLVS\\INST"},
        {"a database the writer metadata does not hold", nullptr, {database("Gone")}, 5484,
         "Failed to find original files for application Gone of type SqlServerWriter",
         "prepareMappedVolumes -  Failed to find original files for app Gone path SQLVS\\INST"},
        {"no disk found for a volume", [this] { journal_->failWith("findDisksOfVolume M:\\flogs\\", -1); },
         {database("Sales")}, 5484, "", "prepareMappedVolumes - Failed to find disk for volume M:\\flogs\\"},
        {"a disk the cluster refuses", [this] {
             // The failure is tied to the full journal entry, so this text must match the recorded
             // call exactly, group name included, or the call succeeds.
             journal_->failWith("addDiskToCluster \\\\.\\PhysicalDrive3 group=SQL Server (INST)", 1);
             cluster_->addDiskMessage = "The disk is not visible to every node.";
         },
         {database("Orders")}, 5246,
         "Failed to add \\\\.\\PhysicalDrive3 to Cluster. The disk is not visible to every node.",
         "Failed to add disk \\\\.\\PhysicalDrive3 to cluster"},
        {"a dependency the cluster refuses",
         [this] {
             journal_->failWith("addResourceDependency SQL Server (INST) on=Cluster \\\\.\\PhysicalDrive3", 5007);
         },
         {database("Orders")}, 5246, "Failed to set Cluster dependency of SQL Group on \\\\.\\PhysicalDrive3",
         "Failed to add dependency of disk \\\\.\\PhysicalDrive3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        if (c.arrange)
            c.arrange();
        EXPECT_EQ(prepare(c.applications), c.code);
        // Adding the disk has already succeeded in the dependency row, yet a failure still leaves
        // the flag false.
        EXPECT_FALSE(rescan_);
        if (!c.errorText.empty()) {
            EXPECT_EQ(service_->getErrorMsg(), c.errorText);
        }
        if (!c.logLine.empty()) {
            EXPECT_TRUE(logged(c.logLine)) << log_.text();
        }
    }
}

TEST_F(SqlClusterDisksTest, NoWriterMetadataFailsBeforeAnyDisk)
{
    service_ = std::make_unique<SQLAppService>(nullptr, &owner_);
    // The map of open files is empty, so the databases' original paths cannot be known. The call
    // ends before the disks are touched, with the same 5484 as the other lookup failures.
    EXPECT_EQ(service_->prepareMappedVolumes({database("Sales")}, {set_}, {}, options_, rescan_), 5484);
    EXPECT_EQ(service_->getErrorMsg(), "Failed to find Writer Metadata file.");
    EXPECT_EQ(journal_->calls(), std::vector<std::string>{});
}

TEST_F(SqlClusterDisksTest, ADiskWithoutItsLunIsNotUnmountedButStillJoinsTheGroup)
{
    disks_->disksOfVolume["M:\\flogs\\"] = {"\\\\.\\PhysicalDrive4"};
    disks_->lunIdsOfDisks.erase("\\\\.\\PhysicalDrive3");
    journal_->failWith("unmountLun LUN4", 5);
    ASSERT_EQ(prepare({database("Sales")}), 0) << service_->getErrorMsg();
    EXPECT_EQ(journal_->callsStartingWith("unmountLun"), std::vector<std::string>{"unmountLun LUN4"});
    // Neither failure stops the work or changes the result 0. Unmounting is only attempted,
    // whereas adding to the group is required.
    EXPECT_EQ(journal_->callsStartingWith("addDiskToCluster"),
              (std::vector<std::string>{"addDiskToCluster \\\\.\\PhysicalDrive3 group=SQL Server (INST)",
                                        "addDiskToCluster \\\\.\\PhysicalDrive4 group=SQL Server (INST)"}));
    EXPECT_TRUE(logged("SQLAppService::unmountLuns - findLunUuidFromDeviceName for \\\\.\\PhysicalDrive3 failed -1"));
    EXPECT_TRUE(logged("SQLAppService::unmountLuns - unmountLun failed 5"));
}

TEST(SqlMountedVolumesOfFilesTest, TheLongestBackedUpVolumeThatBeginsThePathWins)
{
    // The lookup needs neither requestor nor owner, only the map passed to it, so this test does
    // without the fixture.
    SQLAppService service(nullptr, nullptr);
    // The map compares keys with case, so "D:\mnt\" and "d:\MNT\" are two entries, while the
    // lookup ignores case and sees both as a match.
    const std::map<std::string, std::string> map = {
        {"D:\\", "M:\\d\\"}, {"D:\\mnt\\", "M:\\mnt\\"}, {"d:\\MNT\\", "M:\\other\\"}, {"E:\\", "M:\\e\\"}};
    std::vector<std::string> volumes;
    ASSERT_EQ(service.findMountedVolumesOfFiles({"d:\\x.mdf", "D:\\Mnt\\y.ldf", "e:\\z.ndf"}, map, volumes), 0);
    // Of two equally long keys, the first in key order ("D:\mnt\" sorts before "d:\MNT\").
    EXPECT_EQ(volumes, (std::vector<std::string>{"M:\\d\\", "M:\\mnt\\", "M:\\e\\"}));

    volumes.clear();
    // The search ends at Q:\b.ldf. The volume found before it stays in the list and D:\c.ndf is
    // never looked up, so after -1 the list is only partly filled.
    EXPECT_EQ(service.findMountedVolumesOfFiles({"E:\\a.mdf", "Q:\\b.ldf", "D:\\c.ndf"}, map, volumes), -1);
    EXPECT_EQ(volumes, std::vector<std::string>{"M:\\e\\"});
    EXPECT_EQ(service.getErrorMsg(), "Failed to find mapped volume for file Q:\\b.ldf.");
}

} // namespace
