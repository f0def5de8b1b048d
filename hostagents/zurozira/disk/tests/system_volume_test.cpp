/*
 * Checks how OsdepVdsManager finds the system and boot volumes, lists bootable disks, and tells
 * whether the host boots from GPT or runs in WinPE. Volume and disk questions are answered from
 * the manager's cache, which SystemVolumeManager fills by hand. The GPT question goes through a
 * simulated WMI repository, whose answers come from instances a test writes or from simulated disk
 * images. The WinPE question looks for a registry key. Log text is checked too, since several
 * answers have to be given silently.
 */
#include "hostagents/platform/faults.h"
#include "hostagents/platform/registry.h"
#include "hostagents/platform/testing/fake_clock.h"
#include "hostagents/platform/testing/sim_disk_images.h"
#include "hostagents/platform/testing/volume_fixture.h"
#include "hostagents/platform/testing/wmi_repository_fixture.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

const std::string kVolumeC = "\\\\?\\Volume{0c0c0c0c-0000-0000-0000-00000000000c}\\";
// The volume fixture mounts this volume at E:, which is why paths on E: resolve to it below.
const std::string kSystemVolumeVolumeE = "\\\\?\\Volume{0e0e0e0e-0000-0000-0000-00000000000e}\\";
constexpr uint64_t kMiB = 1024 * 1024;

// Gives tests direct access to the cache and to isBootDiskGPT. Objects are returned after being
// cached, so a test can still set flags on them or add partitions.
class SystemVolumeManager : public OsdepVdsManager {
public:
    using OsdepVdsManager::isBootDiskGPT;
    // Does nothing and reports success, so a lookup that asks for a new scan cannot replace the
    // hand-made cache.
    int reenumerate(bool, bool, bool, bool) override { return 0; }

    std::shared_ptr<VolumeObject> volume(const std::string& name)
    {
        auto made = std::make_shared<VolumeObject>(name, 1 << 20);
        cacheVolume(made);
        return made;
    }
    std::shared_ptr<DiskObject> disk(int number, int32_t style)
    {
        // Every disk is 1 GiB, so a partition offset of 2048 MiB lies beyond its end. The style is
        // 0 for MBR and 1 for GPT.
        auto made =
            std::make_shared<DiskObject>("\\\\.\\PHYSICALDRIVE" + std::to_string(number), "", 1024 * kMiB, 512, 0);
        made->setPartitionStyle(style);
        cacheDisk(made);
        return made;
    }
    static void partition(const std::shared_ptr<DiskObject>& disk, uint64_t offset,
                          const std::shared_ptr<VolumeObject>& volume)
    {
        // The volume may be null, which stands for a partition without a volume.
        disk->addPartition(std::make_shared<PartitionObject>(volume, disk->getNumber(), offset, 10 * kMiB));
    }
};

class SystemVolumeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        wmi_.emplace("sysvol");
        log_.emplace();
        ASSERT_TRUE(platform::testing::writeVolumeFixture(wmi_->root()));
    }
    void TearDown() override
    {
        // Faults are cleared first, then the log capture and the repository are released in the
        // reverse order of their creation.
        platform::clearFaults();
        log_.reset();
        wmi_.reset();
    }
    bool logged(const std::string& text) { return log_->text().find(text) != std::string::npos; }
    void bootPartitions(const std::string& instances)
    {
        // Writes the class with its properties, followed by the instances given. An empty argument
        // leaves a class that exists but has no instances.
        wmi_->writeClass("root\\cimv2", "Win32_DiskPartition",
                         "class Win32_DiskPartition\nproperty DeviceID string key\nproperty BootPartition boolean\n"
                         "property Type string\n" +
                             instances);
    }

    platform::testing::FakeClock clock_;
    std::optional<platform::testing::WmiRepositoryFixture> wmi_;
    std::optional<core_testing::LogCapture> log_;
};

TEST_F(SystemVolumeTest, AFlaggedSystemVolumeWinsOverDiskZero)
{
    SystemVolumeManager manager;
    auto disk0 = manager.disk(0, 0);
    // This partition would be the answer if no volume were flagged, so the test shows that the
    // flag comes first.
    SystemVolumeManager::partition(disk0, kMiB, manager.volume(kVolumeC));
    manager.volume(kSystemVolumeVolumeE)->setSystemVolume(true);
    EXPECT_EQ(manager.getSystemVolume(), kSystemVolumeVolumeE);
    EXPECT_FALSE(logged("getSystemVolume"));
}

TEST_F(SystemVolumeTest, WithoutAFlagTheLowestPartitionOfAnMbrDiskZero)
{
    struct Case {
        std::vector<uint64_t> offsets; // in cache order
        std::vector<bool> withVolume;
        int expected; // index of the partition whose volume answers, -1 for none
    } cases[] = {
        {{kMiB, 100 * kMiB}, {true, true}, 0},
        {{100 * kMiB, kMiB}, {true, true}, 1},
        // A new lowest partition without a volume leaves the earlier answer in place.
        {{100 * kMiB, kMiB}, {true, false}, 0},
        // A partition that starts past the disk's end is never taken.
        {{2048 * kMiB}, {true}, -1},
        {{}, {}, -1},
    };
    for (const auto& c : cases) {
        SystemVolumeManager manager;
        // Disk 1 is cached before disk 0 and has no partitions, so disk 0 has to be found by its
        // number and not by its place.
        manager.disk(1, 0);
        auto disk0 = manager.disk(0, 0);
        std::vector<std::string> names;
        for (size_t i = 0; i < c.offsets.size(); ++i) {
            std::string name = "\\\\?\\Volume{0000000" + std::to_string(i) + "-0000-0000-0000-000000000000}\\";
            names.push_back(name);
            // In the third row the partition at 1 MiB gets no volume, so the name from the one at
            // 100 MiB remains the answer.
            SystemVolumeManager::partition(disk0, c.offsets[i], c.withVolume[i] ? manager.volume(name) : nullptr);
        }
        EXPECT_EQ(manager.getSystemVolume(), c.expected < 0 ? "" : names[size_t(c.expected)]);
    }
    // The log is shared by all rows, so this shows only that at least one of them reported the
    // pick.
    EXPECT_TRUE(logged("getSystemVolume: picking Disk 0 partition 0 as system volume"));
}

TEST_F(SystemVolumeTest, GptOrNoDiskZeroGivesNothingAndSaysNothing)
{
    SystemVolumeManager gpt;
    // Same layout as an MBR disk that would answer, apart from the style 1, so the partition style
    // alone decides.
    SystemVolumeManager::partition(gpt.disk(0, 1), kMiB, gpt.volume(kVolumeC));
    EXPECT_EQ(gpt.getSystemVolume(), "");
    SystemVolumeManager noDiskZero;
    SystemVolumeManager::partition(noDiskZero.disk(3, 0), kMiB, noDiskZero.volume(kVolumeC));
    EXPECT_EQ(noDiskZero.getSystemVolume(), "");
    EXPECT_FALSE(logged("getSystemVolume"));
}

TEST_F(SystemVolumeTest, BootVolumeAndPathsOnIt)
{
    SystemVolumeManager manager;
    // With nothing cached the answer is an empty name and not an error.
    EXPECT_EQ(manager.getBootVolume(), "");
    manager.volume(kVolumeC);
    manager.volume(kSystemVolumeVolumeE)->setBootVolume(true);
    EXPECT_EQ(manager.getBootVolume(), kSystemVolumeVolumeE);
    EXPECT_TRUE(manager.isBootVolumePath("E:\\Windows\\System32"));
    EXPECT_FALSE(manager.isBootVolumePath("C:\\data"));
    EXPECT_FALSE(manager.isBootVolumePath(""));
    // The boot volume's own name, in any case, is answered without looking the path up.
    platform::setFault("GetVolumePathNameW", platform::ERROR_ACCESS_DENIED);
    std::string upper = kSystemVolumeVolumeE;
    // The cast to unsigned char is needed because toupper is undefined for negative values.
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(manager.isBootVolumePath(upper));
    // The lookup would have failed and left a line here, so its absence shows that the name was
    // compared directly.
    EXPECT_FALSE(logged("getVolumeMountPoint"));
    // A folder path does need the lookup. Since the fault is still set, the failure is answered as
    // not being on the boot volume.
    EXPECT_FALSE(manager.isBootVolumePath("E:\\Windows"));
}

TEST_F(SystemVolumeTest, FlaggedDisksInCacheOrder)
{
    SystemVolumeManager manager;
    manager.disk(2, 0)->setBootable(true);
    manager.disk(1, 0);
    manager.disk(0, 1)->setBootable(true);
    std::vector<std::string> disks{"kept"};
    EXPECT_EQ(manager.listFlaggedDisks(disks), 0);
    // Disk 2 was cached first but is listed last, so the cache's own order counts and not that of
    // insertion. Entries already in the list are kept, and disk 1 is left out for lack of the
    // flag.
    EXPECT_EQ(disks, (std::vector<std::string>{"kept", "\\\\.\\PHYSICALDRIVE0", "\\\\.\\PHYSICALDRIVE2"}));
}

TEST_F(SystemVolumeTest, OnlyTheFirstBootPartitionTellsWhetherTheBootDiskIsGpt)
{
    SystemVolumeManager manager;
    struct Case {
        const char* instances;
        bool gpt;
    } cases[] = {
        {"instance\nDeviceID = \"Disk #0, Partition #0\"\nBootPartition = false\nType = \"GPT: System\"\n"
         "instance\nDeviceID = \"Disk #0, Partition #1\"\nBootPartition = true\nType = \"gpt: basic data\"\n",
         true},
        {"instance\nDeviceID = \"Disk #0, Partition #0\"\nBootPartition = true\nType = \"Installable File System\"\n"
         "instance\nDeviceID = \"Disk #1, Partition #0\"\nBootPartition = true\nType = \"GPT: System\"\n",
         false},
        {"instance\nDeviceID = \"Disk #0, Partition #0\"\nBootPartition = false\nType = \"GPT: System\"\n", false},
        {"", false},
    };
    for (const auto& c : cases) {
        bootPartitions(c.instances);
        // The same manager serves all rows, so each call has to query again. The first row shows
        // that a GPT partition not used for booting is passed over and that the type is matched in
        // any letter case.
        EXPECT_EQ(manager.isBootDiskGPT(), c.gpt) << c.instances;
    }
    // Finding no boot partition is a normal answer and is not logged, unlike a failed connection.
    EXPECT_FALSE(logged("isBootDiskGPT"));
}

TEST_F(SystemVolumeTest, TheHostsOwnDisksTellWhetherItBootsFromGpt)
{
    SystemVolumeManager manager;
    const std::string root = wmi_->root();
    // GPT entries take a first and a last sector, while the MBR entry below takes a start and a
    // length. No instances are written here, so the answer has to come from the disk image.
    platform::testing::writeGptDisk(
        root, 0, 64 * kMiB, "a0000000-0000-0000-0000-000000000001",
        {{platform::testing::kEfiSystemGuid, 2048, 4095}, {platform::testing::kBasicDataGuid, 4096, 8191}});
    EXPECT_TRUE(manager.isBootDiskGPT());
    // Overwrites the same disk 0, so the answer has to change from GPT to MBR without a new
    // manager.
    platform::testing::writeMbrDisk(root, 0, 64 * kMiB, 7, {{0x07, 2048, 4096, true}});
    EXPECT_FALSE(manager.isBootDiskGPT());
}

TEST_F(SystemVolumeTest, WithoutWmiTheBootDiskIsNotGpt)
{
    SystemVolumeManager manager;
    // No disk or partition class is written in this test. The failed connection gives false like
    // an MBR disk does, and only the log line shows the difference.
    EXPECT_FALSE(manager.isBootDiskGPT());
    EXPECT_TRUE(logged("isBootDiskGPT - Failed to connect to WMI namespace"));
}

TEST_F(SystemVolumeTest, WinPeIsTheKeyOfThePreinstallationEnvironment)
{
    SystemVolumeManager manager;
    EXPECT_FALSE(manager.isWinPE());
    // The key is created without any values, so its mere existence decides.
    ASSERT_EQ(platform::registry().createKey(platform::RegistryRoot::LocalMachine,
                                             L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\WinPE"),
              0u);
    EXPECT_TRUE(manager.isWinPE());
}

} // namespace
