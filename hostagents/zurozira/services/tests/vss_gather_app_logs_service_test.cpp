#include "hostagents/zurozira/services/vss_gather_app_logs_service.h"

#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/services/testing/test_connector.h"
#include "hostagents/zurozira/sqlserver/testing/fake_sql_app_service.h"
#include "hostagents/zurozira/vss/testing/fake_vss_requestor.h"

#include <gtest/gtest.h>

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

} // namespace
