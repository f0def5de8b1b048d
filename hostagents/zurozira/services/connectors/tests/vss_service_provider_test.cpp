/*
 * Makes each kind of service through one VssServiceProvider and checks its concrete class or its
 * behaviour. The truncation and log gathering services are also run: started, given one request
 * through their entry operation, awaited through the future, then stopped. Their outcome is read
 * from the ExecutionResult, from the service and from the captured log.
 */
#include "hostagents/zurozira/services/connectors/vss_service_provider.h"

#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"
#include "hostagents/zurozira/services/gather_app_logs_service.h"
#include "hostagents/zurozira/services/testing/test_connector.h"
#include "hostagents/zurozira/services/truncate_app_logs_service.h"
#include "hostagents/zurozira/vss/applications/vss_discovery_service.h"
#include "hostagents/zurozira/vss/backup/vss_backup_service.h"
#include "hostagents/zurozira/vss/restore/service/vss_restore_service.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// The services the VSS connector makes for the agent, each on a host of its own.
class VssServiceProviderTest : public ::testing::Test {
protected:
    // A substring search in the captured text: it shows that a message was logged, not how often
    // or by which service.
    bool logged(const std::string& text) { return log_.text().find(text) != std::string::npos; }

    // Members are built in this order and destroyed in reverse, so the root and the log capture
    // exist before the provider and outlive it. A service made in a test is local to the test body
    // and is gone before any of them.
    core_testing::TempPlatformRoot root_{"vssprovider"};
    core_testing::LogCapture log_;
    VssServiceProvider provider_;
};

TEST_F(VssServiceProviderTest, TheDiscoveryServiceIsTheVssDiscovery)
{
    DiscoveryService* service = nullptr;
    ASSERT_EQ(provider_.createDiscoveryService(&service, nullptr), 0);
    // The create method hands over a bare new object and keeps no pointer to it, so the caller has
    // to delete it.
    std::unique_ptr<DiscoveryService> owned(service);
    // The out pointer has the base type, so only the dynamic_cast shows which class was made; it
    // gives null for an unrelated one.
    EXPECT_NE(dynamic_cast<VssDiscoveryService*>(service), nullptr);
    EXPECT_EQ(service->getProvider(), &provider_);
    EXPECT_EQ(provider_.createDiscoveryService(nullptr, nullptr), -1);
}

TEST_F(VssServiceProviderTest, TheBackupServiceIsTheVssBackupService)
{
    BackupService* service = nullptr;
    ASSERT_EQ(provider_.createBackupService(&service, nullptr), 0);
    std::unique_ptr<BackupService> owned(service);
    EXPECT_NE(dynamic_cast<VssBackupService*>(service), nullptr);
    EXPECT_EQ(service->getProvider(), &provider_);
    EXPECT_EQ(provider_.createBackupService(nullptr, nullptr), -1);
}

TEST_F(VssServiceProviderTest, TheRestoreServiceIsTheVssRestoreService)
{
    RestoreService* service = nullptr;
    ASSERT_EQ(provider_.createRestoreService(&service, nullptr), 0);
    std::unique_ptr<RestoreService> owned(service);
    EXPECT_NE(dynamic_cast<VssRestoreService*>(service), nullptr);
    EXPECT_EQ(service->getProvider(), &provider_);
    EXPECT_TRUE(service->tracksLogReplay());
    EXPECT_EQ(provider_.createRestoreService(nullptr, nullptr), -1);
}

TEST_F(VssServiceProviderTest, TheAgentsOwnTruncationReportsThatVssIsNotAvailable)
{
    TruncateAppLogsService* service = nullptr;
    ASSERT_EQ(provider_.createTruncateAppLogsService(&service, nullptr), 0);
    std::unique_ptr<TruncateAppLogsService> owned(service);
    // The request runs on the service thread, so the service is started before anything is queued
    // and stopped at the end, while owned still holds it.
    ASSERT_TRUE(services_testing::startService(*service));

    ACE_Future<ExecutionContext> started;
    // A 0 here means only that the request was queued. The outcome of the truncation comes through
    // the future, and on this host it is a failure with code 5000.
    ASSERT_EQ(service->truncateAppLogs(started), 0);
    ExecutionResult result = services_testing::finishedResult(started);
    EXPECT_TRUE(result.isFailed());
    EXPECT_EQ(result.getErrorCode(), 5000);
    EXPECT_EQ(service->isLogTruncated(), 0);
    EXPECT_TRUE(logged("the Volume Shadow Copy Service is not available on this host"));

    EXPECT_TRUE(services_testing::stopService(*service));
}

TEST_F(VssServiceProviderTest, TheAgentsOwnLogGatheringOnAHostWithoutSqlServerGathersNothingAndSucceeds)
{
    GatherAppLogsService* service = nullptr;
    ASSERT_EQ(provider_.createGatherAppLogsService(&service, nullptr), 0);
    std::unique_ptr<GatherAppLogsService> owned(service);
    ASSERT_TRUE(services_testing::startService(*service));

    ACE_Future<ExecutionContext> started;
    ASSERT_EQ(service->gatherAppLogs(started), 0);
    ExecutionResult result = services_testing::finishedResult(started);
    EXPECT_TRUE(result.isSuccess());
    // Having nothing to gather counts as success, unlike the truncation above, which fails. The
    // list is read only after the result has arrived, because the base class keeps it without a
    // lock.
    EXPECT_TRUE(service->getLogFiles().empty());
    EXPECT_TRUE(logged("Gathering application logs for gatherlog"));

    EXPECT_TRUE(services_testing::stopService(*service));
}

} // namespace
