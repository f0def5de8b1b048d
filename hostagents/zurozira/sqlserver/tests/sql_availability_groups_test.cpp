// Availability-group membership around a restore: decided from the discovery's SqlAGDetails.xml, changed only
// through the group script, whose command line the fake powershell records.
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/model/host.h"
#include "hostagents/zurozira/model/vss_application.h"
#include "hostagents/zurozira/sqlserver/sql_app_service.h"
#include "hostagents/zurozira/sqlserver/tests/sql_script_host.h"

#include <gtest/gtest.h>

namespace {

// Orders stands in a second Databases list behind an element of another kind with the same name,
// so a reader that stops at the first list misses it. HrAG has no Replicas element at all.
constexpr const char* kDetails =
    "<AvailabilityGroups>"
    "<AvailabilityGroup name=\"SalesAG\" instanceName=\"SRV1\\INST\">"
    "<Replicas><Replica name=\"SRV2\"/></Replicas>"
    "<Databases><Database name=\"Sales\"/></Databases>"
    "<Databases><Other name=\"Orders\"/><Database name=\"Orders\"/></Databases>"
    "</AvailabilityGroup>"
    "<AvailabilityGroup name=\"HrAG\" instanceName=\"SRV3\">"
    "<Databases><Database name=\"Hr\"/></Databases>"
    "</AvailabilityGroup>"
    "</AvailabilityGroups>";

// Builds an application whose fifth constructor argument, the path, carries the availability
// group's name. That is the value the service compares with the groups in the details file.
std::shared_ptr<Application> sqlApp(const std::string& name, const std::string& group,
                                      const std::string& type = "SqlServerWriter")
{
    return std::make_shared<VssApplication>(name, name, type, "SQLServer", group, "\\SRV1\\INST\\" + name);
}

// Each test starts with valid group details in place and overwrites them where it needs others.
// The recorded command lines show whether the script ran and with what.
class SqlAvailabilityGroupsTest : public sqlserver_testing::SqlScriptHost {
protected:
    void SetUp() override
    {
        SqlScriptHost::SetUp();
        write(tmpData() / "SqlAGDetails.xml", kDetails);
        // The expected -server argument is this machine's own name, so it is read from Host rather
        // than written as a constant.
        Host host;
        host.initialize();
        hostName_ = host.getHostName();
    }
    // Gives the complete argument list of one script run. Comparing whole lists shows that a name
    // with special characters stayed within its own argument, and that no argument was added or
    // moved.
    std::vector<std::string> expected(const std::string& instance, const std::string& group, const std::string& db,
                                      const std::string& op)
    {
        const std::string install = "C:\\Program Files\\Talvoro";
        return {"-ExecutionPolicy", "Bypass", "-File", install + "\\tal_scripts\\AddOrRemoveDbToAvailabilityGroup.ps1",
                "-server", hostName_, "-inst", instance, "-ag", group, "-app", db, "-op", op, "-logFile",
                install + "\\tmpdata\\AddOrRemoveDbToAvailabilityGroup.log"};
    }
    // Searches all text captured so far in the test, so a match can come from any earlier call.
    bool logged(const std::string& text) { return capture_.text().find(text) != std::string::npos; }

    core_testing::LogCapture capture_;
    SQLAppService service_{nullptr, nullptr};
    std::string hostName_;
};

TEST_F(SqlAvailabilityGroupsTest, WithoutSqlDatabasesNothingRuns)
{
    // The details are cut off on purpose. Results of 0 and the missing log line below show that
    // they are not needed when no application is a SQL Server database.
    write(tmpData() / "SqlAGDetails.xml", "<AvailabilityGroups><broken");
    EXPECT_EQ(service_.prepareApplicationsForRestore({}), 0);
    EXPECT_EQ(service_.prepareApplicationsForRestore({sqlApp("Sales", "SalesAG", "FileSystem")}), 0);
    EXPECT_EQ(service_.processApplicationsPostRestore({sqlApp("Sales", "SalesAG", "Exchange")}, "", "recover#yes",
                                                      {}),
              0);
    EXPECT_TRUE(calls().empty());
    EXPECT_FALSE(logged("is not a member of AG")); // the details file was never consulted
}

TEST_F(SqlAvailabilityGroupsTest, MembersAreRemovedUnderTheFilesSpelling)
{
    // Names match without case; the script gets the file's spelling. Orders lies in the group's second list; Lost
    // is not listed and keeps its own name; Hr is in a group the application does not name.
    EXPECT_EQ(service_.prepareApplicationsForRestore({sqlApp("sales", "salesag"), sqlApp("\\L\\ORDERS", "SalesAG"),
                                                      sqlApp("Lost", "SALESAG"), sqlApp("Hr", "SalesAG2"),
                                                      sqlApp("Hr", "")}),
              0);
    const std::vector<std::vector<std::string>> want = {
        expected("SRV1\\INST", "SalesAG", "Sales", "Remove"),
        expected("SRV1\\INST", "SalesAG", "Orders", "Remove"),
        expected("SRV1\\INST", "SalesAG", "Lost", "Remove"),
    };
    // Three runs for five applications, in the order in which they were passed; the two Hr entries
    // are skipped without making the result an error.
    EXPECT_EQ(calls(), want);
    EXPECT_TRUE(logged("Database removed to availability group"));
    EXPECT_TRUE(logged("SQLAppService::isAvaiabilityGroupDatabase - app Hr is not a member of AG"));
}

TEST_F(SqlAvailabilityGroupsTest, DetailsThatNameNoGroupMakeNoMember)
{
    // An empty file, a different root element and a document that breaks off inside the group's
    // tag. The last two do contain the name SalesAG, yet none of them makes Sales a member, and
    // the result stays 0.
    for (const char* text : {"", "<AvailabilityGroupList><AvailabilityGroup name=\"SalesAG\"/></AvailabilityGroupList>",
                             "<AvailabilityGroups><AvailabilityGroup name=\"SalesAG\""}) {
        SCOPED_TRACE(text);
        write(tmpData() / "SqlAGDetails.xml", text);
        EXPECT_EQ(service_.prepareApplicationsForRestore({sqlApp("Sales", "SalesAG")}), 0);
    }
    EXPECT_TRUE(calls().empty());
}

TEST_F(SqlAvailabilityGroupsTest, AFailedScriptStopsTheWalkWithOne)
{
    // The script prints an error and exits with 1. Orders is also a member and would be next in
    // line, so its absence from the calls shows that the walk ended.
    scriptPrints("Remove-SqlAvailabilityDatabase : not joined", 1);
    EXPECT_EQ(service_.prepareApplicationsForRestore({sqlApp("Sales", "SalesAG"), sqlApp("Orders", "SalesAG")}), 1);
    EXPECT_EQ(calls(), (std::vector<std::vector<std::string>>{expected("SRV1\\INST", "SalesAG", "Sales", "Remove")}));
    EXPECT_TRUE(logged("Failed to remove the database to availability group"));
}

TEST_F(SqlAvailabilityGroupsTest, ANameHoldingAQuoteIsRefused)
{
    // The name is listed in the file exactly as the application has it, so it passes the
    // membership check and the refusal must come from the name itself.
    write(tmpData() / "SqlAGDetails.xml", "<AvailabilityGroups><AvailabilityGroup name='SalesAG' instanceName='SRV1'>"
                                          "<Databases><Database name='Sa\" -op \"Add'/></Databases>"
                                          "</AvailabilityGroup></AvailabilityGroups>");
    EXPECT_EQ(service_.prepareApplicationsForRestore({sqlApp("Sa\" -op \"Add", "SalesAG")}), 1);
    // A trailing backslash is refused too: on a Windows command line it would escape the closing
    // quote of the argument, and the next arguments would run into the name.
    EXPECT_EQ(service_.prepareApplicationsForRestore({sqlApp("Sales\\", "SalesAG")}), 1);
    EXPECT_TRUE(calls().empty());
    EXPECT_NE(service_.getErrorMsg().find("cannot be handed to the availability group script"), std::string::npos);
}

TEST_F(SqlAvailabilityGroupsTest, RecoveryWithoutATimeAddsBack)
{
    // Options are name#value pairs separated by bars. The value of recover is compared without
    // case, and an empty value counts as no. A recoverytime entry prevents the adding wherever it
    // stands, even with the value 0.
    const struct {
        const char* options;
        bool added;
    } cases[] = {
        {"recover#yes", true},
        {"a#b|recover#YES", true},
        {"recover#no", false},
        {"recover#", false},
        {"", false},
        {"recover#yes|recoverytime#2026-12-15 10:00:00", false},
        {"recoverytime#0|recover#yes", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        // The record of calls grows across runs, so it is removed to let each row see only its
        // own.
        std::remove((root_.path() / "calls.txt").c_str());
        // The second argument is "yes" in every row, including those that add nothing, so it is
        // the option string that decides.
        EXPECT_EQ(service_.processApplicationsPostRestore({sqlApp("Sales", "SalesAG")}, "yes", c.options, {}), 0);
        const std::vector<std::vector<std::string>> want =
            c.added ? std::vector<std::vector<std::string>>{expected("SRV1\\INST", "SalesAG", "Sales", "Add")}
                    : std::vector<std::vector<std::string>>{};
        EXPECT_EQ(calls(), want);
    }
    EXPECT_TRUE(logged("Database added to availability group"));
    // The script now exits with 3, yet both calls below answer 1: the exit code is not passed on
    // to the caller.
    scriptPrints("", 3);
    EXPECT_EQ(service_.processApplicationsPostRestore({sqlApp("Sales", "SalesAG")}, "", "recover#yes", {}), 1);
    EXPECT_EQ(service_.addOrRemoveAvailabilityGroupDatabase({sqlApp("Sales", "SalesAG")}, true), 1);
}

} // namespace
