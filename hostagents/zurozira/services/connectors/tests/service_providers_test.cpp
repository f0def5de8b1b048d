/*
 * Checks the connector providers directly: which service type numbers each one accepts, what a
 * create call returns and stores when there is nothing to make, and what the RCT connector hands
 * back when it does make a service. Create calls return an int status and deliver the object
 * through an out pointer, so the tests look at both. A service that was made belongs to the
 * caller, and the tests hold it in a unique_ptr.
 */
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/services/connectors/vss_service_provider.h"
#include "hostagents/zurozira/session/session_context.h"
#include "hostagents/zurozira/virtualization/rct_backup_service.h"
#include "hostagents/zurozira/virtualization/rct_service_provider.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

TEST(ServiceProvidersTest, SupportedServiceTypes)
{
    VssServiceProvider vss;
    RctServiceProvider rct;
    // Indexed by type number: 0 to 4 and 7 are accepted, 5 and 6 are not. A new type number needs
    // an entry here and a higher loop bound.
    const bool vssTypes[] = {true, true, true, true, false, false, false, true};
    for (unsigned type = 0; type < 8; ++type) {
        EXPECT_EQ(vss.supportsServiceType(type), vssTypes[type]) << type;
        EXPECT_EQ(rct.supportsServiceType(type), type == 1) << type;
    }
    EXPECT_FALSE(vss.supportsServiceType(0xFFFFFFFFu)); // compared as unsigned: no negative type slips through
    EXPECT_FALSE(vss.supportsApplication("SQLServer"));
    EXPECT_EQ(vss.getName(), "VssConnector");
    EXPECT_EQ(rct.getDescription(), "Talvoro RCT Application Connector");
    EXPECT_EQ(vss.getFirstAttribute(), 1);
    EXPECT_EQ(vss.getSecondAttribute(), 0);
    EXPECT_STREQ(serviceTypeText(kServiceTypeGatherAppLogs), "GATHER_APPLOGS");
    EXPECT_STREQ(serviceTypeText(8), "");
}

TEST(ServiceProvidersTest, ServicesNotBuiltAreRefusedNeverFaked)
{
    core_testing::LogCapture log;
    VssServiceProvider vss;
    RctServiceProvider rct;
    DiscoveryService* discovery = nullptr;
    TruncateAppLogsService* truncate = nullptr;
    // Starts as a non-null dummy address that is never dereferenced, so the null check below
    // proves that the call itself cleared the pointer. Starting from nullptr would pass even if
    // the call left it alone.
    HypervisorMountService* mount = reinterpret_cast<HypervisorMountService*>(&log);

    // The RCT connector truncates no logs, and has no discovery.
    EXPECT_EQ(rct.createTruncateAppLogsService(&truncate, nullptr), 22);
    EXPECT_EQ(rct.createDiscoveryService(&discovery, nullptr), -1);
    // A null out pointer.
    EXPECT_EQ(vss.createBackupService(nullptr, nullptr), -1);
    EXPECT_EQ(vss.createGatherAppLogsService(nullptr, nullptr), -1);
    EXPECT_EQ(rct.createBackupService(nullptr, nullptr), -1);
    // A kind the connector has none of: nothing, and no error.
    EXPECT_EQ(vss.createHypervisorMountService(&mount, nullptr), 0);
    EXPECT_EQ(mount, nullptr);
}

// The RCT connector makes one change-tracking backup service per job, for the job's session.
TEST(ServiceProvidersTest, TheRctConnectorMakesItsBackupService)
{
    RctServiceProvider rct;
    SessionContext session;
    BackupService* backup = nullptr;
    // ASSERT and not EXPECT, because the lines below dereference backup, which is still null if
    // nothing was made.
    ASSERT_EQ(rct.createBackupService(&backup, &session), 0);
    std::unique_ptr<BackupService> owned(backup);
    ASSERT_NE(dynamic_cast<RctBackupService*>(backup), nullptr);
    EXPECT_EQ(backup->getProvider(), &rct);
    EXPECT_EQ(backup->getSession(), &session);
    EXPECT_EQ(backup->getServiceType(), "BACKUP");
    BackupService* second = nullptr;
    ASSERT_EQ(rct.createBackupService(&second, &session), 0);
    std::unique_ptr<BackupService> secondOwned(second);
    // The first service is still alive in owned, so a different address proves a second object and
    // not a reused allocation.
    EXPECT_NE(second, backup);
}

} // namespace
