/*
 * Checks the on-disk form of a change bitmap and the rules for loading one, by reading and editing
 * the raw bytes of the file at fixed offsets. A test makes a bitmap with createBitmap, may change
 * or shorten its file, then has load map it and take it into use through a record of the test's
 * own. File names and header times come from the fake clock, so a second bitmap of the same file
 * and block size needs the clock moved first. Log lines are captured from standard output and
 * compared with the expected text. The name parser is tested at the end without any file.
 */
#include "hostagents/filterdriver/src/service/bitmap_file.h"

#include "hostagents/filterdriver/src/service/bitmap_store.h"
#include "hostagents/filterdriver/src/service/cbt_folders.h"
#include "hostagents/filterdriver/src/service/tests/ebr_test_root.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/system_time.h"
#include "hostagents/platform/testing/fake_clock.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/zurozira/core/system_error.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

using ebr_testing::EbrTestRoot;
using namespace std::chrono_literals;

// The sixteen bytes all differ, so a swapped field or byte order would show in the folder name
// 11223344-5566-7788-99aa-bbccddeeff01 and in header bytes 8 to 23.
const GUID kVolume{0x11223344, 0x5566, 0x7788, {0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x01}};
constexpr uint64_t kFileId = 0x1234;

// Copies the field out instead of casting a pointer, since the string's buffer promises no
// alignment for T. There is no bounds check: the caller has to know that offset + sizeof(T) lies
// within the bytes.
template <typename T>
T fieldAt(const std::string& bytes, size_t offset)
{
    T value{};
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

// Overwrites in place and never lengthens the string. Callers name T so that exactly the field's
// width is written: a uint16_t at offset 6 leaves the volume at offset 8 alone.
template <typename T>
void setField(std::string& bytes, size_t offset, T value)
{
    std::memcpy(bytes.data() + offset, &value, sizeof value);
}

// Holds the clock and the log text the helpers share. log_ keeps growing during a test, so a test
// that compares the whole text clears it before a further load.
class BitmapFileTest : public EbrTestRoot {
protected:
    // A new bitmap of a 1,000,000-byte file in 4096-byte blocks (31 bit bytes); its Windows path.
    std::wstring createBitmap(uint32_t bitmapSize = 31, uint32_t blockSize = 4096)
    {
        uint64_t id = 0;
        ::testing::internal::CaptureStdout();
        // The default of 31 bytes fits this file: 1000000 / 4096 rounds up to 245 blocks, and 245
        // bits need 31 bytes, which hold 248.
        bool created = ebr::CreateNewBitmap(kVolume, kFileId, bitmapSize, blockSize, 1000000, &id);
        log_ += ::testing::internal::GetCapturedStdout();
        EXPECT_TRUE(created) << log_;
        // Relies on a new bitmap standing behind the older ones of its file, so the last entry is
        // the one just made.
        auto bitmaps = ebr::BitmapsOfFile(kVolume, kFileId);
        return bitmaps.empty() ? std::wstring() : bitmaps.back()->Path;
    }
    // Maps and takes the bitmap into use, as loading it does; the log lines it wrote go to log_.
    int load(ebr::BitmapRecord& record, bool& usable)
    {
        ::testing::internal::CaptureStdout();
        int mapped = ebr::MapBitmapFile(record);
        // The record is taken into use only if it was mapped. A result of kBitmapMapped with
        // usable false therefore means that the name or header was refused, not that the file
        // could not be mapped.
        usable = mapped == ebr::kBitmapMapped && ebr::TakeBitmapIntoUse(record);
        log_ += ::testing::internal::GetCapturedStdout();
        return mapped;
    }
    // On the test host a bitmap's BitmapId is its file's inode number, so this gives the value
    // expected in the catalogue and at header offset 80.
    uint64_t inodeOf(const fs::path& path)
    {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0);
        return st.st_ino;
    }

    // Header times are compared for equality with the current time, which works because this clock
    // stands still between advances.
    platform::testing::FakeClock clock_;
    std::string log_;
};

// The layout the tests rely on: magic at 0, header size at 4, version at 6, volume at 8, FileId at
// 24, times at 32, 40, 48 and 88, block size at 56, closed-cleanly flag at 60, unreliable flag at
// 63, number of bit bytes at 64, file size at 72, BitmapId at 80, and the bits from 512 on.
TEST_F(BitmapFileTest, ANewBitmapIsItsHeaderAndZeroBitsUnderTheVolumeAndFileFolders)
{
    const uint64_t now = platform::getSystemTimeAsFileTime();
    const std::wstring path = createBitmap();
    char name[32];
    // The name is the creation time in 16 hexadecimal digits followed by the block size in 8, so
    // 4096 ends it with 00001000.
    std::snprintf(name, sizeof name, "%016llx%08x", static_cast<unsigned long long>(now), 4096u);
    const fs::path host = install() / "cbt" / "11223344-5566-7788-99aa-bbccddeeff01" / "0000000000001234" / name;
    EXPECT_EQ(hostOf(path), host);
    const std::string bytes = readFile(host);
    // 512 header bytes and 31 bit bytes.
    ASSERT_EQ(bytes.size(), 543u);
    // After the magic come the header size 0x0200 (512) and the version 0x0016 (22), low byte
    // first. The length is passed because the literal contains zero bytes, at which the string
    // would otherwise end.
    EXPECT_EQ(bytes.substr(0, 8), std::string("EBRb\x00\x02\x16\x00", 8));
    GUID volume{};
    std::memcpy(&volume, bytes.data() + 8, sizeof volume);
    EXPECT_EQ(volume, kVolume);
    EXPECT_EQ(fieldAt<uint64_t>(bytes, 24), kFileId);
    for (size_t offset : {32, 40, 48, 88})
        EXPECT_EQ(fieldAt<uint64_t>(bytes, offset), now) << offset;
    EXPECT_EQ(fieldAt<uint32_t>(bytes, 56), 4096u);
    // A new file starts as closed cleanly, so its first load does not take it for one left open
    // and mark it unreliable.
    EXPECT_EQ(bytes.substr(60, 4), std::string("\x01\x00\x00\x00", 4));
    EXPECT_EQ(fieldAt<uint32_t>(bytes, 64), 31u);
    EXPECT_EQ(fieldAt<uint64_t>(bytes, 72), 1000000u);
    EXPECT_EQ(fieldAt<uint64_t>(bytes, 80), inodeOf(host));
    EXPECT_EQ(bytes.substr(96), std::string(543 - 96, '\0'));

    auto bitmaps = ebr::BitmapsOfFile(kVolume, kFileId);
    ASSERT_EQ(bitmaps.size(), 1u);
    EXPECT_EQ(bitmaps[0]->BitmapId, inodeOf(host));
    EXPECT_EQ(bitmaps[0]->Path, path);
    char idText[32];
    std::snprintf(idText, sizeof idText, "0x%016llx", static_cast<unsigned long long>(inodeOf(host)));
    EXPECT_EQ(log_, std::string("New BitmapId ") + idText +
                        " created for Volume 11223344-5566-7788-99aa-bbccddeeff01, FileId 0x0000000000001234\n");
}

TEST_F(BitmapFileTest, ABitmapOfNoBitsIsItsHeaderAloneAndASecondOneGetsItsOwnName)
{
    const std::wstring empty = createBitmap(0, 65536);
    EXPECT_EQ(fs::file_size(hostOf(empty)), 512u);
    // The name counts time in units of 100 ns, so one millisecond moves it by 10000, enough for a
    // different file name.
    clock_.advance(1ms);
    const std::wstring second = createBitmap(0, 65536);
    EXPECT_NE(second, empty);
    EXPECT_EQ(ebr::BitmapsOfFile(kVolume, kFileId).size(), 2u);
    // The same instant and block size name the same file: create-new refuses it.
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(ebr::CreateNewBitmap(kVolume, kFileId, 0, 65536, 0, nullptr));
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("Failed to create new bitmap file \\\\?\\C:\\"),
              std::string::npos);
}

// One edit of a freshly made bitmap file and what loading it must then give. Mapping succeeds in
// all the cases; usable tells whether the name and header are accepted afterwards.
struct UseCase {
    const char* what;
    std::function<void(std::string&)> change; // of the file's bytes
    std::function<std::wstring(const std::wstring&)> rename;
    bool usable;
    const char* logged; // a line the load writes, "" for none in particular
    std::function<void(const std::string&)> check; // the file's bytes afterwards
};

// Some deviations are repaired and others refused: version 21 is upgraded to 22 but 23 is refused,
// and a header size of 520 is accepted and rewritten as 512 but 256 is refused.
TEST_F(BitmapFileTest, TakingIntoUseChecksNameAndHeader)
{
    const auto same = [](const std::wstring& p) { return p; };
    // The 23 characters left cannot be parsed, so the name yields no block size. That fails
    // against the header's 4096, yet passes in the last row, where the header's block size is 0 as
    // well.
    const auto shorter = [](const std::wstring& p) { return p.substr(0, p.size() - 1); };
    const auto longer = [](const std::wstring& p) { return p + L"0"; };
    const auto none = [](const std::string&) {};
    const UseCase cases[] = {
        {"clean", [](std::string&) {}, same, true, "Loaded BitmapId 0x",
         [](const std::string& b) {
             // The closed-cleanly flag is cleared in the file while the bitmap is in use, so a
             // process that ends without releasing it leaves that mark for the next load.
             EXPECT_EQ(b[60], 0);
             EXPECT_EQ(b[63], 0);
             EXPECT_EQ(fieldAt<uint64_t>(b, 48), platform::getSystemTimeAsFileTime()); // stamped when taken
             EXPECT_NE(fieldAt<uint64_t>(b, 48), fieldAt<uint64_t>(b, 32));
         }},
        {"not closed cleanly", [](std::string& b) { b[60] = 0; }, same, true,
         "unreliable because it was not closed cleanly\n",
         [](const std::string& b) { EXPECT_EQ(b[63], 1); }},
        {"version 21",
         [](std::string& b) {
             // The fields at 80 and 88 are zeroed along with the older version, so the checks can
             // show that the upgrade fills them, the second one with the time at offset 32.
             setField<uint16_t>(b, 6, 21);
             setField<uint64_t>(b, 80, 0);
             setField<uint64_t>(b, 88, 0);
         },
         same, true, "Upgraded bitmap \\\\?\\C:\\",
         [](const std::string& b) {
             EXPECT_EQ(fieldAt<uint16_t>(b, 6), 22);
             EXPECT_NE(fieldAt<uint64_t>(b, 80), 0u);
             EXPECT_EQ(fieldAt<uint64_t>(b, 88), fieldAt<uint64_t>(b, 32));
         }},
        {"version 23", [](std::string& b) { setField<uint16_t>(b, 6, 23); }, same, false,
         "has the wrong version: expected 0x0016, found 0x0017\n",
         [](const std::string& b) { EXPECT_EQ(b[60], 0); }},
        {"header size 256", [](std::string& b) { setField<uint16_t>(b, 4, 256); }, same, false,
         "has the wrong header size: expected 512, found 256\n", none},
        {"header size 520", [](std::string& b) { setField<uint16_t>(b, 4, 520); }, same, true, "Loaded BitmapId",
         [](const std::string& b) { EXPECT_EQ(fieldAt<uint16_t>(b, 4), 512); }},
        {"wrong magic", [](std::string& b) { b[3] = 'B'; }, same, false,
         "has the wrong magic number: expected 0x62524245, found 0x42524245\n", none},
        {"23-character name", [](std::string&) {}, shorter, false, "is invalid, block size doesn't match\n", none},
        {"25-character name", [](std::string&) {}, longer, false, "is invalid, block size doesn't match\n", none},
        {"23-character name, block size 0", [](std::string& b) { setField<uint32_t>(b, 56, 0); }, shorter, true,
         "bitmap name is 23 characters long\n", none},
    };
    for (const UseCase& c : cases) {
        SCOPED_TRACE(c.what);
        clock_.advance(1s);
        log_.clear();
        // The file system reuses the removed bitmap's inode, which the catalogue would take for a known BitmapId.
        ebr::ClearBitmapCacheForTesting();
        const std::wstring created = createBitmap();
        std::string bytes = readFile(hostOf(created));
        ASSERT_EQ(bytes.size(), 543u);
        c.change(bytes);
        const std::wstring path = c.rename(created);
        fs::remove(hostOf(created));
        writeFile(hostOf(path), bytes);
        // Read after the file is written again: the new file has its own inode, which need not be
        // the one the header recorded at creation.
        const uint64_t id = inodeOf(hostOf(path));
        // Sets the time of taking into use apart from the creation time, which the first row
        // checks at offsets 48 and 32.
        clock_.advance(1ms);

        ebr::BitmapRecord record(id, path);
        bool usable = false;
        EXPECT_EQ(load(record, usable), ebr::kBitmapMapped);
        EXPECT_EQ(usable, c.usable) << log_;
        EXPECT_EQ(record.Header != nullptr, c.usable); // a refused file is closed at once
        // SizeOfBitMap counts bits, not bytes.
        if (c.usable)
            EXPECT_EQ(record.Bits.SizeOfBitMap, 8u * 31);
        EXPECT_NE(log_.find(c.logged), std::string::npos) << log_;
        // Read before the release below, which would set the closed-cleanly flag again and hide
        // what taking into use wrote.
        const std::string after = readFile(hostOf(path));
        // The row's own check sees just the bytes and can ask no more than a nonzero BitmapId; the
        // exact value is known here.
        if (c.usable && std::string(c.what) == "version 21")
            EXPECT_EQ(fieldAt<uint64_t>(after, 80), id);
        c.check(after);
        // Runs for the refused rows too, so releasing a record whose Header is already null has to
        // be allowed.
        ebr::ReleaseBitmapFile(record);
        fs::remove(hostOf(path));
    }
}

TEST_F(BitmapFileTest, ReleasingMarksTheFileClosedCleanlyWithItsBits)
{
    const std::wstring path = createBitmap();
    ebr::BitmapRecord record(inodeOf(hostOf(path)), path);
    bool usable = false;
    ASSERT_EQ(load(record, usable), ebr::kBitmapMapped);
    ASSERT_TRUE(usable);
    // Byte 30 is the last of the 31 bit bytes and 0x80 its highest bit, so this is bit 30 * 8 + 7
    // = 247, found at file offset 542 after the release.
    reinterpret_cast<uint8_t*>(record.Header)[512 + 30] = 0x80; // the last bit
    ebr::ReleaseBitmapFile(record);
    EXPECT_EQ(record.Header, nullptr);
    const std::string bytes = readFile(hostOf(path));
    ASSERT_EQ(bytes.size(), 543u);
    EXPECT_EQ(bytes[60], 1);
    EXPECT_EQ(static_cast<uint8_t>(bytes[542]), 0x80);

    // Taken into use again, it is not marked unreliable.
    ebr::BitmapRecord again(record.BitmapId, path);
    ASSERT_EQ(load(again, usable), ebr::kBitmapMapped);
    EXPECT_TRUE(usable);
    EXPECT_EQ(readFile(hostOf(path))[63], 0);
}

TEST_F(BitmapFileTest, AFileShorterThanItsHeaderAndBitsIsCorruptedAndNothingPastItsEndIsRead)
{
    const std::wstring path = createBitmap();
    const fs::path host = hostOf(path);
    const std::string whole = readFile(host);

    struct ShortCase {
        size_t length;
        int result;
        std::string logged;
    };
    const std::string shown = "Bitmap " + platform::toUtf8(path);
    // The file needs 543 bytes. At 540 and 100 bytes the bitmap size at offset 64 can still be
    // read and is reported as 31; at 50 bytes that field lies past the end and counts as 0. An
    // empty file cannot be mapped at all, so it fails one step earlier with a different result.
    const ShortCase cases[] = {
        {540, ebr::kBitmapCorrupted, shown + " is corrupted: header(512) + bitmap size(31) > file size (540)\n"},
        {100, ebr::kBitmapCorrupted, shown + " is corrupted: header(512) + bitmap size(31) > file size (100)\n"},
        {50, ebr::kBitmapCorrupted, shown + " is corrupted: header(512) + bitmap size(0) > file size (50)\n"},
        {0, ebr::kBitmapMapFailed, "CreateFileMapping(" + platform::toUtf8(path) + ") failed: "},
    };
    for (const ShortCase& c : cases) {
        SCOPED_TRACE(c.length);
        writeFile(host, whole.substr(0, c.length));
        ebr::BitmapRecord record(1, path);
        log_.clear();
        // Starts as true so that the check below proves load set it to false.
        bool usable = true;
        EXPECT_EQ(load(record, usable), c.result);
        EXPECT_FALSE(usable);
        EXPECT_NE(log_.find(c.logged), std::string::npos) << log_;
        EXPECT_EQ(fs::file_size(host), c.length); // nothing was written to it
    }
}

TEST_F(BitmapFileTest, AFailedFileCallLogsTheSystemErrorText)
{
    // SystemError names the code; an NT status becomes its Win32 equivalent.
    EXPECT_EQ(SystemError(2).message(), "The system cannot find the file specified [ERROR_FILE_NOT_FOUND]");
    EXPECT_EQ(SystemError(static_cast<int32_t>(0xC0000022u)).code(), 5);

    // The file is missing but its folder is expected to exist; a missing folder would be reported
    // as a path that was not found.
    const std::wstring missing = L"\\\\?\\C:\\Program Files\\Talvoro\\config\\nothing";
    ebr::BitmapRecord record(1, missing);
    bool usable = true;
    EXPECT_EQ(load(record, usable), ebr::kBitmapMapFailed);
    EXPECT_EQ(log_, "Failed to open bitmap " + platform::toUtf8(missing) +
                        ": The system cannot find the file specified [ERROR_FILE_NOT_FOUND]\n");

    const std::wstring path = createBitmap();
    // The fault is given as an NT status, while the log must show the text of the Win32 error it
    // stands for.
    platform::setFault("CreateFileMappingW", 0xC0000022u); // STATUS_ACCESS_DENIED
    ebr::BitmapRecord mapped(1, path);
    log_.clear();
    EXPECT_EQ(load(mapped, usable), ebr::kBitmapMapFailed);
    EXPECT_EQ(log_, "CreateFileMapping(" + platform::toUtf8(path) + ") failed: Access is denied [ERROR_ACCESS_DENIED]\n");
    platform::clearFaults();

    platform::setFault("SetEndOfFile", 112);
    // Without a new time the name would be that of the bitmap above, and creation would fail on
    // the existing file before it reached SetEndOfFile.
    clock_.advance(1s);
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(ebr::CreateNewBitmap(kVolume, kFileId, 31, 4096, 1000000, nullptr));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Failed to set EOF at offset 543 in new BitmapId 0x"), std::string::npos) << out;
    EXPECT_NE(out.find(" [ERROR_DISK_FULL]\n"), std::string::npos) << out;
    EXPECT_EQ(ebr::BitmapsOfFile(kVolume, kFileId).size(), 1u); // only the first one counts as created
}

TEST_F(BitmapFileTest, AVolumeFolderRemovedWhileTheFileFolderIsMadeIsMadeAgain)
{
    // The clean-up thread removes an empty volume folder: the file's folder then finds no parent.
    platform::setFault("CreateDirectoryW", platform::ERROR_PATH_NOT_FOUND, 3);
    // Creation has to recover from the missing parent by itself; a path that is not empty shows
    // that the bitmap reached the catalogue.
    EXPECT_FALSE(createBitmap().empty()) << log_;
    platform::clearFaults();

    // A parent that stays missing is an error.
    platform::setFault("CreateDirectoryW", platform::ERROR_PATH_NOT_FOUND);
    // Gives the second bitmap a name of its own, so the failure cannot come from a file that
    // already exists.
    clock_.advance(1s);
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(ebr::CreateNewBitmap(kVolume, kFileId, 31, 4096, 1000000, nullptr));
    const std::string out = ::testing::internal::GetCapturedStdout();
    platform::clearFaults();
    EXPECT_NE(out.find("Failed to create directory "), std::string::npos) << out;
    EXPECT_NE(out.find("[ERROR_PATH_NOT_FOUND]"), std::string::npos) << out;
}

TEST(BitmapNameTest, NamesGiveCreationTimeAndBlockSize)
{
    struct NameCase {
        std::wstring path;
        bool parsed;
        uint64_t creationTime;
        uint32_t blockSize;
        const char* logged;
    };
    // A name is split after 16 digits: 01d6379e51a6a000 is the time and 00001000 the block size
    // 0x1000. Folders in front are optional and capital digits are accepted. Zero and all ones are
    // refused for either part, as are other characters and a wrong length.
    const NameCase cases[] = {
        {L"C:\\cbt\\v\\f\\01d6379e51a6a00000001000", true, 0x01d6379e51a6a000, 0x1000, ""},
        {L"01d6379e51a6a000000A0000", true, 0x01d6379e51a6a000, 0xA0000, ""},
        {L"C:\\x\\01d6379e51a6a0000000100", false, 0, 0, "failed: bitmap name is 23 characters long\n"},
        {L"C:\\x\\000000000000000000001000", false, 0, 0, "failed: could not extract creation time\n"},
        {L"C:\\x\\ffffffffffffffff00001000", false, 0, 0, "failed: could not extract creation time\n"},
        {L"C:\\x\\01d6379e51a6a0zz00001000", false, 0, 0, "failed: could not extract creation time\n"},
        {L"C:\\x\\01d6379e51a6a00000000000", false, 0, 0, "failed: could not extract block size\n"},
        {L"C:\\x\\01d6379e51a6a000ffffffff", false, 0, 0, "failed: could not extract block size\n"},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(platform::toUtf8(c.path));
        uint32_t blockSize = 0;
        uint64_t creationTime = 0;
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(ebr::ExtractFromBitmapName(c.path, &blockSize, &creationTime), c.parsed);
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(blockSize, c.blockSize);
        // In the last two rows the time part is valid, yet 0 is expected: a name that fails on its
        // block size hands out no creation time either.
        EXPECT_EQ(creationTime, c.creationTime);
        if (*c.logged)
            EXPECT_EQ(out, "ExtractFromBitmapName(" + platform::toUtf8(c.path) + ") " + c.logged);
        else
            EXPECT_EQ(out, "");
    }
    // A caller that wants just the verdict may pass null for both results.
    EXPECT_TRUE(ebr::ExtractFromBitmapName(L"01d6379e51a6a00000001000", nullptr, nullptr));
}

} // namespace
