/*
 * Exercises opening a VHDX file, finding its parent, and looking up virtual offsets and raw bytes
 * through it. Most tests write a small file with chosen or damaged fields, then check the result
 * of open, the stored sizes and the logged text. The last one lets qemu fill a disk and holds the
 * offsets found against qemu's own raw copy. Paths given to the reader start at C:, which the
 * fixture maps to a temporary folder through an environment variable; that variable is shared by
 * the process, so these tests cannot run side by side in it.
 */
#include "hostagents/zurozira/hyperv/vhdx.h"

#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/hyperv/testing/qemu_disk_test.h"
#include "hostagents/zurozira/hyperv/testing/vhdx_test_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

namespace fs = std::filesystem;
using hyperv_testing::kVhdxMiB;
using hyperv_testing::VhdxTestFile;

class VhdxTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp fills in the X characters in place, so the template has to be a writable array.
        char pattern[] = "/tmp/vhdx_test.XXXXXX";
        root_ = mkdtemp(pattern);
        setenv("ZUROZIRA_PLATFORM_ROOT", root_.c_str(), 1);
        c_ = root_ / "drives" / "C";
        fs::create_directories(c_ / "vms" / "a" / "b");
        fs::create_directories(c_ / "base");
    }
    void TearDown() override
    {
        fs::remove_all(root_);
        unsetenv("ZUROZIRA_PLATFORM_ROOT");
    }
    // One byte is enough for a parent: the tests using it ask for its path, and opening the child
    // succeeds although this file is no VHDX.
    void touch(const fs::path& path) { std::ofstream(path) << "x"; }

    fs::path root_, c_;
};

TEST_F(VhdxTest, OpensABaseDiskWithItsSizes)
{
    VhdxTestFile spec;
    spec.virtualSize = 10 * kVhdxMiB;
    spec.blockSize = 4 * kVhdxMiB;
    hyperv_testing::writeVhdxTestFile((c_ / "d.vhdx").string(), spec);
    Vhdx vhdx(L"C:\\d.vhdx");
    ASSERT_TRUE(vhdx.open(0));
    EXPECT_EQ(vhdx.virtualSize(), 10 * kVhdxMiB);
    EXPECT_EQ(vhdx.blockSize(), 4 * kVhdxMiB);
    // 10 MiB in blocks of 4 MiB makes 2.5, rounded up: the last block is only half used.
    EXPECT_EQ(vhdx.blockCount(), 3u);
    EXPECT_FALSE(vhdx.hasParent());
    EXPECT_EQ(vhdx.getParentPath(), L"");

    Vhdx missing(L"C:\\none.vhdx");
    EXPECT_FALSE(missing.open(0));
    EXPECT_EQ(missing.openResult(), kVhdxError);
}

TEST_F(VhdxTest, ParentLocatorResolution)
{
    touch(c_ / "vms" / "a" / "b" / "p.vhdx");
    touch(c_ / "vms" / "p.vhdx");
    touch(c_ / "base" / "parent.vhdx");
    // Relative paths start from the child's folder, so from vms\a\b two steps up lead to vms and
    // three to the drive's root. The relative path is tried first and the absolute one next; with
    // neither file there, open still succeeds and only the path is empty.
    struct Case {
        const char* name;
        const wchar_t* relative;
        const wchar_t* absolute;
        const wchar_t* parent;
    } cases[] = {
        {"same folder", L".\\p.vhdx", L"", L"C:\\vms\\a\\b\\p.vhdx"},
        {"two up", L"..\\..\\p.vhdx", L"", L"C:\\vms\\p.vhdx"},
        {"up and down", L".\\..\\..\\..\\base\\parent.vhdx", L"", L"C:\\base\\parent.vhdx"},
        {"absolute when the relative one is missing", L"..\\gone.vhdx", L"C:\\base\\parent.vhdx",
         L"C:\\base\\parent.vhdx"},
        {"relative first", L".\\p.vhdx", L"C:\\base\\parent.vhdx", L"C:\\vms\\a\\b\\p.vhdx"},
        {"neither exists", L".\\gone.vhdx", L"C:\\gone.vhdx", L""},
    };
    for (const Case& c : cases) {
        VhdxTestFile spec;
        spec.hasParent = true;
        spec.relativePath = c.relative;
        spec.absolutePath = c.absolute;
        hyperv_testing::writeVhdxTestFile((c_ / "vms" / "a" / "b" / "child.vhdx").string(), spec);
        Vhdx vhdx(L"C:\\vms\\a\\b\\child.vhdx");
        ASSERT_TRUE(vhdx.open(0)) << c.name;
        EXPECT_TRUE(vhdx.hasParent()) << c.name;
        EXPECT_EQ(vhdx.getParentPath(), c.parent) << c.name;
    }
}

TEST_F(VhdxTest, AReopenForgetsTheEarlierParent)
{
    touch(c_ / "p.vhdx");
    VhdxTestFile spec;
    spec.hasParent = true;
    spec.relativePath = L".\\p.vhdx";
    hyperv_testing::writeVhdxTestFile((c_ / "child.vhdx").string(), spec);
    Vhdx vhdx(L"C:\\child.vhdx");
    ASSERT_TRUE(vhdx.open(0));
    EXPECT_EQ(vhdx.getParentPath(), L"C:\\p.vhdx");
    // The same object is opened again after the parent is gone; a path kept from the first open
    // would still be returned here.
    fs::remove(c_ / "p.vhdx");
    ASSERT_TRUE(vhdx.open(0));
    EXPECT_EQ(vhdx.getParentPath(), L"");
    EXPECT_TRUE(vhdx.open(1)) << "reading and writing";
    EXPECT_FALSE(vhdx.open(2)) << "no other mode is offered";
}

size_t occurrences(const std::string& text, const std::string& part)
{
    size_t n = 0;
    // Moving on by one character counts overlapping matches too, so "aa" occurs twice in "aaa". An
    // empty part would match at each position and once more at the end.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

TEST_F(VhdxTest, AVhdFileIsRefusedWithBothSignatures)
{
    // The std::string keeps its 600 zero bytes, which a C string would lose, so the file is 608
    // bytes long and only its signature is wrong for this check.
    std::ofstream(c_ / "old.vhd") << std::string("conectix") + std::string(600, '\0');
    std::ofstream(c_ / "tiny.vhdx") << "vhd";
    core_testing::LogCapture log;
    Vhdx vhd(L"C:\\old.vhd");
    EXPECT_FALSE(vhd.open(0));
    EXPECT_EQ(vhd.openResult(), kVhdxError);
    // The message shows both signatures as hex, byte by byte: 63 is c, 6f is o, and so on through
    // conectix. The 3-byte file below yields just the bytes it has, 766864.
    EXPECT_NE(log.text().find("Vhdx::open: File C:\\old.vhd does not appear to be a VHDX file: signature is "
                              "636f6e6563746978 but must be 7668647866696c65"),
              std::string::npos)
        << log.text();
    Vhdx tiny(L"C:\\tiny.vhdx");
    EXPECT_FALSE(tiny.open(0));
    EXPECT_NE(log.text().find("signature is 766864 but must be"), std::string::npos) << log.text();
    Vhdx missing(L"C:\\none.vhdx");
    EXPECT_FALSE(missing.open(1));
    EXPECT_NE(log.text().find("Vhdx::open: Unable to open C:\\none.vhdx with write access: "), std::string::npos)
        << log.text();
}

TEST_F(VhdxTest, RegionTablesAndMetadataItems)
{
    // The region table exists twice, at 192 KiB and 256 KiB. Damage to the first alone must not
    // stop the open, since the second takes over. An unknown region stops it only when marked as
    // required, and file parameters may be longer than the 8 bytes the reader knows but not
    // shorter.
    struct Case {
        const char* name;
        void (*change)(VhdxTestFile&);
        int result;
        const char* message; // logged once
    } cases[] = {
        {"sound file", [](VhdxTestFile&) {}, kVhdxSuccess, nullptr},
        {"bad first checksum", [](VhdxTestFile& f) { f.corruptFirstRegionTable = true; }, kVhdxSuccess,
         "Vhdx::loadOffsets: Invalid checksum for region header at offset 192K in C:\\d.vhdx: expected 0x"},
        {"first table without metadata", [](VhdxTestFile& f) { f.firstRegionTableLacksMetadata = true; }, kVhdxSuccess,
         nullptr},
        {"optional unknown region", [](VhdxTestFile& f) { f.unknownRegion = 1; }, kVhdxSuccess, nullptr},
        {"required unknown region", [](VhdxTestFile& f) { f.unknownRegion = 2; }, kVhdxNotSupported,
         "Vhdx::loadOffsets: Unsupported but required region 01020304-0506-0708-090A-0B0C0D0E0F10 found in "
         "C:\\d.vhdx"},
        {"file parameters of 16 bytes", [](VhdxTestFile& f) { f.fileParametersLength = 16; }, kVhdxSuccess,
         "Vhdx::loadMetadata: sizeof(VHDX_FILE_PARAMETERS) [8] doesn't match the entry length [16]"},
        {"file parameters of 4 bytes", [](VhdxTestFile& f) { f.fileParametersLength = 4; }, kVhdxError,
         "Vhdx::loadMetadata: sizeof(VHDX_FILE_PARAMETERS) [8] doesn't match the entry length [4]"},
    };
    for (const Case& c : cases) {
        VhdxTestFile spec;
        spec.virtualSize = 10 * kVhdxMiB;
        spec.blockSize = 4 * kVhdxMiB;
        spec.hasParent = true;
        c.change(spec);
        hyperv_testing::writeVhdxTestFile((c_ / "d.vhdx").string(), spec);
        core_testing::LogCapture log;
        Vhdx vhdx(L"C:\\d.vhdx");
        EXPECT_EQ(vhdx.open(0), c.result == kVhdxSuccess) << c.name;
        EXPECT_EQ(vhdx.openResult(), c.result) << c.name;
        if (c.message) {
            EXPECT_EQ(occurrences(log.text(), c.message), 1u) << c.name << "\n" << log.text();
        }
        if (c.result != kVhdxSuccess)
            continue;
        EXPECT_EQ(vhdx.blockSize(), 4 * kVhdxMiB) << c.name;
        EXPECT_EQ(vhdx.virtualSize(), 10 * kVhdxMiB) << c.name;
        EXPECT_TRUE(vhdx.hasParent()) << c.name;
    }

    // Neither table usable: the reader says so instead of guessing.
    VhdxTestFile spec;
    spec.corruptFirstRegionTable = true;
    hyperv_testing::writeVhdxTestFile((c_ / "d.vhdx").string(), spec);
    std::fstream file(c_ / "d.vhdx", std::ios::in | std::ios::out | std::ios::binary);
    // Damages the second table, which begins at 256 KiB. Its checksum covers the whole 64 KiB, so
    // one changed byte is enough to reject it; the close below gets that byte into the file before
    // the reader opens it.
    file.seekp(256 * 1024 + 1000);
    file.put('\x7f');
    file.close();
    core_testing::LogCapture log;
    Vhdx vhdx(L"C:\\d.vhdx");
    EXPECT_FALSE(vhdx.open(0));
    EXPECT_NE(log.text().find("Vhdx::loadOffsets: Unable to find BAT and Metadata offsets in the Region Tables for "
                              "C:\\d.vhdx"),
              std::string::npos)
        << log.text();
}

TEST_F(VhdxTest, FindOffsetAnswersEachEntryState)
{
    // Eight 2 MiB blocks, block n in state n; blocks 4 to 7 name data in the file. Block 7's sectors are in the
    // file where the first chunk's sector bitmap says so: its first sector only.
    const uint64_t mib = kVhdxMiB;
    VhdxTestFile spec;
    spec.virtualSize = 16 * mib;
    spec.blockSize = 2 * mib;
    // Blocks 4 to 7 are placed at 18, 20, 22 and 24 MiB, one block length apart, so their data
    // does not overlap.
    for (uint64_t state = 0; state < 8; ++state)
        spec.entries[state] = {state, state >= 4 ? 10 + 2 * state : 0};
    // Bitmap 0 covers 2^23 sectors of 512 bytes, which is 4 GiB and thus this whole disk. Block 7
    // starts at sector 14 MiB / 512 = 28672, and one sector from there is marked as present.
    spec.sectorBitmaps[0] = {{7 * 2 * mib / 512, 1}};
    hyperv_testing::writeVhdxTestFile((c_ / "d.vhdx").string(), spec);

    using L = VhdxOffsetLookup;
    // An absent sector of a partially present block still gets its place in the file, 24 MiB +
    // 512, so a nonzero offset alone does not mean that data is there.
    struct Case {
        uint64_t virtualOffset;
        L answer;
        uint64_t fileOffset;
    } cases[] = {
        {0, L::NotPresent, 0},
        {2 * mib + 7, L::NotPresent, 0},
        {4 * mib, L::Zero, 0},
        {6 * mib + 4095, L::Zero, 0},
        {8 * mib, L::Failed, 0},  // state 4
        {10 * mib, L::Failed, 0}, // state 5
        {12 * mib + 5, L::Found, 22 * mib + 5},
        {14 * mib + 511, L::Found, 24 * mib + 511},
        {14 * mib + 512, L::NotPresent, 24 * mib + 512},
        {16 * mib, L::Failed, 0}, // past the disk
    };
    Vhdx vhdx(L"C:\\d.vhdx");
    ASSERT_TRUE(vhdx.open(0));
    for (const Case& c : cases) {
        core_testing::LogCapture log;
        uint64_t fileOffset = 99;
        EXPECT_EQ(vhdx.findOffset(c.virtualOffset, fileOffset), c.answer) << c.virtualOffset;
        EXPECT_EQ(fileOffset, c.fileOffset) << c.virtualOffset;
        // Both sides are truth values: the message has to be there for Failed and absent for the
        // other answers.
        EXPECT_EQ(log.text().find("Vhdx::findOffset: Unable to find the VHDX offset for virtual offset " +
                                  std::to_string(c.virtualOffset)) != std::string::npos,
                  c.answer == L::Failed)
            << c.virtualOffset << "\n"
            << log.text();
    }

    // A partially present block whose chunk has no sector bitmap in the file has none of its sectors there.
    spec.sectorBitmaps.clear();
    hyperv_testing::writeVhdxTestFile((c_ / "d.vhdx").string(), spec);
    // The same object opens the rewritten file; with the old bitmap still in memory, sector 28672
    // would be found.
    ASSERT_TRUE(vhdx.open(0));
    uint64_t fileOffset = 0;
    EXPECT_EQ(vhdx.findOffset(14 * mib, fileOffset), L::NotPresent);
}

TEST_F(VhdxTest, LoadAndSaveTransferWholeLengthsOnly)
{
    VhdxTestFile spec;
    hyperv_testing::writeVhdxTestFile((c_ / "d.vhdx").string(), spec);
    uint64_t size = fs::file_size(c_ / "d.vhdx");
    const uint8_t bytes[4] = {1, 2, 3, 4};
    uint8_t back[4] = {};
    core_testing::LogCapture log;

    Vhdx reader(L"C:\\d.vhdx");
    ASSERT_TRUE(reader.open(0));
    EXPECT_FALSE(reader.save(size - 4, bytes, 4)) << "opened for reading";
    EXPECT_NE(log.text().find("Vhdx::save: Writing 4 bytes to C:\\d.vhdx at offset"), std::string::npos);

    Vhdx writer(L"C:\\d.vhdx");
    ASSERT_TRUE(writer.open(1));
    ASSERT_TRUE(writer.save(size - 4, bytes, 4));
    // The reader was opened before the write and the writer is still open, so saved bytes must
    // reach the file without waiting for a close.
    ASSERT_TRUE(reader.load(size - 4, back, 4));
    EXPECT_EQ(std::vector<uint8_t>(back, back + 4), std::vector<uint8_t>(bytes, bytes + 4));
    // Only two bytes are left from size - 2, and a short read counts as a failure.
    EXPECT_FALSE(reader.load(size - 2, back, 4));
    EXPECT_NE(log.text().find("Vhdx::load: Reading 4 bytes from C:\\d.vhdx at offset " + std::to_string(size - 2) +
                              " read 2 bytes instead"),
              std::string::npos)
        << log.text();
    EXPECT_FALSE(reader.load(uint64_t(1) << 63, back, 4)) << "an offset no file can have";
    EXPECT_EQ(fs::file_size(c_ / "d.vhdx"), size);
}

class VhdxQemuTest : public hyperv_testing::QemuDiskTest {};

TEST_F(VhdxQemuTest, FoundOffsetsHoldTheDisksBytes)
{
    const uint64_t mib = kVhdxMiB;
    const std::string disk = host("q.vhdx"), raw = host("q.raw");
    ASSERT_TRUE(hyperv_testing::makeQemuVhdx(disk, 12 * mib, mib, {}));
    const std::pair<uint64_t, uint64_t> writes[] = {
        {0, 4096}, {mib + 512, 3000}, {5 * mib - 4096, 8192}, {11 * mib, mib}};
    // The pattern grows before each use, giving 0x33, 0x55, 0x77 and 0x99, so no written byte is
    // zero and each of the four ranges has its own value.
    uint8_t pattern = 0x11;
    for (const auto& [offset, length] : writes)
        ASSERT_TRUE(hyperv_testing::qemuWritePattern(disk, offset, length, pattern += 0x22));
    ASSERT_TRUE(hyperv_testing::qemuConvertToRaw(disk, raw));
    std::ifstream rawIn(raw, std::ios::binary), diskIn(disk, std::ios::binary);
    const std::vector<char> virtualBytes((std::istreambuf_iterator<char>(rawIn)), std::istreambuf_iterator<char>());
    const std::vector<char> fileBytes((std::istreambuf_iterator<char>(diskIn)), std::istreambuf_iterator<char>());
    ASSERT_EQ(virtualBytes.size(), 12 * mib);

    Vhdx vhdx(L"C:\\q.vhdx");
    ASSERT_TRUE(vhdx.open(0));
    size_t found = 0;
    for (uint64_t offset = 0; offset < 12 * mib; offset += 512) {
        uint64_t at = 0;
        VhdxOffsetLookup answer = vhdx.findOffset(offset, at);
        ASSERT_NE(answer, VhdxOffsetLookup::Failed) << offset;
        if (answer != VhdxOffsetLookup::Found) {
            EXPECT_TRUE(std::all_of(virtualBytes.begin() + offset, virtualBytes.begin() + offset + 512, [](char c) {
                return c == 0;
            })) << offset;
            continue;
        }
        ++found;
        // Checked first and fatal, because the comparison would otherwise read past the end of the
        // vector.
        ASSERT_LE(at + 512, fileBytes.size()) << offset;
        ASSERT_TRUE(std::equal(fileBytes.begin() + at, fileBytes.begin() + at + 512, virtualBytes.begin() + offset))
            << offset;
    }
    // Every written sector lies in a block that was allocated for it.
    EXPECT_GE(found, (4096 + 3000 + 8192 + mib) / 512);
}

} // namespace
