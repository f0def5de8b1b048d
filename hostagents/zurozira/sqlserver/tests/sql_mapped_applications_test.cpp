// The SQL Server side of a mapped image's mount, until it is built: nothing to do without databases, a clear
// refusal with them (the unmount is built: sql_unmount_test.cpp).
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/model/records/name_value_collection.h"
#include "hostagents/zurozira/model/vss_application.h"
#include "hostagents/zurozira/sqlserver/sql_app_service.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using Operation = std::function<int(SQLAppService&, const AppService::ApplicationList&)>;

TEST(SqlMappedApplicationsTest, DatabasesAreRefusedAndOtherApplicationsPassed)
{
    core_testing::LogCapture capture;
    const NameValueCollection options;
    // Both operations are wrapped to one calling shape, so the same three steps run against each;
    // a further operation is one more row, whose name must be the method's own name because the
    // log check below uses it.
    const struct {
        const char* name;
        Operation run;
    } operations[] = {
        {"mountMappedApplications",
         [&](SQLAppService& s, const AppService::ApplicationList& apps) {
             AppService::MountedApplicationMap mounted;
             int code = s.mountMappedApplications(apps, {}, {}, options, mounted, false, true);
             EXPECT_TRUE(mounted.empty());
             return code;
         }},
        {"renameSqlDatabaseFiles",
         [&](SQLAppService& s, const AppService::ApplicationList& apps) {
             AppService::MountedApplicationMap mounted;
             return s.renameSqlDatabaseFiles(apps, {}, {}, options, mounted, false, true, "job");
         }},
    };
    auto fileSystem = std::make_shared<VssApplication>("E:\\", "", "FileSystem", "FileSystem", "", "");
    auto database = std::make_shared<VssApplication>("Sales", "", "sqlserverwriter", "SQLServer", "", "");
    for (const auto& operation : operations) {
        SCOPED_TRACE(operation.name);
        // A new service for each operation: the error text must still be empty after the first two
        // calls, and one left by the previous operation's refusal would break that.
        std::unique_ptr<SQLAppService> service = createSQLAppService(nullptr, nullptr);
        EXPECT_EQ(operation.run(*service, {}), 0);
        EXPECT_EQ(operation.run(*service, {fileSystem}), 0);
        EXPECT_EQ(service->getErrorMsg(), "");
        // One database is enough for the refusal, even beside a file system that passes alone.
        // This call comes last because it sets the error text.
        EXPECT_EQ(operation.run(*service, {fileSystem, database}), 1);
        EXPECT_EQ(service->getErrorMsg(), "SQL Server is not available in this build");
        // The capture spans both operations, so only the method name in the line shows which of
        // them logged it.
        EXPECT_NE(capture.text().find(std::string("SQLAppService::") + operation.name +
                                      " - SQL Server is not available in this build"),
                  std::string::npos);
    }
}

} // namespace
