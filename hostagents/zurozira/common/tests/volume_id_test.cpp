/*
 * Runs getVolumeId against a disk image partitioned by the real sfdisk tool and compares the
 * descriptor with sfdisk's own dump and with raw bytes of the image. A test first partitions the
 * image, then reads the dump, and then writes a volumes.xml that places drive D: at a byte offset
 * on that disk. Later cases damage the table or the volume entry and check that the lookup fails
 * with a single log line. All files live under a temporary platform root, and the tests are
 * skipped where sfdisk is not installed.
 */
#include "hostagents/zurozira/common/volume_descriptor.h"

#include "hostagents/platform/atomic_file.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"

#include "hostagents/zurozira/common/tests/shell_output.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

namespace fs = std::filesystem;

namespace {

std::string run(const std::string& command, int* status = nullptr)
{
    return common_testing::shellOutput(command, status);
}

std::vector<uint8_t> bytesAt(const fs::path& file, uint64_t offset, size_t count)
{
    std::ifstream in(file, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::vector<uint8_t> bytes(count);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(count));
    return bytes;
}

void writeBytes(const fs::path& file, uint64_t offset, const std::vector<uint8_t>& bytes)
{
    // Opening for both input and output keeps the existing content, so only the given bytes
    // change; output alone would truncate the image.
    std::fstream io(file, std::ios::binary | std::ios::in | std::ios::out);
    io.seekp(static_cast<std::streamoff>(offset));
    io.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Disk 1 of a fresh platform root, partitioned by sfdisk from a script; D: is a volume on one of its partitions.
class VolumeIdTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip in SetUp also keeps the test body from running.
        if (run("command -v sfdisk").empty())
            GTEST_SKIP() << "sfdisk is not installed";
        fs::create_directories(root_.path() / "disks");
        fs::create_directories(root_.path() / "drives/D");
        fs::create_directories(root_.path() / "drives/C/mnt/data");
    }
    fs::path image() const { return root_.path() / "disks/1.img"; }

    void partition(const std::string& script)
    {
        {
            // Empties the image first, so that the resize yields only zeros. Without this, a table
            // from an earlier case, such as a GPT header, could survive under the new one.
            std::ofstream(image(), std::ios::binary).close();
        }
        fs::resize_file(image(), 64ull << 20);
        int status = 0;
        // The script passes through printf, which turns each \n into a line break, so sfdisk sees
        // one partition per line. Its error output is merged in to explain a failed assertion.
        std::string out = run(
            "printf '" + script + "' | sfdisk --no-reread --no-tell-kernel -q " + image().string() + " 2>&1", &status);
        ASSERT_EQ(status, 0) << out;
    }

    // (start, size) of each partition in sfdisk's dump, in bytes.
    std::vector<std::pair<uint64_t, uint64_t>> dumpedPartitions()
    {
        std::string dump = run("sfdisk --dump " + image().string());
        std::regex entry("start=\\s*([0-9]+), size=\\s*([0-9]+)");
        std::vector<std::pair<uint64_t, uint64_t>> out;
        // The dump counts in sectors of 512 bytes, so a start of 2048 becomes 1048576.
        for (std::sregex_iterator it(dump.begin(), dump.end(), entry), end; it != end; ++it)
            out.emplace_back(std::stoull((*it)[1]) * 512, std::stoull((*it)[2]) * 512);
        return out;
    }

    void volumeOn(uint64_t offset, const std::string& extra = "")
    {
        // Replaces the whole volumes.xml, so there is one volume at a time, reachable as D: and
        // through the folder C:\mnt\data. The pipe in the label makes the text form go through
        // escaping.
        std::string xml = "<volumes>\n  <volume guid=\"{11111111-2222-3333-4444-555555555555}\" letter=\"D\" "
                          "mountpoint=\"C:\\mnt\\data\" disk=\"1\" offset=\"" +
                          std::to_string(offset) + "\" fs=\"NTFS\" serial=\"305419896\" label=\"Da|ta\"" + extra +
                          "/>\n</volumes>\n";
        ASSERT_EQ(platform::writeFileAtomically((root_.path() / "volumes.xml").string(), xml), 0);
    }

    core_testing::TempPlatformRoot root_{"volid"};
};

TEST_F(VolumeIdTest, MbrAndGptVolumesCarryTheirDisksTableAndSignature)
{
    struct Case {
        const char* name;
        const char* script;
        // Where the disk's identity is stored: an MBR keeps a 4-byte signature at byte 440, while
        // a GPT header, which starts at 512, keeps the 16-byte disk GUID 56 bytes in.
        uint64_t diskIdOffset;
        size_t diskIdSize;
        const char* pt;
    } cases[] = {
        {"mbr", "label: dos\\n,8MiB,7\\n,16MiB,7\\n,,83\\n", 440, 4, "MBR"},
        {"mbr-logical", "label: dos\\n,8MiB,7\\n,,5\\n,8MiB,7\\n,8MiB,83\\n", 440, 4, "MBR"},
        {"gpt", "label: gpt\\n,8MiB\\n,16MiB\\n,\\n", 512 + 56, 16, "GPT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        partition(c.script);
        auto dumped = dumpedPartitions();
        ASSERT_GE(dumped.size(), 3u);
        // Uses the second partition, so the zero-based index expected below is 1 and cannot be
        // confused with a default of 0.
        volumeOn(dumped[1].first);
        // The drive with and without its backslash, and the mounted folder, must all lead to the
        // same volume.
        for (const wchar_t* path : {L"D:\\", L"D:", L"C:\\mnt\\data"}) {
            VolumeDescriptor d;
            ASSERT_TRUE(getVolumeId(path, &d));
            EXPECT_EQ(d.partitions, dumped);
            // The id keeps the byte order found on the disk; a GUID is not rearranged into its
            // printed form.
            EXPECT_EQ(d.diskId, bytesAt(image(), c.diskIdOffset, c.diskIdSize));
            EXPECT_EQ(d.pt, c.pt);
            EXPECT_EQ(d.part, 1u);
            EXPECT_EQ(d.fsType, "NTFS");
            EXPECT_EQ(d.serial, 305419896u);
            EXPECT_EQ(d.label, "Da|ta");
            EXPECT_FALSE(d.dynamic);
            std::string line = "VOLUME: " + d.toString();
            // "VOLUME: " is 8 characters long, so this cuts the prefix off and leaves the
            // descriptor's text.
            VolumeDescriptor back(line.substr(8));
            EXPECT_TRUE(back.matches(d));
            // Compared separately because matches() does not look at the disk id.
            EXPECT_EQ(back.diskId, d.diskId);
            EXPECT_EQ(back.toString(), d.toString());
        }
        // The descriptor argument may be left out when only the success of the lookup matters.
        EXPECT_TRUE(getVolumeId(L"D:\\"));
    }
}

TEST_F(VolumeIdTest, LogicalDiskManagerPartitionsAreDynamic)
{
    // sfdisk reads types as hex, and 42 is the MBR type of a Logical Disk Manager partition.
    partition("label: dos\\n,8MiB,42\\n,8MiB,7\\n");
    auto dumped = dumpedPartitions();
    volumeOn(dumped[0].first);
    VolumeDescriptor d;
    ASSERT_TRUE(getVolumeId(L"D:\\", &d));
    EXPECT_TRUE(d.dynamic);
    EXPECT_EQ(d.part, 0u);
}

TEST_F(VolumeIdTest, EachFailingQueryLogsItsStepOnce)
{
    partition("label: gpt\\n,8MiB\\n,8MiB\\n");
    auto dumped = dumpedPartitions();
    // The cases run in this order on one image that is partitioned only once. Damage done to the
    // table therefore stays, which is why the cases that corrupt it come last and why the dump is
    // taken beforehand.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        const wchar_t* path;
        const char* message;
    } cases[] = {
        {"not a mount point", [&] { volumeOn(dumped[0].first); }, L"C:\\mnt",
         "getVolumeId: Failed to find VolumeGuid for C:\\mnt: "},
        {"no file system",
         [&] {
             // This volume has a guid and a letter but no file system, disk or offset, so the
             // lookup gets past the guid and fails at the next step.
             ASSERT_EQ(platform::writeFileAtomically((root_.path() / "volumes.xml").string(),
                                                     "<volumes><volume guid=\"{1}\" letter=\"D\"/></volumes>"),
                       0);
         },
         L"D:\\", "getVolumeId: Failed to determine filesystem information for volume D:\\ [\\\\?\\Volume{1}\\]"},
        {"no partition at its offset", [&] { volumeOn(12345 * 512); }, L"D:\\",
         "getVolumeId: Failed to get disk extents for volume D:\\"},
        {"entry array corrupt",
         [&] {
             // Restores a complete volume entry, since the cases before this one replaced it.
             volumeOn(dumped[0].first);
             // The entry array starts in the third sector at 1024, and an entry's last LBA fills
             // its bytes 40 to 47, so this changes the second-lowest byte.
             writeBytes(image(), 1024 + 41, {0x00}); // first entry's last LBA, under the array's CRC
         },
         L"D:\\", "getVolumeId: Failed to get disk extents for volume D:\\"},
        {"header corrupt",
         [&] {
             volumeOn(dumped[0].first);
             // The header starts at 512 and keeps its last usable LBA at bytes 48 to 55.
             writeBytes(image(), 512 + 48, {0x01, 0x02}); // last usable LBA, under the header's CRC
         },
         L"D:\\", "The disk structure is corrupted and unreadable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        core_testing::LogCapture log;
        VolumeDescriptor d;
        EXPECT_FALSE(getVolumeId(c.path, &d));
        std::string text = log.text();
        EXPECT_NE(text.find(c.message), std::string::npos) << text;
        size_t lines = 0;
        // Counts how often the prefix occurs; moving on by one after each find keeps the search
        // from returning the same place again.
        for (size_t pos = 0; (pos = text.find("getVolumeId:", pos)) != std::string::npos; ++pos)
            ++lines;
        EXPECT_EQ(lines, 1u) << text;
        // A failed lookup must not leave a partly filled partition list behind.
        EXPECT_TRUE(d.partitions.empty());
    }
}

} // namespace
