/*
 * Checks the storage management provider on its own, without starting a service. It covers which
 * application names and service types the provider claims, how it answers requests for service
 * families it does not offer, and what state a newly made service is in. The factories report
 * through both a return code and an out pointer, so the tests look at the two together.
 */
#include "hostagents/zurozira/storagemgmt/storage_mgmt_service_provider.h"

#include "hostagents/zurozira/services/storage_mgmt_service.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

TEST(StorageMgmtServiceProviderTest, ItNamesItselfAndServesStorageManagementOnly)
{
    StorageMgmtServiceProvider provider;
    EXPECT_EQ(provider.getName(), "StorageMgmtConnector");
    EXPECT_EQ(provider.getDescription(), "Talvoro StorageMgmt Connector");

    // The name has to match exactly: a different case or a trailing space is enough to be refused.
    const struct {
        const char* application;
        bool supported;
    } applications[] = {
        {"StorageMgmt", true}, {"storagemgmt", false}, {"STORAGEMGMT", false}, {"StorageMgmt ", false}, {"", false}};
    for (const auto& a : applications)
        EXPECT_EQ(provider.supportsApplication(a.application), a.supported) << '"' << a.application << '"';

    // The type is compared as a whole number and not as a set of bits, which is why the value with
    // all bits set must be refused too.
    for (unsigned type = 0; type < 8; ++type)
        EXPECT_EQ(provider.supportsServiceType(type), type == kServiceTypeStorageMgmt) << type;
    EXPECT_FALSE(provider.supportsServiceType(0xFFFFFFFFu));
}

TEST(StorageMgmtServiceProviderTest, OtherFamiliesAreRefusedAndTheCallersPointerKept)
{
    StorageMgmtServiceProvider provider;
    // A pointer the caller had before: the refusals must not touch it.
    int callersObject = 0;
    // Just an address to compare with. It is never used as a service, so the casts to the various
    // service pointer types do no harm as long as the factories leave it alone.
    auto* held = reinterpret_cast<void*>(&callersObject);
    const struct {
        const char* family;
        std::function<int(void**)> create;
        int code;
    } cases[] = {
        {"discovery",
         [&](void** out) {
             return provider.createDiscoveryService(reinterpret_cast<DiscoveryService**>(out), nullptr);
         },
         22},
        {"backup",
         [&](void** out) { return provider.createBackupService(reinterpret_cast<BackupService**>(out), nullptr); }, 22},
        {"restore",
         [&](void** out) { return provider.createRestoreService(reinterpret_cast<RestoreService**>(out), nullptr); },
         22},
        {"log truncation",
         [&](void** out) {
             return provider.createTruncateAppLogsService(reinterpret_cast<TruncateAppLogsService**>(out), nullptr);
         },
         22},
    };
    for (const auto& c : cases) {
        // Set afresh for each case, so that one factory overwriting the pointer would not make the
        // following cases fail as well.
        void* out = held;
        EXPECT_EQ(c.create(&out), c.code) << c.family;
        EXPECT_EQ(out, held) << c.family;
    }

    // Families no connector offers unless it says so: nothing made, and no error.
    HypervisorMountService* mount = nullptr;
    PreflightCheckService* preflight = nullptr;
    GatherAppLogsService* gather = nullptr;
    // A return of 0 does not prove that there is a service: a caller has to test the pointer as
    // well, which stays null here.
    EXPECT_EQ(provider.createHypervisorMountService(&mount, nullptr), 0);
    EXPECT_EQ(provider.createPreflightCheckService(&preflight, nullptr), 0);
    EXPECT_EQ(provider.createGatherAppLogsService(&gather, nullptr), 0);
    EXPECT_TRUE(mount == nullptr && preflight == nullptr && gather == nullptr);
}

TEST(StorageMgmtServiceProviderTest, TheServiceIsMadeForTheCallerNotStarted)
{
    StorageMgmtServiceProvider provider;
    EXPECT_EQ(provider.createStorageMgmtService(nullptr, nullptr), -1);

    StorageMgmtService* created = nullptr;
    ASSERT_EQ(provider.createStorageMgmtService(&created, nullptr), 0);
    // The caller owns what the factory made, so it is put in a unique_ptr at once. It is declared
    // after the provider and therefore destroyed before it, which matters because the service
    // keeps the provider's address.
    std::unique_ptr<StorageMgmtService> service(created);
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(service->getServiceType(), "STORAGEMGMT");
    EXPECT_EQ(service->getProvider(), &provider);
    EXPECT_EQ(service->getAssociatedObject(), nullptr);
    EXPECT_TRUE(service->getStaleLuns().empty());
    // The caller has to start the service itself before it can run requests.
    EXPECT_FALSE(service->isRunning());

    // Each call makes a service of its own.
    StorageMgmtService* second = nullptr;
    ASSERT_EQ(provider.createStorageMgmtService(&second, nullptr), 0);
    std::unique_ptr<StorageMgmtService> other(second);
    EXPECT_NE(other.get(), service.get());
}

} // namespace
