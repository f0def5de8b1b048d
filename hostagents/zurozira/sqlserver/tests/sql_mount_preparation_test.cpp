#include "hostagents/zurozira/sqlserver/sql_mount_preparation.h"

#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/model/records/name_value_collection.h"
#include "hostagents/zurozira/model/vss_application.h"
#include "hostagents/zurozira/sqlserver/sql_app_service.h"
#include "hostagents/zurozira/sqlserver/tests/sql_inventory_host.h"
#include "hostagents/zurozira/vss/vss_requestor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

namespace {

using sqlserver_testing::SqlInventoryHost;

TEST(SqlSourceVersionTest, OnlyMajorAndMinorOfTheBracketedVersionsCount)
{
    struct Case {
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
    int32_t getWriterNames(std::vector<std::string>& names) override
    {
        if (fails)
            return -1;
        names.insert(names.end(), writers.begin(), writers.end());
        return 0;
    }
    int discoverApplications(ApplicationList&, int, bool, bool) override { return -1; }
    int initializeComponentsForBackup(const ApplicationList&, const GUID&, bool, int) override { return -1; }

    std::vector<std::string> writers{"System Writer", "SqlServerWriter"};
    bool fails = false;
};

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
        owner_ = TestOwner();
        auto made = served("MSSQLSERVER", "SQL Server 2016 (13.0.1601.5)");
        made.databases.push_back(database("Existing"));
        auto stale = database("Stale");
        stale.files = {{"Stale", "C:\\Gone\\Stale.mdf"}};
        made.databases.push_back(stale);
        save(made);
        makeFile("C:\\Data\\Existing.mdf", "x");
        makeFile("C:\\Data\\Existing_log.ldf", "x");
        setWriterState("Running");
        hostUpper_ = host_;
        std::transform(hostUpper_.begin(), hostUpper_.end(), hostUpper_.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    }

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

TEST_F(SqlMountPreparationTest, EachCheckWithItsCodeAndText)
{
    using Options = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* name;
        AppService::ApplicationList applications;
        Options options;
        std::function<void()> arrange;
        int code;
        std::string errorText; // the whole error text
        std::string logLine;   // a line the log holds
    };
    const std::string self = hostUpper_;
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
        const bool replace = std::any_of(c.options.begin(), c.options.end(),
                                         [](const auto& option) { return option.first == "replace"; });
        core_testing::LogCapture log;
        EXPECT_EQ(prepare(c.applications, c.options, replace), c.code);
        if (c.code != 5240 || !c.errorText.empty()) {
            EXPECT_EQ(service_->getErrorMsg(), c.errorText);
        }
        if (!c.logLine.empty()) {
            EXPECT_NE(log.text().find(c.logLine), std::string::npos) << log.text();
        }
    }
}

TEST_F(SqlMountPreparationTest, AStoppedWriterServiceIsNamedWithItsState)
{
    setWriterState("Stopped");
    EXPECT_EQ(prepare({app("Sales")}, {{"dbname", "Mounted"}, {"sqlinstance", hostUpper_}}), 5240);
    EXPECT_NE(service_->getErrorMsg().find(" is in Stopped state. Please make sure the service is running"),
              std::string::npos)
        << service_->getErrorMsg();
}

TEST_F(SqlMountPreparationTest, AStaleDatabaseIsDetachedAndNothingElseIsTouched)
{
    core_testing::LogCapture log;
    EXPECT_EQ(prepare({app("Sales")}, {{"dbname", "Stale"}, {"sqlinstance", hostUpper_}, {"overwritedatabase", "stale"}}),
              0)
        << service_->getErrorMsg();
    EXPECT_NE(log.text().find("found stale file C:\\Gone\\Stale.mdf for database name Stale"), std::string::npos);
    EXPECT_EQ(databaseNames("MSSQLSERVER"), std::vector<std::string>{"Existing:ONLINE"});
}

TEST_F(SqlMountPreparationTest, AHostileTargetNameStaysOneDatabaseName)
{
    // The name reaches SQL Server only quoted: it names no database, so nothing is detached or dropped.
    const std::string hostile = "Stale]; DROP DATABASE [Existing]; --";
    EXPECT_EQ(prepare({app("Sales")}, {{"dbname", hostile}, {"sqlinstance", hostUpper_}, {"overwritedatabase", "stale"}}),
              0)
        << service_->getErrorMsg();
    EXPECT_EQ(databaseNames("MSSQLSERVER"), (std::vector<std::string>{"Existing:ONLINE", "Stale:ONLINE"}));
}

} // namespace
