/*
 * Checks simulated disks and the volumes derived from them by writing partition tables into image
 * files and reading them back through the store. A disk's number comes from its image's name under
 * disks/, with an optional .conf beside it for its state, or from the physical-drive table, which
 * may point elsewhere. listSimVolumes turns data partitions into volumes and keeps their GUIDs in
 * volumes.xml, where later listings and the volume calls find them. Each test starts with an empty
 * root; ebr writes into an image, so mbrDisk must have created it first.
 */
#include "hostagents/platform/sim_store.h"

#include "hostagents/platform/file_io.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/physical_drives.h"
#include "hostagents/platform/volumes.h"
#include "hostagents/platform/volumes_file.h"
#include "hostagents/platform/win32_errors.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// 16 MiB are 32768 sectors of 512 bytes; the partitions that are meant to fit end at sector 24576
// at the latest.
constexpr uint64_t kSimStoreDiskSize = 16u << 20;

class SimStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = fs::temp_directory_path() / ("zur-simstore-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "disks");
        setenv("ZUROZIRA_PLATFORM_ROOT", root_.c_str(), 1);
    }
    void TearDown() override
    {
        fs::remove_all(root_);
        unsetenv("ZUROZIRA_PLATFORM_ROOT");
    }

    // A sparse image whose MBR holds the given primary entries (type, first sector, sectors).
    void mbrDisk(uint32_t number, const std::vector<std::tuple<uint8_t, uint32_t, uint32_t>>& entries)
    {
        fs::path image = root_ / "disks" / (std::to_string(number) + ".img");
        {
            // The stream only creates the file, since resize_file needs an existing one; growing
            // it then gives an image that reads as zeros.
            std::ofstream create(image);
        }
        fs::resize_file(image, kSimStoreDiskSize);
        std::vector<uint8_t> sector(512, 0);
        for (size_t slot = 0; slot < entries.size(); ++slot) {
            auto [type, first, count] = entries[slot];
            // The table starts at byte 446 with 16 bytes per entry, so slot 2, counted from 0,
            // begins at 478. At most four entries may be passed: a fifth would begin at 510, on
            // the signature, and run past the sector.
            uint8_t* e = &sector[446 + 16 * slot];
            e[4] = type;
            for (int i = 0; i < 4; ++i) {
                // The lowest byte goes first, whatever the host's byte order: 2048 (0x800) is
                // stored as 00 08 00 00.
                e[8 + i] = static_cast<uint8_t>(first >> (8 * i));
                e[12 + i] = static_cast<uint8_t>(count >> (8 * i));
            }
        }
        sector[510] = 0x55;
        sector[511] = 0xAA;
        // Opening for reading and writing keeps the contents; with out alone the image would be
        // cut to nothing and lose the size set above.
        std::fstream out(image, std::ios::in | std::ios::out | std::ios::binary);
        out.write(reinterpret_cast<const char*>(sector.data()), 512);
    }
    // An extended boot record at the sector, with one logical partition (first sector relative to it).
    void ebr(uint32_t number, uint32_t sector, uint8_t type, uint32_t first, uint32_t count)
    {
        // Only the first entry gets filled. The second, which could lead to a further extended
        // boot record, stays zero and ends the chain.
        std::vector<uint8_t> bytes(512, 0);
        bytes[446 + 4] = type;
        for (int i = 0; i < 4; ++i) {
            bytes[446 + 8 + i] = static_cast<uint8_t>(first >> (8 * i));
            bytes[446 + 12 + i] = static_cast<uint8_t>(count >> (8 * i));
        }
        bytes[510] = 0x55;
        bytes[511] = 0xAA;
        std::fstream out(root_ / "disks" / (std::to_string(number) + ".img"),
                         std::ios::in | std::ios::out | std::ios::binary);
        // The cast comes before the multiplication so that a high sector number does not wrap
        // around in 32 bits.
        out.seekp(static_cast<std::streamoff>(sector) * 512);
        out.write(reinterpret_cast<const char*>(bytes.data()), 512);
    }
    // An existing file is replaced, which lets a test change a disk's .conf between two reads.
    void writeFile(const fs::path& relative, const std::string& text) { std::ofstream(root_ / relative) << text; }
    std::string readFile(const fs::path& relative)
    {
        std::ifstream in(root_ / relative);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    fs::path root_;
};

TEST_F(SimStoreTest, DiskNamesAreTheirNumberInAnyCase)
{
    const struct {
        const wchar_t* name;
        std::optional<uint32_t> number;
    } cases[] = {
        {L"\\\\.\\PHYSICALDRIVE0", 0u},           {L"\\\\.\\PhysicalDrive12", 12u},
        {L"\\\\.\\physicaldrive3", 3u},           {L"\\\\.\\PHYSICALDRIVE", {}},
        {L"\\\\.\\PHYSICALDRIVE1a", {}},          {L"\\\\?\\PHYSICALDRIVE1", {}},
        {L"\\\\.\\PHYSICALDRIVE99999999999", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::simDiskNumber(c.name), c.number) << std::string(c.name, c.name + wcslen(c.name));
    EXPECT_EQ(platform::simDiskName(7), L"\\\\.\\PHYSICALDRIVE7");
}

TEST_F(SimStoreTest, SideRecordDefaultsReadsWritesAndKeepsUnknownKeys)
{
    mbrDisk(2, {});
    platform::SimDiskRecord record;
    // There is no 2.conf yet, so these are the defaults: present, online, writable and without an
    // identifier.
    ASSERT_TRUE(platform::readSimDiskRecord(2, record));
    EXPECT_TRUE(record.present);
    EXPECT_TRUE(record.online);
    EXPECT_FALSE(record.readOnly);
    EXPECT_TRUE(record.page83.empty());

    writeFile("disks/2.conf", "# staging LUN\nonline=false\npage83=600A0B80\nscsiadapter=Port3\nscsibus=1\n"
                              "scsitarget=2\nscsilun=7\nvendorkey=kept as is\n");
    ASSERT_TRUE(platform::readSimDiskRecord(2, record));
    EXPECT_FALSE(record.online);
    EXPECT_EQ(record.page83, "600A0B80");
    EXPECT_EQ(record.scsiAdapter, "Port3");
    EXPECT_EQ(record.scsiLun, 7);
    record.readOnly = true;
    // The record is written back whole, so a key the store does not know must travel in otherKeys
    // or it would be lost here.
    ASSERT_TRUE(platform::writeSimDiskRecord(2, record));
    platform::SimDiskRecord again;
    ASSERT_TRUE(platform::readSimDiskRecord(2, again));
    EXPECT_TRUE(again.readOnly);
    EXPECT_EQ(again.scsiBus, 1u);
    EXPECT_EQ(again.otherKeys.at("vendorkey"), "kept as is");

    // A value that does not read as its type fails the record; so does a disk without an image.
    for (const char* bad : {"online=maybe\n", "scsilun=70000\n", "page83=XYZ\n", "no equals sign\n"}) {
        // One bad line is enough to fail the record. 70000 reads as a number but is out of range
        // for scsilun, and XYZ is not hexadecimal.
        writeFile("disks/2.conf", bad);
        EXPECT_FALSE(platform::readSimDiskRecord(2, record)) << bad;
        EXPECT_EQ(platform::getLastError(), platform::ERROR_INVALID_DATA) << bad;
    }
    EXPECT_FALSE(platform::readSimDiskRecord(5, record));
    EXPECT_FALSE(platform::writeSimDiskRecord(5, record));
    // The side file holds one key per line, so a caption with a line break could not be read back
    // as written.
    record.caption = "two\nlines";
    EXPECT_FALSE(platform::writeSimDiskRecord(2, record));
}

TEST_F(SimStoreTest, DataPartitionsBecomeVolumesWithGuidsKeptInVolumesXml)
{
    // Disk 0: two primary data partitions around an empty slot and an extended container with one logical
    // partition; disk 1 not present; disk 3 has a table that does not add up.
    mbrDisk(0, {{0x07, 2048, 4096}, {0x00, 0, 0}, {0x0f, 8192, 4096}, {0x0c, 16384, 8192}});
    // The logical partition counts from the container's start: 8192 + 2048 = 10240, the sector of
    // volumes[2] below.
    ebr(0, 8192, 0x07, 2048, 1024);
    mbrDisk(1, {{0x07, 2048, 4096}});
    writeFile("disks/1.conf", "present=false\n");
    // 2^30 sectors are 512 GiB, far beyond the 16 MiB image.
    mbrDisk(3, {{0x07, 2048, 1u << 30}});
    // This name is not a number, so the file does not count as a disk.
    writeFile("disks/notadisk.img", "");

    std::vector<platform::SimDisk> disks = platform::listSimDisks();
    ASSERT_EQ(disks.size(), 3u);
    EXPECT_EQ(disks[0].number, 0u);
    EXPECT_EQ(disks[0].size, kSimStoreDiskSize);
    EXPECT_EQ(disks[0].layout.style, platform::PARTITION_STYLE_MBR);
    EXPECT_FALSE(disks[1].record.present);
    EXPECT_EQ(disks[2].number, 3u);
    // A bad table costs the disk its partitions but not its place in the list.
    EXPECT_FALSE(disks[2].layoutError.empty());
    EXPECT_TRUE(disks[2].layout.partitions.empty());

    // Table order: the primary slots, then the logical partitions.
    std::vector<platform::SimVolume> volumes = platform::listSimVolumes();
    // All three lie on disk 0: two primary partitions and the logical one, while the container
    // itself is no volume. Disk 1 is not present and disk 3 has no usable table, so neither adds
    // any.
    ASSERT_EQ(volumes.size(), 3u);
    EXPECT_EQ(volumes[0].offset, 2048u * 512);
    EXPECT_EQ(volumes[0].length, 4096u * 512);
    EXPECT_EQ(volumes[1].offset, 16384u * 512);
    EXPECT_EQ(volumes[2].offset, 10240u * 512);
    EXPECT_EQ(volumes[2].length, 1024u * 512);
    EXPECT_NE(volumes[0].guidPath, volumes[1].guidPath);
    EXPECT_EQ(volumes[0].guidPath.rfind(L"\\\\?\\Volume{", 0), 0u);

    // The same partitions are the same volumes next time, and the volume calls find them.
    std::vector<platform::SimVolume> again = platform::listSimVolumes();
    ASSERT_EQ(again.size(), 3u);
    for (size_t i = 0; i < again.size(); ++i)
        EXPECT_EQ(again[i].guidPath, volumes[i].guidPath) << i;
    std::wstring name;
    ASSERT_TRUE(platform::getVolumeNameForVolumeMountPointW(volumes[1].guidPath, name));
    EXPECT_EQ(name, volumes[1].guidPath);
    std::string xml = readFile("volumes.xml");
    // A volume is recorded by disk number and byte offset: 16384 * 512 = 8388608 is volumes[1].
    EXPECT_NE(xml.find("disk=\"0\" offset=\"8388608\""), std::string::npos) << xml;

    // A volumes.xml that does not add up is left alone: its partitions get no name.
    writeFile("volumes.xml", "<volumes>");
    // Writing a new file over the unreadable one would give the partitions other GUIDs, so nothing
    // is listed and the text stays as it was.
    EXPECT_TRUE(platform::listSimVolumes().empty());
    EXPECT_EQ(readFile("volumes.xml"), "<volumes>");
}

} // namespace

namespace {

TEST_F(SimStoreTest, ADiskThatTheDriveTableNamesIsListedWithItsVolumes)
{
    // Disk 4's image lies outside disks/, named by the physical-drive table; disk 2 is an image as usual.
    mbrDisk(2, {{0x07, 2048, 4096}});
    mbrDisk(9, {{0x07, 2048, 4096}, {0x07, 8192, 4096}});
    // Once moved out of disks/ the image is no longer disk 9; the drive table alone leads to it,
    // under the number 4.
    fs::rename(root_ / "disks" / "9.img", root_ / "elsewhere.img");
    ASSERT_TRUE(platform::setPhysicalDrive(4, (root_ / "elsewhere.img").string()));

    std::vector<platform::SimDisk> disks = platform::listSimDisks();
    ASSERT_EQ(disks.size(), 2u);
    EXPECT_EQ(disks[1].number, 4u);
    EXPECT_EQ(disks[1].size, kSimStoreDiskSize);
    EXPECT_EQ(disks[1].layout.partitions.size(), 2u);
    platform::SimDiskRecord record;
    EXPECT_TRUE(platform::readSimDiskRecord(4, record));

    std::vector<platform::SimVolume> volumes = platform::listSimVolumes();
    // One volume comes from disk 2 and two from disk 4, in order of the disk numbers.
    ASSERT_EQ(volumes.size(), 3u);
    EXPECT_EQ(volumes[1].disk, 4u);
    EXPECT_EQ(volumes[1].offset, 2048u * 512);
    EXPECT_EQ(volumes[2].offset, 8192u * 512);
    char bytes[2] = {};
    // Bytes 510 and 511 hold the signature that mbrDisk wrote before the image was moved.
    ASSERT_TRUE(platform::readSimDiskBytes(4, 510, bytes, 2)) << "its bytes are the table's file";
    EXPECT_EQ(static_cast<uint8_t>(bytes[1]), 0xAA);

    // The volume knows where it lies, through the drive the table names.
    platform::HANDLE volume = platform::createFileW(volumes[2].guidPath.substr(0, volumes[2].guidPath.size() - 1), 0,
                                                    platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE,
                                                    platform::OPEN_EXISTING, platform::FILE_FLAG_BACKUP_SEMANTICS);
    ASSERT_NE(volume, platform::INVALID_HANDLE_VALUE);
    std::vector<platform::DiskExtent> extents;
    EXPECT_TRUE(platform::getVolumeDiskExtents(volume, extents));
    platform::closeHandle(volume);
    ASSERT_EQ(extents.size(), 1u);
    EXPECT_EQ(extents[0].diskNumber, 4u);
    EXPECT_EQ(extents[0].startingOffset, 8192u * 512);
}

} // namespace

namespace {

// A dynamic volume spanning disks: its own partition's extent first, then those its element names; a word that
// does not read leaves it with no extents to tell, never with the ones that did.
TEST_F(SimStoreTest, ASpannedVolumeAnswersEveryExtentInOrder)
{
    mbrDisk(1, {{0x07, 2048, 4096}});
    // Type 0x42 marks partitions of a dynamic disk. They become no volumes of their own, so only
    // the one on disk 1 is listed.
    mbrDisk(2, {{0x42, 2048, 4096}, {0x42, 8192, 2048}});
    std::vector<platform::SimVolume> volumes = platform::listSimVolumes();
    ASSERT_EQ(volumes.size(), 1u);
    const std::string guid = platform::guidOfVolumePath(volumes[0].guidPath);
    // Stores the words as the volume's extents attribute, opens the volume anew and returns 0 or
    // the error of the query.
    auto extentsOf = [&](const std::string& words, std::vector<platform::DiskExtent>& extents) {
        EXPECT_TRUE(platform::setVolumeAttribute(guid, "extents", words));
        // The path is passed without its final backslash: in Win32 that names the volume itself,
        // while with it the path names the root folder.
        platform::HANDLE volume = platform::createFileW(volumes[0].guidPath.substr(0, volumes[0].guidPath.size() - 1),
                                                        0, platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE,
                                                        platform::OPEN_EXISTING, platform::FILE_FLAG_BACKUP_SEMANTICS);
        EXPECT_NE(volume, platform::INVALID_HANDLE_VALUE);
        bool read = platform::getVolumeDiskExtents(volume, extents);
        // The error is read before closeHandle, which may set another one.
        uint32_t error = platform::getLastError();
        platform::closeHandle(volume);
        return read ? 0u : error;
    };
    std::vector<platform::DiskExtent> extents;
    // Each word is a disk and a byte offset, and the length comes from the partition starting
    // there: 4194304 / 512 is sector 8192 with 2048 sectors, 1048576 / 512 is sector 2048. With
    // the volume's own partition in front that makes three extents.
    ASSERT_EQ(extentsOf("2:4194304 2:1048576", extents), 0u);
    ASSERT_EQ(extents.size(), 3u);
    EXPECT_EQ(extents[0].diskNumber, 1u);
    EXPECT_EQ(extents[1].diskNumber, 2u);
    EXPECT_EQ(extents[1].startingOffset, 8192u * 512);
    EXPECT_EQ(extents[1].length, 2048u * 512);
    EXPECT_EQ(extents[2].startingOffset, 2048u * 512);

    std::vector<platform::DiskExtent> none;
    // The first word reads well and the second does not; the whole query fails.
    EXPECT_EQ(extentsOf("2:4194304 2:x", none), platform::ERROR_INVALID_FUNCTION);
    // This is one byte past the start of the partition at 4194304, and an extent must name the
    // exact start.
    EXPECT_EQ(extentsOf("2:4194305", none), platform::ERROR_NOT_FOUND);
    EXPECT_TRUE(none.empty());
}

} // namespace
