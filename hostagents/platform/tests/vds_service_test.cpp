/*
 * Checks how the disk service is reached and what a restart does to those already connected. A
 * loader is created from a class id and an interface id, and it hands out service objects that
 * answer whether the service is ready. A restart makes the objects loaded before it fail with an
 * RPC error, so a caller has to load again.
 */
#include "hostagents/platform/vds_service.h"

#include "hostagents/platform/faults.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

class VdsServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = fs::temp_directory_path() / ("zur-vds-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_);
        setenv("ZUROZIRA_PLATFORM_ROOT", root_.c_str(), 1);
    }
    void TearDown() override
    {
        platform::clearFaults();
        fs::remove_all(root_);
        unsetenv("ZUROZIRA_PLATFORM_ROOT");
    }
    // The loader is destroyed on return and the service lives on by its own shared pointer. An
    // empty machine name is used here; LoaderIdsAreChecked shows another name failing.
    std::shared_ptr<platform::VdsService> load()
    {
        std::unique_ptr<platform::VdsServiceLoader> loader;
        EXPECT_EQ(
            platform::createVdsServiceLoader(platform::kVdsLoaderClassId, platform::kVdsLoaderInterfaceId, loader),
            platform::S_OK);
        std::shared_ptr<platform::VdsService> service;
        EXPECT_EQ(loader->loadService(L"", service), platform::S_OK);
        return service;
    }

    fs::path root_;
};

// A wrong class id and a wrong interface id give different errors, and neither leaves a loader
// behind.
TEST_F(VdsServiceTest, LoaderIdsAreChecked)
{
    std::unique_ptr<platform::VdsServiceLoader> loader;
    EXPECT_EQ(platform::createVdsServiceLoader("{00000000-0000-0000-0000-000000000000}",
                                               platform::kVdsLoaderInterfaceId, loader),
              platform::REGDB_E_CLASSNOTREG);
    EXPECT_EQ(
        platform::createVdsServiceLoader(platform::kVdsLoaderClassId, "{00000000-0000-0000-0000-000000000000}", loader),
        platform::E_NOINTERFACE);
    EXPECT_EQ(loader, nullptr);
    ASSERT_EQ(platform::createVdsServiceLoader(platform::kVdsLoaderClassId, platform::kVdsLoaderInterfaceId, loader),
              platform::S_OK);
    std::shared_ptr<platform::VdsService> service;
    EXPECT_EQ(loader->loadService(L"OTHERHOST", service), platform::kRpcServerUnavailable);
    EXPECT_EQ(service, nullptr);
}

TEST_F(VdsServiceTest, ARestartCutsOffEveryServiceLoadedBefore)
{
    std::shared_ptr<platform::VdsService> first = load();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->waitForServiceReady(), platform::S_OK);
    EXPECT_EQ(first->isServiceReady(), platform::S_OK);

    ASSERT_TRUE(platform::restartVdsService());
    EXPECT_EQ(first->isServiceReady(), platform::kRpcServerUnavailable);
    EXPECT_EQ(first->waitForServiceReady(), platform::kRpcServerUnavailable);
    std::shared_ptr<platform::VdsService> second = load();
    EXPECT_EQ(second->isServiceReady(), platform::S_OK);
    // The second restart shows that a service loaded after one restart is cut off by the next in
    // the same way.
    ASSERT_TRUE(platform::restartVdsService());
    EXPECT_EQ(second->isServiceReady(), platform::kRpcServerUnavailable);

    platform::clearFaults(); // counts the uses afresh
    // With 1 as the last argument the fault hits the first isServiceReady call and not the second,
    // so the same service object recovers without being loaded again.
    platform::setFault("IsServiceReady", 0x80042405u, 1);
    std::shared_ptr<platform::VdsService> third = load();
    // HRESULT is signed, so 0x80042405 would be negative; the cast compares the bit patterns.
    EXPECT_EQ(static_cast<uint32_t>(third->isServiceReady()), 0x80042405u);
    EXPECT_EQ(third->isServiceReady(), platform::S_OK);
}

} // namespace
