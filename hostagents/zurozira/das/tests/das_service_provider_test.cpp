/*
 * Checks what the provider says it supports and what its create methods hand out. Each create
 * method fills a pointer that the caller then owns, and the tests wrap it in a unique_ptr at once
 * so that a later failing assertion does not leak it. The concrete class behind the base pointer
 * is found with dynamic_cast, and the link back to the provider is compared by address.
 */
#include "hostagents/zurozira/das/das_service_provider.h"

#include "hostagents/zurozira/das/win_cifs_backup_service.h"
#include "hostagents/zurozira/das/win_cifs_discovery_service.h"
#include "hostagents/zurozira/das/win_cifs_restore_service.h"
#include "hostagents/zurozira/session/session_context.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

TEST(DasServiceProviderTest, NameTypesAndApplications)
{
    DasServiceProvider provider;
    EXPECT_EQ(provider.getName(), "DasConnector");
    EXPECT_EQ(provider.getDescription(), "Talvoro FileSystem Application Connector");
    // Types 0 to 2 are served and the other listed values are not; -1 becomes the largest unsigned
    // value in the call below and must be refused like the rest.
    const struct {
        int type;
        bool served;
    } types[] = {{0, true}, {1, true}, {2, true}, {3, false}, {4, false}, {7, false}, {8, false}, {-1, false}};
    for (const auto& t : types)
        EXPECT_EQ(provider.supportsServiceType(static_cast<unsigned>(t.type)), t.served) << t.type;
    // The match is exact: other case and a trailing blank are refused. "CIFS" is refused as well,
    // although it is the type of the items the backup service takes.
    for (const char* name : {"CIFS", "filesystem", "FILESYSTEM", "FileSystem ", "", "NFS"})
        EXPECT_FALSE(provider.supportsApplication(name)) << name;
    EXPECT_TRUE(provider.supportsApplication("FileSystem"));
}

TEST(DasServiceProviderTest, EachCreateMakesANewServiceOfTheShareKind)
{
    DasServiceProvider provider;
    SessionContext session;
    // With nowhere to put the service, each create method answers -1.
    EXPECT_EQ(provider.createDiscoveryService(nullptr, &session), -1);
    EXPECT_EQ(provider.createBackupService(nullptr, &session), -1);
    EXPECT_EQ(provider.createRestoreService(nullptr, &session), -1);

    DiscoveryService* discovery = nullptr;
    ASSERT_EQ(provider.createDiscoveryService(&discovery, &session), 0);
    std::unique_ptr<DiscoveryService> ownedDiscovery(discovery);
    EXPECT_NE(dynamic_cast<WinCifsDiscoveryService*>(discovery), nullptr);
    EXPECT_EQ(discovery->getProvider(), &provider);

    BackupService* backup = nullptr;
    ASSERT_EQ(provider.createBackupService(&backup, &session), 0);
    std::unique_ptr<BackupService> ownedBackup(backup);
    EXPECT_NE(dynamic_cast<WinCifsBackupService*>(backup), nullptr);
    EXPECT_EQ(backup->getProvider(), &provider);
    EXPECT_EQ(backup->getSession(), &session);

    RestoreService* restore = nullptr;
    ASSERT_EQ(provider.createRestoreService(&restore, &session), 0);
    std::unique_ptr<RestoreService> ownedRestore(restore);
    EXPECT_NE(dynamic_cast<WinCifsRestoreService*>(restore), nullptr);
    EXPECT_EQ(restore->getProvider(), &provider);

    // A second create is a new object for another job.
    BackupService* another = nullptr;
    ASSERT_EQ(provider.createBackupService(&another, &session), 0);
    std::unique_ptr<BackupService> ownedAnother(another);
    // The first service is still alive here, so two different objects cannot share an address.
    EXPECT_NE(another, backup);

    TruncateAppLogsService* truncate = nullptr;
    // Truncating logs is not offered: the answer is 22 with or without an output pointer, and the
    // pointer is left alone.
    EXPECT_EQ(provider.createTruncateAppLogsService(&truncate, &session), 22);
    EXPECT_EQ(truncate, nullptr);
    EXPECT_EQ(provider.createTruncateAppLogsService(nullptr, &session), 22);
}

} // namespace
