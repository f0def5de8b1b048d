// The Oracle connector: what it serves and the services it makes.
#include "hostagents/zurozira/oracle/oracle_service_provider.h"

#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/oracle/oracle_backup_service.h"
#include "hostagents/zurozira/oracle/oracle_discovery_service.h"
#include "hostagents/zurozira/oracle/oracle_restore_service.h"
#include "hostagents/zurozira/session/session_context.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

TEST(OracleServiceProviderTest, ServesOracleForDiscoveryBackupRestoreAndPreflight)
{
    OracleServiceProvider oracle;
    EXPECT_EQ(oracle.getName(), "OracleConnector");
    EXPECT_EQ(oracle.getDescription(), "Talvoro Oracle Application Connector");
    EXPECT_TRUE(oracle.supportsApplication("Oracle"));
    // The name has to match exactly; another case, a trailing blank or an empty name is refused.
    for (const char* name : {"oracle", "ORACLE", "Oracle ", ""})
        EXPECT_FALSE(oracle.supportsApplication(name)) << name;
    for (unsigned type : {0u, 1u, 2u, 6u})
        EXPECT_TRUE(oracle.supportsServiceType(type)) << type;
    // Covers the gap between the served numbers, the one just above them and the largest value an
    // unsigned can hold.
    for (unsigned type : {3u, 4u, 5u, 7u, 0xFFFFFFFFu})
        EXPECT_FALSE(oracle.supportsServiceType(type)) << type;
}

TEST(OracleServiceProviderTest, MakesItsServices)
{
    // Collects the log of the calls below and also lends its address to the last check.
    core_testing::LogCapture log;
    OracleServiceProvider oracle;
    SessionContext session;
    DiscoveryService* discovery = nullptr;
    ASSERT_EQ(oracle.createDiscoveryService(&discovery, &session), 0);
    // The caller owns the service it receives. It is taken over at once, so a failing assertion
    // further down does not leak it.
    std::unique_ptr<DiscoveryService> owned(discovery);
    // The output has the base type, so the cast is what proves that the Oracle class was made.
    ASSERT_NE(dynamic_cast<OracleDiscoveryService*>(discovery), nullptr);
    EXPECT_EQ(discovery->getProvider(), &oracle);
    EXPECT_EQ(discovery->getSession(), &session);
    // Without a place to put the service the call fails with -1 and does not write through the
    // null pointer.
    EXPECT_EQ(oracle.createDiscoveryService(nullptr, &session), -1);

    BackupService* backup = nullptr;
    ASSERT_EQ(oracle.createBackupService(&backup, &session), 0);
    std::unique_ptr<BackupService> ownedBackup(backup);
    ASSERT_NE(dynamic_cast<OracleBackupService*>(backup), nullptr);
    EXPECT_EQ(backup->getProvider(), &oracle);
    EXPECT_EQ(backup->getSession(), &session);
    EXPECT_EQ(oracle.createBackupService(nullptr, &session), -1);

    RestoreService* restore = nullptr;
    ASSERT_EQ(oracle.createRestoreService(&restore, &session), 0);
    std::unique_ptr<RestoreService> ownedRestore(restore);
    ASSERT_NE(dynamic_cast<OracleRestoreService*>(restore), nullptr);
    EXPECT_EQ(restore->getProvider(), &oracle);
    EXPECT_EQ(oracle.createRestoreService(nullptr, &session), -1);

    // Any address that is not null will do, as it is compared and not followed. The unsupported
    // service gives 22, not -1, and must leave the caller's pointer as it was.
    auto* untouched = reinterpret_cast<TruncateAppLogsService*>(&log);
    EXPECT_EQ(oracle.createTruncateAppLogsService(&untouched, &session), 22);
    EXPECT_EQ(untouched, reinterpret_cast<TruncateAppLogsService*>(&log));
}

} // namespace
