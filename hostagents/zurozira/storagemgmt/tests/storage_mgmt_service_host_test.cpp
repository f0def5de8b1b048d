// The storage-management service over a simulated host with the real disk manager: a LUN the appliance presents is
// found and brought online by the scan, and taken away again by the removal of mapped LUNs.
#include "hostagents/platform/volume_mount_points.h"
#include "hostagents/zurozira/disk/testing/lun_lists.h"
#include "hostagents/zurozira/disk/testing/sim_volume_test.h"
#include "hostagents/zurozira/services/storage_mgmt_service.h"
#include "hostagents/zurozira/services/testing/test_connector.h"
#include "hostagents/zurozira/storagemgmt/storage_mgmt_service_provider.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

const char* const kPresentedLunId = "60A9800001";

class StorageMgmtServiceHostTest : public disk_testing::SimVolumeTest {
protected:
    void SetUp() override
    {
        SimVolumeTest::SetUp();
        // The LUN's volume carries a drive letter, whose folder stands for the mounted file system on this tier.
        ASSERT_TRUE(platform::setVolumeMountPointW(L"M:\\", platform::fromUtf8(volume_)));
        std::filesystem::create_directories(root_ + "/drives/M");
        // Presented offline and read-only, as a LUN taken away earlier comes back.
        platform::SimDiskRecord presented = record();
        presented.online = false;
        presented.readOnly = true;
        ASSERT_TRUE(platform::writeSimDiskRecord(1, presented));

        setVdsManager(&manager_);
        StorageMgmtService* created = nullptr;
        ASSERT_EQ(provider_.createStorageMgmtService(&created, nullptr), 0);
        service_.reset(created);
        ASSERT_TRUE(services_testing::startService(*service_));
    }
    void TearDown() override
    {
        if (service_) {
            EXPECT_TRUE(services_testing::stopService(*service_));
        }
        setVdsManager(nullptr);
        SimVolumeTest::TearDown();
    }
    platform::SimDiskRecord record()
    {
        platform::SimDiskRecord read;
        EXPECT_TRUE(platform::readSimDiskRecord(1, read));
        return read;
    }
    std::vector<std::string> mountPoints()
    {
        std::vector<std::string> paths;
        manager_.getVolumeMountPoints(volume_, paths);
        return paths;
    }
    template <typename Entry>
    ExecutionResult run(Entry entry)
    {
        ACE_Future<ExecutionContext> started;
        EXPECT_EQ(entry(started), 0);
        return services_testing::finishedResult(started);
    }

    OsdepVdsManager manager_;
    StorageMgmtServiceProvider provider_;
    std::unique_ptr<StorageMgmtService> service_;
};

TEST_F(StorageMgmtServiceHostTest, APresentedLunIsFoundOnlineAndTakenAwayAgain)
{
    const StorageMgmtService::LunList luns = {disk_testing::lunWithId(kPresentedLunId)};

    ExecutionResult scanned = run([&](auto& started) { return service_->scanLuns(started, luns, {}); });
    EXPECT_TRUE(scanned.isSuccess()) << scanned.getErrorCode() << "\n" << log_->text();
    EXPECT_TRUE(logged("Found device \\\\.\\PHYSICALDRIVE1 with lunid 60A9800001")) << log_->text();
    EXPECT_TRUE(record().online);
    EXPECT_FALSE(record().readOnly);
    EXPECT_EQ(mountPoints(), std::vector<std::string>{"M:\\"});

    ExecutionResult removed = run([&](auto& started) { return service_->removeMappedLuns(started, luns, {}, false); });
    EXPECT_TRUE(removed.isSuccess()) << removed.getErrorCode() << "\n" << log_->text();
    EXPECT_TRUE(mountPoints().empty()) << log_->text();
    EXPECT_TRUE(offline());
    EXPECT_FALSE(record().online);
    EXPECT_TRUE(record().readOnly);
}

} // namespace
