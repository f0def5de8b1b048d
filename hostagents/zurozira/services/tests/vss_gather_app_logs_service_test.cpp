/*
 * Checks that a gathering run returns 0 and leaves exactly the files collected by that run in the
 * service's list. The first test drives the service with a fake SQL Server service and changes its
 * answer between two runs. The second uses the real one on a prepared host and follows the error
 * logs to their copies in the temporary folder.
 */
#include "hostagents/zurozira/services/vss_gather_app_logs_service.h"

#include "hostagents/platform/system_folders.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/services/testing/test_connector.h"
#include "hostagents/zurozira/sqlserver/testing/fake_sql_app_service.h"
#include "hostagents/zurozira/sqlserver/tests/sql_inventory_host.h"
#include "hostagents/zurozira/vss/testing/fake_vss_requestor.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using sqlserver_testing::FakeSqlAppService;
using vss_testing::FakeVssRequestor;

TEST(VssGatherAppLogsServiceTest, TheListHoldsWhatThisRunCollected)
{
    core_testing::LogCapture log;
    FakeVssRequestor::Record vss;
    FakeSqlAppService::Record sqlRecord;
    auto sql = std::make_unique<FakeSqlAppService>(sqlRecord);
    // The service takes ownership of the fake; this pointer steers it and is valid only while the
    // service lives.
    FakeSqlAppService* fake = sql.get();
    VssGatherAppLogsService service(nullptr, nullptr, std::make_unique<FakeVssRequestor>(vss), std::move(sql));

    fake->gatheredFiles = {"C:\\tmp\\ERRORLOG", "C:\\tmp\\ERRORLOG.1"};
    ExecutionResult result;
    EXPECT_EQ(service.gatherAppLogs_Impl(result), 0);
    EXPECT_EQ(service.getLogFiles(), fake->gatheredFiles);

    // Nothing collected (the SQL Server service failed): still 0, and the earlier list is gone.
    fake->gatheredFiles.clear();
    EXPECT_EQ(service.gatherAppLogs_Impl(result), 0);
    EXPECT_TRUE(service.getLogFiles().empty());
    EXPECT_EQ(sqlRecord.gatherCalls, 2);
    EXPECT_NE(log.text().find("Gathering application logs for gatherlog"), std::string::npos);
}

// With SQL Server's own service: the instances' error logs, copied into the agent's temporary folder.
class VssGatherSqlErrorLogsTest : public sqlserver_testing::SqlInventoryHost {
protected:
    FakeVssRequestor::Record vss_;
};

TEST_F(VssGatherSqlErrorLogsTest, ListsTheCopiedErrorLogs)
{
    auto named = served("SALESDB", "15.0.2000.5");
    named.errorLog = "C:\\Logs\\ERRORLOG";
    save(named);
    makeFile("C:\\Logs\\ERRORLOG", "current");
    makeFile("C:\\Logs\\ERRORLOG.1", "older");
    // A SQL Server service is passed in, so the constructor does not make one over the fake
    // requestor.
    VssGatherAppLogsService service(nullptr, nullptr, std::make_unique<FakeVssRequestor>(vss_),
                                    createSQLAppService(nullptr, nullptr));
    ExecutionResult result;
    EXPECT_EQ(service.gatherAppLogs_Impl(result), 0);
    std::wstring temp;
    ASSERT_TRUE(platform::getTempPathW(temp));
    const std::string folder = platform::toUtf8(temp);
    // A copy is named after its instance, an underscore and the original file name, so ERRORLOG.1
    // of SALESDB becomes SALESDB_ERRORLOG.1. The folder text must already end in a separator for
    // these names to match.
    EXPECT_EQ(service.getLogFiles(),
              (std::vector<std::string>{folder + "SALESDB_ERRORLOG", folder + "SALESDB_ERRORLOG.1"}));
    // The content tells the two copies apart: a mix-up would give "current" here.
    std::ifstream older(platform::hostPath(folder + "SALESDB_ERRORLOG.1"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(older), {}), "older");
}

} // namespace
