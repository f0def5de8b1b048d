/*
 * Runs the checks made before a SQL Server mount against a scripted host, and looks at the code,
 * error text, log lines and changes each leaves behind. The fixtures stack: the first holds an
 * instance with a live and a stale database, the next adds volumes, writer metadata and restore
 * locations, the last a clustered instance. A test arranges writers_, owner_ and the host, then
 * calls prepare() or relocate(), which build a new service on them, and reads service_ afterwards.
 * Table tests call reset() before each case, since it overwrites whatever the case arranged.
 */
#include "hostagents/zurozira/sqlserver/sql_mount_preparation.h"

#include "hostagents/zurozira/cluster/cluster.h"
#include "hostagents/zurozira/cluster/testing/fixed_cluster.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/model/records/name_value_collection.h"
#include "hostagents/zurozira/model/vss_application.h"
#include "hostagents/zurozira/sqlserver/sql_app_service.h"
#include "hostagents/zurozira/sqlserver/tests/sql_inventory_host.h"
#include "hostagents/zurozira/vss/vss_requestor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <sstream>

namespace {

using sqlserver_testing::SqlInventoryHost;

// The answer is true when the target's major.minor is at least the source's. In a full product
// name the number in brackets counts, not the year: "SQL Server 2019 (15.0.2000.5)" is 15.0.
TEST(SqlSourceVersionTest, OnlyMajorAndMinorOfTheBracketedVersionsCount)
{
    struct Case {
        // The target comes first, as in the call; swapped arguments would turn the answer round
        // for versions that differ.
        const char* target;
        const char* source;
        bool supported;
    } cases[] = {
        {"12.0.2000.8", "13.0.1601.5", false},
        {"13.5.1", "13.0.1601.5", true},
        {"14.0.1000.169", "13.0.1601.5", true},
        {"13.0.1", "13.2.1", false},
        {"13.0.9999", "13.0.1", true},
        {"13.0.1", "13.0.9999.9", true}, // build and revision never count
        {"SQL Server 2019 (15.0.2000.5)", "SQL Server 2016 (13.0.1601.5)", true},
        {"SQL Server 2014 (12.0.2000.8)", "SQL Server 2016 (13.0.1601.5)", false},
        {"", "13.0", false},
        {"13.0", "", false},
        {"unknown", "13.0", false}, // what cannot be compared is refused
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.target) + " / " + c.source);
        EXPECT_EQ(isSourceVersionSupported(c.target, c.source), c.supported);
    }
}

// The restore service as the application service sees i
class TestOwner : public AppServiceOwner {
public:
    RestoreLocations ownerRestoreLocations() const override { return locations; }
    // Keeps the value and counts the call, so a test can tell a preparation that wrote nothing
    // back from one that wrote back equal locations.
    void storeOwnerRestoreLocations(const RestoreLocations& value) override
    {
        locations = value;
        ++stored;
    }
    std::string ownerRestoreOptions() const override { return restoreOptions; }
    bool ownerRemount() const override { return remount; }

    RestoreLocations locations;
    std::string restoreOptions;
    bool remount = false;
    int stored = 0;
};

// The writers VSS lists, as the test sets them.
class ListedWriters : public VssRequestor {
public:
    // Adds to the caller's list without clearing it. A failing query returns -1 before it adds a
    // name, so "query failed" and "writer not in the list" stay two separate cases.
    int32_t getWriterNames(std::vector<std::string>& names) override
    {
        if (fails)
            return -1;
        names.insert(names.end(), writers.begin(), writers.end());
        return 0;
    }
    int discoverApplications(ApplicationList&, int, bool, bool) override { return -1; }
    int initializeComponentsForBackup(const ApplicationList&, const GUID&, bool, int) override { return -1; }

    // The spelling matters: a list holding SQLSERVERWRITER instead of SqlServerWriter is treated
    // as one without the writer.
    std::vector<std::string> writers{"System Writer", "SqlServerWriter"};
    bool fails = false;
};

// The host and the request's surroundings for a mount without relocation; the two fixtures below
// derive from it and reuse reset().
class SqlMountPreparationTest : public SqlInventoryHost {
protected:
    void SetUp() override
    {
        SqlInventoryHost::SetUp();
        reset();
    }
    // The host as each test begins: the default instance with a live and a stale database, the writer running.
    void reset()
    {
        writers_.writers = {"System Writer", "SqlServerWriter"};
        writers_.fails = false;
        // A new owner drops the remount flag, the restore options, the locations and the store
        // count of the case before.
        owner_ = TestOwner();
        auto made = served("MSSQLSERVER", "SQL Server 2016 (13.0.1601.5)");
        made.databases.push_back(database("Existing"));
        auto stale = database("Stale");
        // The file named here is never made, and that is what makes the database stale. The files
        // of Existing are made below, so it counts as live.
        stale.files = {{"Stale", "C:\\Gone\\Stale.mdf"}};
        made.databases.push_back(stale);
        // Saving replaces the instance's whole inventory, so databases added by an earlier case
        // disappear and detached ones come back.
        save(made);
        makeFile("C:\\Data\\Existing.mdf", "x");
        makeFile("C:\\Data\\Existing_log.ldf", "x");
        setWriterState("Running");
        // The service reports instance names in upper case, so the expected texts are built from
        // this form of the host's name.
        hostUpper_ = host_;
        std::transform(hostUpper_.begin(), hostUpper_.end(), hostUpper_.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    }

    // Without a version the application gets no details at all, and such a database passes the
    // version check.
    static std::shared_ptr<VssApplication> app(const std::string& name, const std::string& version = "",
                                               const std::string& type = "SqlServerWriter")
    {
        auto application = std::make_shared<VssApplication>(name, name, type, "SQLServer", "", "");
        if (!version.empty()) {
            auto details = std::make_shared<VssApplication::VssApplicationDetails>();
            details->version = version;
            application->setDetails(details);
        }
        return application;
    }

    // Runs the preparation without writer metadata, which is enough as long as the owner holds no
    // restore locations. The service stays in service_ so that its error text can be read after
    // the call.
    int prepare(const AppService::ApplicationList& applications,
                const std::vector<std::pair<std::string, std::string>>& options, bool mountReplaceRestore = false)
    {
        NameValueCollection collection;
        for (const auto& [name, value] : options)
            collection.add(name, value);
        service_ = std::make_unique<SQLAppService>(&writers_, &owner_);
        return service_->prepareApplicationsForMount(applications, collection, mountReplaceRestore, {});
    }

    ListedWriters writers_;
    TestOwner owner_;
    std::unique_ptr<SQLAppService> service_;
    std::string hostUpper_;
};

// Each row breaks one condition and leaves the others in order, so that the code can only come
// from the check in question; the row with a valid remount shows that the same setup passes.
TEST_F(SqlMountPreparationTest, EachCheckWithItsCodeAndText)
{
    using Options = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* name;
        AppService::ApplicationList applications;
        Options options;
        // Runs after reset() and before the preparation; nullptr leaves the host as reset() made
        // it.
        std::function<void()> arrange;
        int code;
        std::string errorText; // the whole error text
        // Rows with code 5243, 5244, 5245 or 5914 expect an empty error text, so for them this
        // line is the only sign of the reason.
        std::string logLine;   // a line the log holds
    };
    const std::string self = hostUpper_;
    // Some rows worked out. Sales and SALES count as the same name. A source of 14.0 is refused by
    // an instance of 13.0. A recovery time is refused on a remount just like a missing recover,
    // even with recover set. The prefix "Exi" and the suffix "ng" turn Sales into ExiSalesng,
    // which the row has put on the instance. With both a group and a dbname, the dbname wins over
    // the prefix. Under mount-replace-restore the prefix is ignored, so Existing meets itself.
    const Case cases[] = {
        {"same name twice", {app("Sales"), app("SALES")}, {{"dbname", "X"}}, nullptr, 5240,
         "Multiple same name databases selected for mount.", "multiple same name databases selected for mount"},
        {"no SQL application", {app("C:\\", "", "FileSystem")}, {}, nullptr, 0, "", ""},
        {"remount without recover", {app("Sales")}, {{"dbname", "Mounted"}},
         [this] { owner_.remount = true; }, 5914, "",
         "Recover not specified for remount case"},
        {"remount with a recovery time", {app("Sales")}, {{"dbname", "Mounted"}, {"recover", "TRUE"}},
         [this] {
             owner_.remount = true;
             owner_.restoreOptions = "recoverytime#2026-01-01 10:00:00";
         },
         5914, "", "Recover not specified for remount case"},
        {"remount with recovery", {app("Sales")}, {{"dbname", "Mounted"}, {"recover", "True"}, {"sqlinstance", self}},
         [this] { owner_.remount = true; }, 0, "", ""},
        {"nothing to name", {app("Sales")}, {{"sqlinstance", self}}, nullptr, 5245, "",
         "Failed to find database name or consistency group name"},
        {"another host outside a cluster", {app("Sales")}, {{"dbname", "Mounted"}, {"sqlinstance", "ELSEWHERE"}},
         nullptr, 5243, "", "Failed to find SQL Instance ELSEWHERE"},
        {"source newer than the instance", {app("Sales", "SQL Server 2017 (14.0.1000.169)")},
         {{"dbname", "Mounted"}, {"sqlinstance", self + "\\MSSQLSERVER"}}, nullptr, 5240,
         "source SQL DB Sales is from version SQL Server 2017 (14.0.1000.169), while the specified target SQL "
         "Instance " +
             self + "\\MSSQLSERVER is of lower version SQL Server 2016 (13.0.1601.5). The target SQL Instance "
                    "version should be same or higher than the source databases.",
         "which is higer than target"},
        {"writer service stopped", {app("Sales")}, {{"dbname", "Mounted"}, {"sqlinstance", self}},
         [this] { setWriterState("Stopped"); }, 5240, "", ""},
        {"writer not listed", {app("Sales")}, {{"dbname", "Mounted"}, {"sqlinstance", self}},
         [this] { writers_.writers = {"System Writer", "SQLSERVERWRITER"}; }, 5240,
         "Faild to find SQL Server VSS Writer. Please make sure SQL Server VSS Writer service is running and the "
         "writer is listed in \"vssadmin list writers\" command and is in a healthy state.",
         "failed to find SQLServerWriter"},
        {"writers not listed at all", {app("Sales")}, {{"dbname", "Mounted"}, {"sqlinstance", self}},
         [this] { writers_.fails = true; }, 5240,
         "Faild to query VSS Writers. Please make sure VSS service is running.", "failed to query VSS writers"},
        {"existing database", {app("Sales")}, {{"dbname", "Existing"}, {"sqlinstance", self}}, nullptr, 5244, "",
         "dbName Existing already exist"},
        {"existing database whose files are all there", {app("Sales")},
         {{"dbname", "Existing"}, {"sqlinstance", self}, {"overwritedatabase", "STALE"}}, nullptr, 5244, "",
         "dbName Existing already exist"},
        {"consistency group with dbname names every database dbname", {app("Sales")},
         {{"dbname", "Existing"}, {"ConsistencyGroupName", "CG"}, {"dbnameprefix", "p_"}, {"sqlinstance", self}},
         nullptr, 5244, "", "dbName Existing already exist"},
        {"prefix and suffix", {app("Sales")},
         {{"ConsistencyGroupName", "CG"}, {"dbnameprefix", "Exi"}, {"dbnamesuffix", "ng"}, {"sqlinstance", self}},
         [this] {
             auto made = load("MSSQLSERVER");
             made.databases.push_back(database("ExiSalesng"));
             save(made);
         },
         5244, "", "dbName ExiSalesng already exist"},
        {"own names under mount-replace-restore", {app("Existing")},
         {{"ConsistencyGroupName", "CG"}, {"dbnameprefix", "p_"}, {"sqlinstance", self}, {"replace", "1"}}, nullptr,
         5244, "", "dbName Existing already exist"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        if (c.arrange)
            c.arrange();
        // "replace" is the table's own switch for the mountReplaceRestore argument, which has no
        // field in the struct.
        const bool replace = std::any_of(c.options.begin(), c.options.end(),
                                         [](const auto& option) { return option.first == "replace"; });
        // One capture per case, made after the arranging, so a line logged by an earlier case
        // cannot satisfy this one.
        core_testing::LogCapture log;
        EXPECT_EQ(prepare(c.applications, c.options, replace), c.code);
        // Left out is only the row with the stopped writer service, whose code is 5240 with no
        // text given; its text is looked at in the next test.
        if (c.code != 5240 || !c.errorText.empty()) {
            EXPECT_EQ(service_->getErrorMsg(), c.errorText);
        }
        if (!c.logLine.empty()) {
            EXPECT_NE(log.text().find(c.logLine), std::string::npos) << log.text();
        }
    }
}

// Complements the table's row for the stopped service: only the part from the state on is
// compared, not the service's name before it.
TEST_F(SqlMountPreparationTest, AStoppedWriterServiceIsNamedWithItsState)
{
    setWriterState("Stopped");
    EXPECT_EQ(prepare({app("Sales")}, {{"dbname", "Mounted"}, {"sqlinstance", hostUpper_}}), 5240);
    EXPECT_NE(service_->getErrorMsg().find(" is in Stopped state. Please make sure the service is running"),
              std::string::npos)
        << service_->getErrorMsg();
}

// The overwrite option is compared without regard to case: "stale" works here, and "STALE" in the
// table above did not help against a database whose files are all there.
TEST_F(SqlMountPreparationTest, AStaleDatabaseIsDetachedAndNothingElseIsTouched)
{
    core_testing::LogCapture log;
    EXPECT_EQ(prepare({app("Sales")}, {{"dbname", "Stale"}, {"sqlinstance", hostUpper_}, {"overwritedatabase", "stale"}}),
              0)
        << service_->getErrorMsg();
    EXPECT_NE(log.text().find("found stale file C:\\Gone\\Stale.mdf for database name Stale"), std::string::npos);
    // The whole list is compared, so a detach that also took Existing, or left Stale behind, fails
    // here.
    EXPECT_EQ(databaseNames("MSSQLSERVER"), std::vector<std::string>{"Existing:ONLINE"});
}

TEST_F(SqlMountPreparationTest, AHostileTargetNameStaysOneDatabaseName)
{
    // The name reaches SQL Server only quoted: it names no database, so nothing is detached or dropped.
    const std::string hostile = "Stale]; DROP DATABASE [Existing]; --";
    EXPECT_EQ(prepare({app("Sales")}, {{"dbname", hostile}, {"sqlinstance", hostUpper_}, {"overwritedatabase", "stale"}}),
              0)
        << service_->getErrorMsg();
    // Stale is still there although overwriting is allowed: the option works only on the database
    // that the request names, and this name is not Stale.
    EXPECT_EQ(databaseNames("MSSQLSERVER"), (std::vector<std::string>{"Existing:ONLINE", "Stale:ONLINE"}));
}

// Relocated mounts: the writer metadata as the backup saved it and the restore locations as the request gives them.
class SqlMountRelocationTest : public SqlMountPreparationTest {
protected:
    // Drive C: with a cluster shared volume mounted at C:\ClusterStorage\Volume1; no other drive.
    void SetUp() override
    {
        // The base writes the inventory and the writer state; the volumes are added on top of
        // them.
        SqlMountPreparationTest::SetUp();
        std::filesystem::create_directories(root_.path() / "drives" / "C" / "ClusterStorage" / "Volume1");
        // Only C: and the volume mounted below it are listed, so a target on Q: meets a drive that
        // does not exist.
        ASSERT_EQ(platform::writeFileAtomically(
                      (root_.path() / "volumes.xml").string(),
                      "<volumes>\n"
                      "  <volume guid=\"{0c0c0c0c-0000-0000-0000-00000000000c}\" letter=\"C\" device=\"1\"/>\n"
                      "  <volume guid=\"{c5c5c5c5-0000-0000-0000-0000000000c5}\" "
                      "mountpoint=\"C:\\ClusterStorage\\Volume1\" folder=\"drives/C/ClusterStorage/Volume1\" "
                      "csv=\"true\"/>\n"
                      "</volumes>\n"),
                  0);
    }
    // Sales with a data file, a log file and a FILESTREAM container; Orders with a file of the same name elsewhere.
    static constexpr const char* kMetadata = "<WRITER_METADATA><BACKUP_LOCATIONS>"
                                             "<DATABASE componentName=\"Sales\" logicalPath=\"SRV\">"
                                             "<FILE_GROUP path=\"C:\\Src\" filespec=\"Sales.mdf\"/>"
                                             "<FILE_GROUP path=\"C:\\Src\" filespec=\"Sales_log.ldf\"/>"
                                             "<FILE_GROUP path=\"C:\\Src\\fs\" filespec=\"*\"/>"
                                             "</DATABASE>"
                                             "<DATABASE componentName=\"Orders\" logicalPath=\"SRV\">"
                                             "<FILE_GROUP path=\"C:\\Other\" filespec=\"Sales.mdf\"/>"
                                             "</DATABASE>"
                                             "</BACKUP_LOCATIONS></WRITER_METADATA>";

    // Like prepare(), but with restore locations and, unless switched off, the writer metadata.
    // The locations go into owner_, so a reset() has to come before this call, not after it.
    int relocate(const AppService::ApplicationList& applications,
                 const std::vector<std::pair<std::string, std::string>>& options,
                 const std::map<std::string, std::string>& locations, bool withMetadata = true)
    {
        owner_.locations.setLocations(locations);
        owner_.locations.setExplicitLocations();
        NameValueCollection collection;
        for (const auto& [name, value] : options)
            collection.add(name, value);
        AppService::OpenFiles files;
        // The writer metadata is found under the application type's key; without the entry the
        // preparation has no source files to work with.
        if (withMetadata)
            files["SQLServer"] = std::make_shared<std::stringstream>(kMetadata);
        service_ = std::make_unique<SQLAppService>(&writers_, &owner_);
        return service_->prepareApplicationsForMount(applications, collection, false, files);
    }
    // Also false when the path does not exist, which is what the checks for folders that must not
    // be made rely on.
    static bool isFolder(const std::string& windowsPath)
    {
        return std::filesystem::is_directory(platform::hostPath(windowsPath));
    }
    // The entries of drive C:, to show that nothing was made there.
    static std::vector<std::string> driveC()
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(platform::hostPath("C:\\")))
            names.push_back(entry.path().filename().string());
        // The directory iterator promises no order, so the names are sorted to make two listings
        // comparable.
        std::sort(names.begin(), names.end());
        return names;
    }
};

// The checks on the target paths, from the drive down to single files. Without renaming, files go
// straight to their target folder; with renaming, the final name counts too.
TEST_F(SqlMountRelocationTest, EachTargetCheckWithItsCodeAndText)
{
    using Options = std::vector<std::pair<std::string, std::string>>;
    // There is no recover option here, which is allowed as long as database files are not renamed.
    const Options named = {{"sqlinstance", hostUpper_}, {"dbnameprefix", "m_"}};
    const std::map<std::string, std::string> toDst = {{"C:\\Src\\", "C:\\Dst\\"}};
    struct Case {
        const char* name;
        AppService::ApplicationList applications;
        Options options;
        std::map<std::string, std::string> locations;
        std::function<void()> arrange;
        int code;
        std::string errorText;
    };
    // Two rows worked out. C:\Src\Sales.mdf and C:\Other\Sales.mdf are both sent to C:\Dst\, so
    // both would become C:\Dst\Sales.mdf, and the text names the two sources. With renaming,
    // Sales_log.ldf gets the prefix and ends as C:\Dst\m_Sales_log.ldf; that file exists already,
    // so the mount is refused although the staging path is free. An existing container folder is
    // accepted as long as it is empty.
    const Case cases[] = {
        {"an existing empty FILESTREAM folder", {app("Sales")}, named, toDst,
         [] { std::filesystem::create_directories(platform::hostPath("C:\\Dst\\fs")); },
         0, ""},
        {"a FILESTREAM folder holding a file", {app("Sales")}, named, toDst,
         [this] { makeFile("C:\\Dst\\fs\\left.dat", "x"); }, 5240,
         " FileStream target directory C:\\Dst\\fsis not empty."},
        {"a temporary target that exists", {app("Sales")}, named, toDst,
         [this] { makeFile("C:\\Dst\\Sales.mdf", "x"); }, 5240,
         "Temporary target file C:\\Dst\\Sales.mdf is already exists."},
        {"two files on one working target", {app("Sales"), app("Orders")}, named,
         {{"C:\\Src\\", "C:\\Dst\\"}, {"C:\\Other\\", "C:\\Dst\\"}}, nullptr, 5240,
         "Target file C:\\Dst\\Sales.mdf is same for source file C:\\Src\\Sales.mdf and C:\\Other\\Sales.mdf."},
        {"a drive that is not there", {app("Sales")}, named, {{"C:\\Src\\", "Q:\\Dst\\"}}, nullptr, 5240,
         "Drive Q: does not exists."},
        {"an empty target", {app("Sales")}, named, {{"C:\\Src\\", ""}}, nullptr, 5240, "Target path is empty"},
        {"renaming without recovery, before the writer metadata is read", {app("Sales")},
         {{"sqlinstance", hostUpper_}, {"dbnameprefix", "m_"}, {"renamedatabasefiles", "true"}}, toDst, nullptr,
         5240,
         "Not able to rename database files and also skip database recovery (leave the database in restoring mode). "
         "Please try again and either deselect the option to rename the database files, or select the option to "
         "recover the database."},
        {"a renamed file whose final path exists", {app("Sales")},
         {{"sqlinstance", hostUpper_}, {"dbnameprefix", "m_"}, {"renamedatabasefiles", "true"}, {"recover", "true"}},
         toDst, [this] { makeFile("C:\\Dst\\m_Sales_log.ldf", "x"); }, 5240,
         "Target file C:\\Dst\\m_Sales_log.ldf is already exists."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        // reset() does not touch the target folder: files and folders left by the case before
        // would set off the "already exists" and "not empty" checks in this one.
        std::filesystem::remove_all(platform::hostPath("C:\\Dst"));
        if (c.arrange)
            c.arrange();
        // Chosen by the case's name, so renaming that row changes what it tests. Without metadata
        // the row can only get its text if the recovery check runs before the metadata is read.
        const bool withMetadata = std::string(c.name).find("before the writer metadata") == std::string::npos;
        EXPECT_EQ(relocate(c.applications, c.options, c.locations, withMetadata), c.code);
        EXPECT_EQ(service_->getErrorMsg(), c.errorText);
    }
}

TEST_F(SqlMountRelocationTest, TargetFoldersAreMadeAndRenamingStagesFilesInTal)
{
    // The first round is without renaming: the folders are made at the targets themselves, and the
    // restore locations stay as the request gave them.
    ASSERT_EQ(relocate({app("Sales")}, {{"sqlinstance", hostUpper_}, {"dbnameprefix", "m_"}},
                       {{"C:\\Src\\", "C:\\Dst\\"}}),
              0)
        << service_->getErrorMsg();
    EXPECT_TRUE(isFolder("C:\\Dst"));
    EXPECT_TRUE(isFolder("C:\\Dst\\fs"));
    // Nothing was written back, because the locations need no change when files go straight to
    // their targets.
    EXPECT_EQ(owner_.stored, 0);

    // The second round starts from a new owner, so the store count begins at 0 again, and from a
    // removed C:\Dst, so the folders checked below are made by this call.
    reset();
    std::filesystem::remove_all(platform::hostPath("C:\\Dst"));
    ASSERT_EQ(relocate({app("Sales")},
                       {{"sqlinstance", hostUpper_},
                        {"dbnameprefix", "m_"},
                        {"renamedatabasefiles", "TRUE"},
                        {"recover", "true"}},
                       {{"C:\\Src\\", "C:\\Dst\\"}}),
              0)
        << service_->getErrorMsg();
    // The volume-mode targets go back to the restore service staged in "tal\"; the files wait there for their new
    // names, the FILESTREAM container never does.
    EXPECT_EQ(owner_.stored, 1);
    // Only the target side changes: the source key stays C:\Src\, so later steps still find the
    // files by the path they were backed up from.
    EXPECT_EQ(owner_.locations.getLocations(), (std::map<std::string, std::string>{{"C:\\Src\\", "C:\\Dst\\tal\\"}}));
    EXPECT_TRUE(isFolder("C:\\Dst\\tal"));
    EXPECT_TRUE(isFolder("C:\\Dst\\fs"));
    // The container is made at its final place only, since it is not renamed and nothing would
    // move it out of the staging folder.
    EXPECT_FALSE(isFolder("C:\\Dst\\tal\\fs"));
}

// The counterpart to the tests above: the same preparation without relocation must leave the
// drive's listing as it was.
TEST_F(SqlMountRelocationTest, WithoutRestoreLocationsNoFolderIsMade)
{
    const std::vector<std::string> before = driveC();
    EXPECT_EQ(prepare({app("Sales")}, {{"dbname", "Mounted"}, {"sqlinstance", hostUpper_}}), 0)
        << service_->getErrorMsg();
    EXPECT_EQ(driveC(), before);
}

// A clustered instance SQLVS\INST whose cluster resource depends on no disk.
class SqlMountClusteredTest : public SqlMountRelocationTest {
protected:
    void SetUp() override
    {
        // The default instance of the base stays on the host beside the clustered one, so the
        // tests pick theirs through options_.
        SqlMountRelocationTest::SetUp();
        auto clustered = served("INST", "SQL Server 2019 (15.0.2000.5)");
        clustered.networkName = "SQLVS";
        save(clustered);
        // Ties the instance to its network name and to this host, and names no disk, which the
        // tests below on target volumes build on.
        writeCluster({{"SQL Server (INST)", "INST", "SQLVS", 2, host_}});
        activeOn(host_);
    }
    // The cluster is held in a process-wide place, so it is cleared here; otherwise later tests
    // would find themselves on a clustered host.
    void TearDown() override
    {
        Cluster::setInstance(nullptr);
        SqlMountRelocationTest::TearDown();
    }
    // Replaces the cluster with one that has SQLVS\INST on the given node only. A test can call it
    // again to move the instance, as the new cluster takes the place of the one from SetUp.
    void activeOn(const std::string& node)
    {
        auto cluster = std::make_shared<cluster_testing::FixedCluster>("CLU", "CLU", "10.0.0.9", Cluster::NodeList{});
        Cluster::HostedApplication hosted;
        hosted.type = "SQLServer";
        hosted.name = "SQLVS\\INST";
        hosted.networkName = "SQLVS";
        Cluster::ApplicationNode entry;
        entry.name = node;
        entry.state = 1;
        hosted.nodes = {entry};
        cluster->addHostedApplication(hosted);
        Cluster::setInstance(cluster);
    }
    // The instance is named in full, with network name and instance name, and the new databases
    // get the prefix m_.
    const std::vector<std::pair<std::string, std::string>> options_ = {{"sqlinstance", "SQLVS\\INST"},
                                                                        {"dbnameprefix", "m_"}};
};

// The instance exists in the local inventory, but the cluster has it on another node, so the code
// is 5243, the same as for an instance on an unknown host.
TEST_F(SqlMountClusteredTest, AnInstanceActiveOnAnotherNodeIsNotFound)
{
    activeOn("OTHERNODE.example.com");
    core_testing::LogCapture log;
    EXPECT_EQ(relocate({app("Sales")}, options_, {{"C:\\Src\\", "C:\\Dst\\"}}), 5243);
    EXPECT_NE(service_->getErrorMsg().find("SQL Server instance INST is not running on node "), std::string::npos)
        << service_->getErrorMsg();
}

// The resource still depends on no disk, so the success can only come from skipping the dependency
// check for this volume; the log line confirms it.
TEST_F(SqlMountClusteredTest, ATargetOnAClusterSharedVolumePassesWithoutTheDependencyCheck)
{
    core_testing::LogCapture log;
    EXPECT_EQ(relocate({app("Sales")}, options_, {{"C:\\Src\\", "C:\\ClusterStorage\\Volume1\\Dst\\"}}), 0)
        << service_->getErrorMsg() << log.text();
    EXPECT_NE(log.text().find("is on CSV. Ignoring resource dependency check"), std::string::npos) << log.text();
    // Skipping the check does not skip the rest of the preparation: the target folder is made on
    // the shared volume.
    EXPECT_TRUE(isFolder("C:\\ClusterStorage\\Volume1\\Dst"));
}

TEST_F(SqlMountClusteredTest, ATargetOnADiskTheResourceDoesNotDependOnFails)
{
    core_testing::LogCapture log;
    EXPECT_EQ(relocate({app("Sales")}, options_, {{"C:\\Src\\", "C:\\Dst\\"}}), 5240);
    // rfind with position 0 tests whether the text starts this way; what stands in the brackets is
    // not compared.
    EXPECT_EQ(service_->getErrorMsg().rfind("Either the target disk resource for C:\\Dst(", 0), 0u)
        << service_->getErrorMsg();
    EXPECT_NE(service_->getErrorMsg().find("does not have a dependency on it."), std::string::npos);
    // The refusal also writes a diagnosis of the instance's dependent partitions to the log, with
    // the instance and the network name given separately.
    EXPECT_NE(log.text().find("DIAG - printSQLDependentPartitions - instanceName: INST, networkname: SQLVS"),
              std::string::npos)
        << log.text();
}

} // namespace
