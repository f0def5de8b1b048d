#include "hostagents/zurozira/disk/testing/diskpart_tool.h"
#include "hostagents/zurozira/disk/testing/sim_host_test.h"

#include "hostagents/platform/byte_order.h"
#include "hostagents/platform/disk_layout_writer.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/sim_store.h"
#include "hostagents/platform/path_mapping.h"
#include "hostagents/platform/volume_format.h"
#include "hostagents/platform/volumes_file.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/zurozira/core/installation_paths.h"

#include <cstring>
#include <fstream>

namespace {

using disk_testing::commandOutput;

constexpr int32_t kEFail = static_cast<int32_t>(0x80004005);
constexpr uint64_t kTiB = 1ull << 40;
const char* const kDisk1 = "\\\\.\\PHYSICALDRIVE1";

class PartitionCreationTest : public disk_testing::SimHostTest {
protected:
    void SetUp() override
    {
        SimHostTest::SetUp();
        InstallationPaths::instance()->tmpDataDir = "C:\\Program Files\\Talvoro\\tmpdata";
        std::filesystem::create_directories(root_ + "/drives/C/Program Files/Talvoro/tmpdata");
    }
    void TearDown() override
    {
        InstallationPaths::instance()->tmpDataDir.clear();
        platform::clearFaults();
        SimHostTest::TearDown();
    }
    // A blank LUN of the appliance: no partition table, a page-0x83 identifier.
    void blankLun(uint32_t n, uint64_t size)
    {
        std::filesystem::create_directories(root_ + "/disks");
        std::ofstream(image(n));
        std::filesystem::resize_file(image(n), size);
        platform::testing::writeSideRecord(root_, n, "page83=60a980000" + std::to_string(n) + "\n");
    }
    std::string image(uint32_t n) { return root_ + "/disks/" + std::to_string(n) + ".img"; }
    platform::SimDisk simDisk(uint32_t n)
    {
        for (const auto& disk : platform::listSimDisks())
            if (disk.number == n)
                return disk;
        ADD_FAILURE() << "no disk " << n;
        return {};
    }
    void expectToolsAgree(uint32_t n, const std::string& labelId)
    {
        std::string dump = commandOutput("sfdisk --dump '" + image(n) + "'");
        EXPECT_NE(dump.find("label-id: " + labelId), std::string::npos) << dump;
        std::string verify = commandOutput("sgdisk -v '" + image(n) + "'");
        EXPECT_NE(verify.find("No problems found"), std::string::npos) << verify;
    }
    static std::string guidText(const uint8_t bytes[16])
    {
        char text[40];
        std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                      static_cast<unsigned>(platform::loadLe(bytes, 4)),
                      static_cast<unsigned>(platform::loadLe(bytes + 4, 2)),
                      static_cast<unsigned>(platform::loadLe(bytes + 6, 2)), bytes[8], bytes[9], bytes[10], bytes[11],
                      bytes[12], bytes[13], bytes[14], bytes[15]);
        return text;
    }
    // A host with nothing but its C: folder volume, and a fresh log.
    void freshHost()
    {
        log_.emplace();
        platform::clearFaults();
        std::filesystem::remove(root_ + "/volumes.xml");
        std::filesystem::remove_all(root_ + "/drives");
        std::filesystem::create_directories(root_ + "/drives/C/Windows");
        std::filesystem::create_directories(root_ + "/drives/C/Program Files/Talvoro/tmpdata");
    }
    std::string firstSector(uint32_t n)
    {
        std::ifstream in(image(n), std::ios::binary);
        std::string sector(512, '\0');
        in.read(sector.data(), 512);
        return sector;
    }
    // The volume that simstore shows for the partition at the offset.
    std::string volumeAt(uint32_t n, uint64_t offset)
    {
        for (const auto& volume : platform::listSimVolumes())
            if (volume.disk == n && volume.offset == offset)
                return platform::toUtf8(volume.guidPath);
        return "none";
    }
};

TEST_F(PartitionCreationTest, TheDeviceControlsWriteMbrBelowTwoTebibytesAndGptFromThere)
{
    struct Case {
        uint64_t size;
        uint32_t style;
        // The partitions expected: starting offset and length in bytes.
        std::vector<std::pair<uint64_t, uint64_t>> partitions;
    } cases[] = {
        // The last 33 sectors stay free on MBR too, so that the disk could take a GPT.
        {1 * kTiB, platform::PARTITION_STYLE_MBR, {{kMiB, 1 * kTiB - kMiB - 33 * 512}}},
        // Reserved partition, then data up to the last usable sector (34 before the end).
        {3 * kTiB, platform::PARTITION_STYLE_GPT, {{kMiB, 128 * kMiB}, {129 * kMiB, 3 * kTiB - 33 * 512 - 129 * kMiB}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        blankLun(1, c.size);
        OsdepVdsManager manager;
        manager.rescanDisks(true, true, true);
        std::string volume;
        ASSERT_EQ(manager.createPartition(kDisk1, 0, volume), 0) << log_->text();

        platform::SimDisk disk = simDisk(1);
        ASSERT_EQ(disk.layoutError, "");
        ASSERT_EQ(disk.layout.style, c.style);
        ASSERT_EQ(disk.layout.partitions.size(), c.partitions.size());
        for (size_t i = 0; i < c.partitions.size(); ++i) {
            EXPECT_EQ(disk.layout.partitions[i].startingOffset, c.partitions[i].first);
            EXPECT_EQ(disk.layout.partitions[i].length, c.partitions[i].second);
        }
        if (c.style == platform::PARTITION_STYLE_MBR) {
            EXPECT_EQ(disk.layout.partitions[0].mbrType, 7);
            char label[16];
            std::snprintf(label, sizeof label, "0x%08x",
                          static_cast<unsigned>(platform::loadLe(disk.layout.mbrSignature, 4)));
            EXPECT_NE(std::string(label), "0x00000000");
            expectToolsAgree(1, label);
        } else {
            expectToolsAgree(1, guidText(disk.layout.gptDiskId));
            std::string dump = commandOutput("sfdisk --dump '" + image(1) + "'");
            EXPECT_NE(dump.find("name=\"MSR1\""), std::string::npos) << dump;
            EXPECT_NE(dump.find("name=\"Staging1\""), std::string::npos) << dump;
        }
        // The volume handed back is that of the data partition.
        EXPECT_EQ(volume, volumeAt(1, c.partitions.back().first));
        std::filesystem::remove(image(1));
    }
}

TEST_F(PartitionCreationTest, AFailedGptCreateFallsBackToMbrOnce)
{
    blankLun(1, 3 * kTiB);
    OsdepVdsManager manager;
    manager.rescanDisks(true, true, true);
    platform::setFault("IOCTL_DISK_CREATE_DISK", 1117, 1);
    std::string volume;
    ASSERT_EQ(manager.createPartition(kDisk1, 0, volume), 0) << log_->text();
    EXPECT_TRUE(logged("createPartition - IOCTL_DISK_CREATE_DISK(GPT) on \\\\.\\PHYSICALDRIVE1 failed "));
    EXPECT_TRUE(logged(". Trying with MBR"));
    platform::SimDisk disk = simDisk(1);
    ASSERT_EQ(disk.layout.style, platform::PARTITION_STYLE_MBR);
    ASSERT_EQ(disk.layout.partitions.size(), 1u);
    // An MBR entry reaches no further than 2^32 sectors.
    EXPECT_EQ(disk.layout.partitions[0].startingOffset + disk.layout.partitions[0].length, (1ull << 32) * 512);
    std::string verify = commandOutput("sgdisk -v '" + image(1) + "'");
    EXPECT_EQ(verify.find("overlap"), std::string::npos) << verify;

    // When the MBR create fails too, its style is named and the control's error comes back.
    std::filesystem::remove(image(1));
    blankLun(1, 3 * kTiB);
    platform::clearFaults();
    platform::setFault("IOCTL_DISK_CREATE_DISK", 1117);
    EXPECT_EQ(manager.createPartition(kDisk1, 0, volume), static_cast<int32_t>(0x8007045D));
    EXPECT_TRUE(logged("createPartition - IOCTL_DISK_CREATE_DISK style=0 on \\\\.\\PHYSICALDRIVE1 failed: "));
    EXPECT_EQ(simDisk(1).layout.style, platform::PARTITION_STYLE_RAW);
}

TEST_F(PartitionCreationTest, FailingControlsReturnTheirErrorAndAMissingVolumeEndsTheWait)
{
    struct Case {
        const char* fault;
        unsigned use;
        const char* message;
    } cases[] = {
        {"IOCTL_DISK_UPDATE_PROPERTIES", 1, "IOCTL_DISK_UPDATE_PROPERTIES on"},
        {"IOCTL_DISK_SET_DRIVE_LAYOUT_EX", 1, "IOCTL_DISK_SET_DRIVE_LAYOUT_EX on"},
        {"IOCTL_DISK_UPDATE_PROPERTIES", 2, "IOCTL_DISK_UPDATE_PROPERTIES(2) on"},
    };
    blankLun(1, 64 * kMiB);
    OsdepVdsManager manager;
    manager.rescanDisks(true, true, true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        platform::clearFaults();
        platform::setFault(c.fault, 31, c.use);
        std::string volume;
        EXPECT_EQ(manager.createPartition(kDisk1, 0, volume), static_cast<int32_t>(0x8007001F));
        EXPECT_TRUE(logged(std::string("createPartition - ") + c.message + " \\\\.\\PHYSICALDRIVE1 failed: "));
    }

    // A disk the cache does not know: E_FAIL at once. A volume that never shows: E_FAIL after 51 searches.
    platform::clearFaults();
    std::string volume;
    EXPECT_EQ(manager.createPartition("\\\\.\\PHYSICALDRIVE7", 0, volume), kEFail);
    platform::setFault("SimStoreDisks", 21);
    const int64_t before = platform::steadyMs();
    EXPECT_EQ(manager.createPartition(kDisk1, 0, volume), kEFail);
    EXPECT_TRUE(logged("createPartition - searching partition in disk \\\\.\\PHYSICALDRIVE1. retry 50"));
    EXPECT_FALSE(logged("retry 51"));
    EXPECT_GE(platform::steadyMs() - before, 51 * 3000);
}

TEST_F(PartitionCreationTest, ADiskTheHostUsesIsNeverWiped)
{
    struct Case {
        const char* what;
        std::string record;
        bool mountedAtLetter;
        const char* message;
    } cases[] = {
        {"no page-0x83 identifier", "", false, "it reports no page 0x83 identifier"},
        {"a volume at a drive letter", "page83=60a9800001\n", true, "is mounted at D:\\"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mbr(1, 64 * kMiB, 0x5151, {{0x07, 2048, 8192}});
        std::filesystem::remove(root_ + "/disks/1.conf");
        if (!c.record.empty())
            platform::testing::writeSideRecord(root_, 1, c.record);
        if (c.mountedAtLetter) {
            std::filesystem::create_directories(root_ + "/drives/D");
            std::string guidPath = volumeAt(1, kMiB);
            ASSERT_TRUE(platform::setVolumeAttribute(guidPath.substr(10, 38), "letter", "D"));
        }
        OsdepVdsManager manager;
        manager.rescanDisks(true, true, true);
        const std::string sector0 = firstSector(1);
        for (int style : {0, 1}) {
            std::string volume;
            EXPECT_EQ(manager.createPartition(kDisk1, style, volume), kEFail);
        }
        EXPECT_TRUE(logged(c.message)) << log_->text();
        EXPECT_EQ(firstSector(1), sector0);
        EXPECT_EQ(simDisk(1).layout.partitions.size(), 1u);
        std::filesystem::remove(root_ + "/volumes.xml");
    }
}

// Over a host whose volumes were mounted by the manager itself, each host state in turn: the disk is wiped only when
// every volume of the host is placed and none of the disk's is mounted outside the mount root.
TEST_F(PartitionCreationTest, TheWipeCheckPlacesEveryVolumeAndComparesWholeFolders)
{
    struct Case {
        const char* what;
        const char* mountAt;   // where the disk's volume is mounted through mountDev ("free": a folder the manager
                               // hands out), empty for nowhere
        const char* hostState; // "boot": the volume is the boot volume; "gone": another volume's folder is gone;
                               // "unplaced": where volumes lie cannot be read
        const char* message;   // the refusal, empty when the disk is wiped
    } cases[] = {
        {"mounted below the mount root", "free", "", ""},
        {"mounted at the mount root's neighbour", "C:\\Windows\\talk\\Job_1_mp", "",
         "is mounted at C:\\Windows\\talk\\Job_1_mp"},
        {"mounted at a drive letter", "F", "", "is mounted at F:\\"},
        {"the boot volume", "", "boot", "it holds the boot or system volume"},
        {"a volume that cannot be opened", "", "gone", "cannot be opened to place it"},
        {"volumes that cannot be placed", "", "unplaced", "cannot be placed on its disks"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        freshHost();
        mbr(1, 64 * kMiB, 0x5151, {{0x07, 2048, 8192}}, "page83=60a9800001\n");
        const std::string volume = volumeAt(1, kMiB);
        platform::VolumeFormatRequest format;
        format.fileSystem = L"NTFS";
        ASSERT_EQ(platform::formatSimVolume(platform::fromUtf8(volume), format, nullptr), 0u);
        const std::string hostState = c.hostState;
        if (hostState == "boot") {
            ASSERT_TRUE(platform::setVolumeAttribute(volume.substr(10, 38), "boot", "true"));
        } else if (hostState == "gone") {
            ASSERT_TRUE(
                platform::appendVolumeElement("guid=\"{0d0d0d0d-0000-0000-0000-00000000000d}\" folder=\"vanished\""));
        }
        OsdepVdsManager manager;
        ASSERT_EQ(manager.initialize(), 0);
        if (*c.mountAt) {
            std::string target = c.mountAt;
            if (target == "free")
                ASSERT_EQ(manager.getNextFreeMountPoint("Job_1", target), 0);
            else if (target.size() > 3)
                std::filesystem::create_directories(platform::hostPath(target));
            std::vector<std::string> list = {target};
            ASSERT_EQ(manager.mountDev(volume, list, "", "Job_1", "", false), 0) << log_->text();
        }
        if (hostState == "unplaced")
            platform::setFault("IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS", 21);
        const std::string sector0 = firstSector(1);

        std::string made;
        const int result = manager.createPartition(kDisk1, 0, made);
        platform::clearFaults();
        const std::string now = firstSector(1);
        if (*c.message) {
            EXPECT_EQ(result, kEFail);
            EXPECT_TRUE(logged(c.message)) << log_->text();
            EXPECT_EQ(now, sector0);
        } else {
            EXPECT_EQ(result, 0) << log_->text();
            EXPECT_NE(now, sector0); // a new signature: the disk was laid out anew
            EXPECT_EQ(simDisk(1).layout.partitions.size(), 1u);
        }
        manager.uninitialize();
    }
}

// A volume whose placement query is not supported (ERROR_INVALID_FUNCTION, as a volume on no disk answers) may
// still lie on the disk: with a cache that has not seen the disk's volume yet, the wipe goes on only when the disk
// has no partition where a volume could lie.
TEST_F(PartitionCreationTest, AVolumeThatCannotBePlacedStopsTheWipeOfADiskWithRoomForIt)
{
    struct Case {
        const char* what;
        bool partitioned;    // after the cache was filled, the LUN got a partition whose volume another manager
                             // mounted at G:, and no volume answers where it lies
        const char* message; // the refusal, empty when the disk is wiped
    } cases[] = {
        {"a partition whose volume is at G:", true, "cannot be placed and may lie in its partition 1 at offset 1048576"},
        {"no partition, beside a volume that lies on no disk", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        freshHost();
        blankLun(1, 64 * kMiB);
        OsdepVdsManager manager;
        ASSERT_EQ(manager.initialize(), 0);
        if (c.partitioned) {
            mbr(1, 64 * kMiB, 0x5151, {{0x07, 2048, 8192}}, "page83=60a9800001\n");
            const std::string volume = volumeAt(1, kMiB);
            platform::VolumeFormatRequest format;
            format.fileSystem = L"NTFS";
            ASSERT_EQ(platform::formatSimVolume(platform::fromUtf8(volume), format, nullptr), 0u);
            OsdepVdsManager other;
            ASSERT_EQ(other.initialize(), 0);
            std::vector<std::string> letter = {"G"};
            ASSERT_EQ(other.mountDev(volume, letter, "", "Job_1", "", false), 0) << log_->text();
            other.uninitialize();
            platform::setFault("IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS", platform::ERROR_INVALID_FUNCTION);
        }
        const std::string sector0 = firstSector(1);

        std::string made;
        const int result = manager.createPartition(kDisk1, 0, made);
        platform::clearFaults();
        const std::string now = firstSector(1);
        if (*c.message) {
            EXPECT_EQ(result, kEFail);
            EXPECT_TRUE(logged(c.message)) << log_->text();
            EXPECT_EQ(now, sector0);
            EXPECT_EQ(simDisk(1).layout.partitions.size(), 1u);
        } else {
            EXPECT_EQ(result, 0) << log_->text();
            EXPECT_NE(now, sector0);
            EXPECT_EQ(simDisk(1).layout.partitions.size(), 1u);
        }
        manager.uninitialize();
    }
}

class DiskPartPartitionTest : public PartitionCreationTest {
protected:
    void SetUp() override
    {
        PartitionCreationTest::SetUp();
        // diskpart runs as a real child process, whose wait must run on the real clock.
        platform::setClock(nullptr);
        disk_testing::installDiskPartStandIn(root_);
    }
    bool scriptsLeft()
    {
        std::string folder = root_ + "/drives/C/Program Files/Talvoro/tmpdata/diskpart";
        return std::filesystem::exists(folder) && !std::filesystem::is_empty(folder);
    }
};

TEST_F(DiskPartPartitionTest, DiskPartConvertsAndCreatesThePartition)
{
    struct Case {
        int32_t style;
        uint32_t expected;
        uint64_t dataStart;
    } cases[] = {
        // The reserved partition of a disk below 16 GiB is 32 MiB.
        {1, platform::PARTITION_STYLE_GPT, 33 * kMiB},
        {0, platform::PARTITION_STYLE_MBR, kMiB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.style);
        // A disk that held a volume before: its partitions and their data go.
        mbr(1, 10 * 1024 * kMiB, 0x5151, {{0x07, 2048, 8192}}, "page83=60a9800001\n");
        OsdepVdsManager manager;
        manager.rescanDisks(true, true, true);
        // The device controls are never used on this way.
        platform::setFault("IOCTL_DISK_CREATE_DISK", 31);
        platform::setFault("IOCTL_DISK_SET_DRIVE_LAYOUT_EX", 31);
        std::string volume;
        ASSERT_EQ(c.style == 1 ? manager.createPartition(kDisk1, 1, volume)
                               : manager.createPartitionDiskPart(kDisk1, 0, volume),
                  0)
            << log_->text();
        platform::clearFaults();
        platform::SimDisk disk = simDisk(1);
        ASSERT_EQ(disk.layout.style, c.expected);
        const platform::PartitionEntry& data = disk.layout.partitions.back();
        EXPECT_EQ(data.startingOffset, c.dataStart);
        if (c.expected == platform::PARTITION_STYLE_GPT) {
            EXPECT_EQ(disk.layout.partitions.size(), 2u);
            EXPECT_EQ(data.startingOffset + data.length, 10 * 1024 * kMiB - 33 * 512);
            expectToolsAgree(1, guidText(disk.layout.gptDiskId));
        }
        EXPECT_EQ(volume, volumeAt(1, c.dataStart));
        EXPECT_FALSE(scriptsLeft());
        std::filesystem::remove(image(1));
    }
}

TEST_F(DiskPartPartitionTest, AFailingDiskPartGivesEFailAndLogsTheScript)
{
    mbr(1, 64 * kMiB, 0x5151, {}, "page83=60a9800001\n");
    OsdepVdsManager manager;
    manager.rescanDisks(true, true, true);
    disk_testing::installFakeDiskPart(root_, "stat -c '%a' \"$script\" > '" + root_ + "/mode'\nexit 1");
    std::string volume;
    EXPECT_EQ(manager.createPartition(kDisk1, 1, volume), kEFail);
    EXPECT_TRUE(logged("createPartitionDiskPart - failed to create partition on disk \\\\.\\PHYSICALDRIVE1, error 1"));
    // The logger writes each line of the message (CRLF in the script) as a line of its own.
    for (const char* line : {"diskpart script:", "====================", "Select Disk 1", "Clean ", "convert gpt",
                             "create partition primary", "online volume"})
        EXPECT_TRUE(logged(std::string("] ") + line + "\n")) << line;
    std::ifstream mode(root_ + "/mode");
    std::string text;
    std::getline(mode, text);
    EXPECT_EQ(text, "600");
    EXPECT_FALSE(scriptsLeft());

    // A script that cannot be written is never run.
    std::filesystem::remove(root_ + "/mode");
    platform::setFault("WriteFile", 112);
    EXPECT_EQ(manager.createPartition(kDisk1, 1, volume), kEFail);
    EXPECT_FALSE(std::filesystem::exists(root_ + "/mode"));
    EXPECT_FALSE(scriptsLeft());
}

} // namespace
