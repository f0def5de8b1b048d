// A disk migration over real disk images, through the agent's own disk manager and the agent program as the copy
// engine: the appliance's disk is copied byte for byte onto the host's local disk, which then goes offline and
// online again.
#include "hostagents/platform/testing/sim_disk_images.h"
#include "hostagents/platform/volume_format.h"
#include "hostagents/platform/testing/wmi_repository_fixture.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "hostagents/zurozira/storage/smart_disk_syncer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr uint64_t kDiskBytes = 1ull << 30;

std::filesystem::path binFolder() { return std::filesystem::read_symlink("/proc/self/exe").parent_path(); }

// Bytes that tell where they were written, at offsets across the disk (behind the MBR, past the partition, in the
// middle and in the last sectors).
void writeMarks(const std::filesystem::path& image, int seed)
{
    std::fstream file(image, std::ios::in | std::ios::out | std::ios::binary);
    for (uint64_t offset : {uint64_t{4096}, uint64_t{6} << 20, (uint64_t{1} << 29) + 12345, kDiskBytes - 8192}) {
        std::string bytes(8192, '\0');
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<char>((seed + offset + i) % 251);
        file.seekp(static_cast<std::streamoff>(offset));
        file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
}

// The agent's disk manager, with the disks it takes offline and brings online (and its answers) written down.
class WatchedVdsManager : public OsdepVdsManager {
public:
    int offlineDisk(std::string diskName, bool reenumerate) override
    {
        const int code = OsdepVdsManager::offlineDisk(diskName, reenumerate);
        calls.push_back("offline " + diskName + " " + std::to_string(code));
        return code;
    }
    int onlineDisk(std::string diskName, bool reenumerate) override
    {
        const int code = OsdepVdsManager::onlineDisk(diskName, reenumerate);
        calls.push_back("online " + diskName + " " + std::to_string(code));
        return code;
    }
    std::vector<std::string> calls;
};

class DiskMigrationImageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        agent_ = (binFolder() / "ZurOzira").string();
        const std::string seed = (binFolder() / "zur-seed-platform").string();
        if (!std::filesystem::exists(agent_) || !std::filesystem::exists(seed))
            GTEST_SKIP() << "the agent program and zur-seed-platform are not built beside the tests";
        wmi_.emplace("disk-migration");
        root_ = wmi_->root();
        ASSERT_EQ(std::system(("'" + seed + "' '" + root_ + "' >/dev/null").c_str()), 0);
        std::filesystem::create_directories(root_ + "/disks");
        saved_ = *InstallationPaths::instance();
        InstallationPaths::instance()->executablePath = agent_;
        log_.emplace();
    }
    void TearDown() override
    {
        if (!wmi_)
            return;
        setVdsManager(nullptr);
        *InstallationPaths::instance() = saved_;
        log_.reset();
        wmi_.reset();
    }
    std::string image(int number) const { return root_ + "/disks/" + std::to_string(number) + ".img"; }
    // Disk 0, the host's boot disk, and disk 2, the appliance's disk (by its caption) of kDiskBytes with marks.
    void writeBootAndApplianceDisks()
    {
        platform::testing::writeMbrDisk(root_, 0, 64 * platform::testing::kMiB, 1, {{0x07, 2048, 4096, true}});
        platform::testing::writeMbrDisk(root_, 2, kDiskBytes, 0x22, {{0x07, 2048, 8192, false}});
        platform::testing::writeSideRecord(root_, 2, "page83=600A0980AA02\ncaption=Talvoro RevizerIde SCSI Disk\n");
        writeMarks(image(2), 7);
    }
    bool logged(const std::string& text) { return log_->text().find(text) != std::string::npos; }

    std::string agent_;
    std::optional<platform::testing::WmiRepositoryFixture> wmi_;
    std::string root_;
    InstallationPaths saved_;
    std::optional<core_testing::LogCapture> log_;
};

TEST_F(DiskMigrationImageTest, TheApplianceDiskIsCopiedByteForByteOntoTheLocalDisk)
{
    using platform::testing::writeMbrDisk;
    using platform::testing::writeSideRecord;
    // The boot disk, the appliance's disk (by its caption) and a local disk of the same size.
    writeBootAndApplianceDisks();
    writeMbrDisk(root_, 3, kDiskBytes, 0x33, {});
    writeSideRecord(root_, 3, "page83=600A0980BB03\ncaption=Local SCSI Disk\n");
    writeMarks(image(3), 99);

    WatchedVdsManager manager;
    setVdsManager(&manager);
    SmartDiskSyncer syncer("", "vmware", ExecutionResult(), nullptr);
    EXPECT_EQ(syncer.migrateDisks(nullptr, nullptr), 0);

    EXPECT_EQ(std::system(("cmp -s '" + image(2) + "' '" + image(3) + "'").c_str()), 0) << log_->text();
    EXPECT_TRUE(logged("SmartDiskSyncer::SmartDiskSyncer::migrateDisks: Mounting local disk \\\\.\\PHYSICALDRIVE3"));
    const std::string appliance = "\\\\.\\PHYSICALDRIVE2";
    const std::string local = "\\\\.\\PHYSICALDRIVE3";
    EXPECT_EQ(manager.calls, (std::vector<std::string>{"offline " + appliance + " 0", "online " + local + " 0",
                                                       "offline " + local + " 0", "online " + local + " 0"}));
}

TEST_F(DiskMigrationImageTest, ALocalDiskThatHoldsAPartitionIsNeverOverwritten)
{
    using platform::testing::writeMbrDisk;
    using platform::testing::writeSideRecord;
    // Disk 3 is of the appliance disk's size but holds a partition with data; disk 4, when there, is empty.
    for (const bool freeDiskToo : {false, true}) {
        SCOPED_TRACE(freeDiskToo);
        std::filesystem::remove_all(root_ + "/disks");
        std::filesystem::create_directories(root_ + "/disks");
        writeBootAndApplianceDisks();
        writeMbrDisk(root_, 3, kDiskBytes, 0x33, {{0x07, 2048, 1 << 20, false}});
        writeSideRecord(root_, 3, "page83=600A0980BB03\ncaption=Local SCSI Disk\n");
        writeMarks(image(3), 99);
        std::filesystem::copy_file(image(3), root_ + "/disk3.before");
        if (freeDiskToo) {
            writeMbrDisk(root_, 4, kDiskBytes, 0x44, {});
            writeSideRecord(root_, 4, "page83=600A0980CC04\ncaption=Local SCSI Disk\n");
        }

        WatchedVdsManager manager;
        setVdsManager(&manager);
        SmartDiskSyncer syncer("", "vmware", ExecutionResult(), nullptr);
        const int failures = syncer.migrateDisks(nullptr, nullptr);
        setVdsManager(nullptr);

        EXPECT_EQ(std::system(("cmp -s '" + image(3) + "' '" + root_ + "/disk3.before'").c_str()), 0);
        if (freeDiskToo) {
            EXPECT_EQ(failures, 0) << log_->text();
            EXPECT_EQ(std::system(("cmp -s '" + image(2) + "' '" + image(4) + "'").c_str()), 0) << log_->text();
        } else {
            EXPECT_NE(failures, 0) << log_->text();
            EXPECT_TRUE(logged("The only local disks of 1 GiB hold data, such as \\\\.\\PHYSICALDRIVE3"))
                << log_->text();
        }
        std::filesystem::remove(root_ + "/disk3.before");
    }
}

// A volume written straight onto a local disk, with no partition table before it, holds data as much as a
// partition does: the migration copies nothing over it, whatever its size matches.
TEST_F(DiskMigrationImageTest, ALocalDiskWithAFileSystemButNoPartitionTableIsNeverOverwritten)
{
    using platform::testing::writeSideRecord;
    const struct {
        const char* title;
        std::function<bool(const std::string& image)> makeVolume;
    } cases[] = {
        {"NTFS",
         [](const std::string&) {
             platform::VolumeFormatRequest ntfs;
             ntfs.fileSystem = L"NTFS";
             std::string message;
             return platform::formatSimPartition(3, 0, kDiskBytes, ntfs, &message) == 0;
         }},
        {"ext4",
         [](const std::string& image) {
             return std::system(("mkfs.ext4 -q -F '" + image + "' >/dev/null 2>&1").c_str()) == 0;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        std::filesystem::remove_all(root_ + "/disks");
        std::filesystem::create_directories(root_ + "/disks");
        writeBootAndApplianceDisks();
        std::ofstream(image(3)).close();
        std::filesystem::resize_file(image(3), kDiskBytes);
        writeSideRecord(root_, 3, "page83=600A0980BB03\ncaption=Local SCSI Disk\n");
        ASSERT_TRUE(c.makeVolume(image(3)));
        std::filesystem::copy_file(image(3), root_ + "/disk3.before");

        WatchedVdsManager manager;
        setVdsManager(&manager);
        SmartDiskSyncer syncer("", "vmware", ExecutionResult(), nullptr);
        const int failures = syncer.migrateDisks(nullptr, nullptr);
        setVdsManager(nullptr);

        EXPECT_NE(failures, 0) << log_->text();
        EXPECT_EQ(std::system(("cmp -s '" + image(3) + "' '" + root_ + "/disk3.before'").c_str()), 0)
            << log_->text();
        EXPECT_TRUE(logged("The only local disks of 1 GiB hold data, such as \\\\.\\PHYSICALDRIVE3"))
            << log_->text();
        std::filesystem::remove(root_ + "/disk3.before");
    }
}

} // namespace
