/*
 * Exercises file mappings, the cut at the file pointer, the ntdll bitmap routines and the clock's
 * wait on descriptors, against real files, pipes and threads. The fixture points
 * ZUROZIRA_PLATFORM_ROOT at a scratch folder whose drives/C stands for C:, so a test prepares and
 * inspects a file by its host path while the calls under test reach it by its Windows path.
 * Results are judged by the returned value, by the last error and by the bytes then found on the
 * host. The bitmap and clock tests do without the fixture.
 */
#include "hostagents/platform/file_mapping.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/file_io.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/loaded_modules.h"
#include "hostagents/platform/rtl_bitmap.h"
#include "hostagents/platform/testing/fake_clock.h"
#include "hostagents/platform/win32_errors.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace platform {
namespace {

class FileMappingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Cleared first as well: a run that ended before its TearDown may have left files under
        // the same process id.
        fs::remove_all(root_);
        fs::create_directories(root_ / "drives" / "C");
        ::setenv("ZUROZIRA_PLATFORM_ROOT", root_.c_str(), 1);
    }
    void TearDown() override
    {
        // RefusesWhatWindowsRefuses sets a fault and leaves its removal to this line.
        clearFaults();
        ::unsetenv("ZUROZIRA_PLATFORM_ROOT");
        fs::remove_all(root_);
    }
    void writeHost(const std::string& name, const std::string& content)
    {
        // The temporary stream closes at the end of the statement, so the bytes are in the file
        // before a caller opens it through the layer.
        std::ofstream(root_ / "drives" / "C" / name, std::ios::binary) << content;
    }
    std::string readHost(const std::string& name)
    {
        std::ifstream in(root_ / "drives" / "C" / name, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    HANDLE open(const std::string& name, uint32_t access)
    {
        // Widened one char at a time, which is right for ASCII names.
        return createFileW(L"C:\\" + std::wstring(name.begin(), name.end()), access, FILE_SHARE_READ, OPEN_EXISTING,
                           0);
    }

    fs::path root_ = fs::temp_directory_path() / ("zur-file-mapping-" + std::to_string(::getpid()));
};

TEST_F(FileMappingTest, WritesThroughAViewAreTheFilesContent)
{
    // 5000 is no multiple of a 4096-byte page: byte 4999 lies in a second page that the file fills
    // only in part.
    writeHost("f", std::string(5000, 'a'));
    HANDLE file = open("f", GENERIC_READ | GENERIC_WRITE);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    HANDLE mapping = createFileMappingW(file, PAGE_READWRITE, 0);
    ASSERT_NE(mapping, nullptr);
    auto* view = static_cast<char*>(mapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0));
    ASSERT_NE(view, nullptr);
    EXPECT_TRUE(closeHandle(mapping)); // the view outlives its mapping handle
    view[0] = 'b';
    view[4999] = 'c';
    // The address lies inside the view, not at its start nor on a page boundary; length 0 means up
    // to the view's end.
    EXPECT_TRUE(flushViewOfFile(view + 4000, 0));
    EXPECT_TRUE(flushViewOfFile(view, 512));
    // Read while the view is still mapped, so the flushes, not the unmapping, must have made the
    // bytes visible. The size also shows that the file was not rounded up to whole pages.
    std::string content = readHost("f");
    EXPECT_EQ(content.size(), 5000u);
    EXPECT_EQ(content.front(), 'b');
    EXPECT_EQ(content.back(), 'c');
    EXPECT_TRUE(unmapViewOfFile(view));
    EXPECT_FALSE(unmapViewOfFile(view));
    EXPECT_EQ(getLastError(), ERROR_INVALID_ADDRESS);
    EXPECT_FALSE(flushViewOfFile(view, 0));
    EXPECT_EQ(getLastError(), ERROR_INVALID_ADDRESS);
    closeHandle(file);
}

TEST_F(FileMappingTest, RefusesWhatWindowsRefuses)
{
    writeHost("empty", "");
    writeHost("f", std::string(100, 'a'));
    HANDLE empty = open("empty", GENERIC_READ | GENERIC_WRITE);
    // Size 0 asks for the file's own length, and an empty file has none to map.
    EXPECT_EQ(createFileMappingW(empty, PAGE_READWRITE, 0), nullptr);
    EXPECT_EQ(getLastError(), ERROR_FILE_INVALID);
    closeHandle(empty);

    HANDLE readOnly = open("f", GENERIC_READ);
    EXPECT_EQ(createFileMappingW(readOnly, PAGE_READWRITE, 0), nullptr);
    EXPECT_EQ(getLastError(), ERROR_ACCESS_DENIED);
    closeHandle(readOnly);

    // A read-only mapping of a file opened for writing gives no writable view.
    HANDLE file = open("f", GENERIC_READ | GENERIC_WRITE);
    HANDLE mapping = createFileMappingW(file, PAGE_READONLY, 0);
    ASSERT_NE(mapping, nullptr);
    EXPECT_EQ(mapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0), nullptr);
    EXPECT_EQ(getLastError(), ERROR_ACCESS_DENIED);
    // 4096 is a whole page but not a multiple of the 64 KiB granularity that Windows asks of a
    // view's offset.
    EXPECT_EQ(mapViewOfFile(mapping, FILE_MAP_READ, 4096, 0), nullptr);
    EXPECT_EQ(getLastError(), ERROR_MAPPED_ALIGNMENT);
    // The mapping took the file's 100 bytes as its size, so 101 is one too many.
    EXPECT_EQ(mapViewOfFile(mapping, FILE_MAP_READ, 0, 101), nullptr);
    EXPECT_EQ(getLastError(), ERROR_INVALID_PARAMETER);
    closeHandle(mapping);

    // The same handle and protection would be accepted without the fault, so the code seen is the
    // injected one.
    setFault("CreateFileMappingW", 0xC0000022u);
    EXPECT_EQ(createFileMappingW(file, PAGE_READWRITE, 0), nullptr);
    EXPECT_EQ(getLastError(), 0xC0000022u);
    closeHandle(file);
}

TEST_F(FileMappingTest, AReadWriteMappingLargerThanTheFileExtendsIt)
{
    writeHost("f", "abc");
    HANDLE file = open("f", GENERIC_READ | GENERIC_WRITE);
    HANDLE mapping = createFileMappingW(file, PAGE_READWRITE, 8192);
    ASSERT_NE(mapping, nullptr);
    auto* view = static_cast<char*>(mapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0));
    ASSERT_NE(view, nullptr);
    view[8191] = 'z';
    EXPECT_TRUE(unmapViewOfFile(view));
    closeHandle(mapping);
    closeHandle(file);
    std::string content = readHost("f");
    ASSERT_EQ(content.size(), 8192u);
    EXPECT_EQ(content.substr(0, 3), "abc");
    EXPECT_EQ(content.back(), 'z');
}

TEST_F(FileMappingTest, SetEndOfFileCutsAndExtendsAtTheFilePointer)
{
    writeHost("f", "abcdef");
    HANDLE file = open("f", GENERIC_READ | GENERIC_WRITE);
    ASSERT_TRUE(setFilePointerEx(file, 3, nullptr, FILE_BEGIN));
    EXPECT_TRUE(setEndOfFile(file));
    EXPECT_EQ(readHost("f"), "abc");
    ASSERT_TRUE(setFilePointerEx(file, 5, nullptr, FILE_BEGIN));
    EXPECT_TRUE(setEndOfFile(file));
    // The length is given because a plain literal would end at its first zero byte.
    EXPECT_EQ(readHost("f"), std::string("abc\0\0", 5));
    closeHandle(file);
    EXPECT_FALSE(setEndOfFile(INVALID_HANDLE_VALUE));
    EXPECT_EQ(getLastError(), ERROR_INVALID_HANDLE);
}

TEST(RtlBitmapTest, NtdllHandsOutTheBitmapRoutines)
{
    ModuleHandle ntdll = getModuleHandleW(L"ntdll.dll");
    ASSERT_NE(ntdll, nullptr);
    auto initialize = reinterpret_cast<RtlInitializeBitMapFn>(getProcAddress(ntdll, "RtlInitializeBitMap"));
    auto areClear = reinterpret_cast<RtlAreBitsClearFn>(getProcAddress(ntdll, "RtlAreBitsClear"));
    auto testBit = reinterpret_cast<RtlTestBitFn>(getProcAddress(ntdll, "RtlTestBit"));
    ASSERT_TRUE(initialize && areClear && testBit);

    // Offset by one byte: the routines must not need an aligned buffer.
    uint8_t storage[6] = {0xff, 0x00, 0x81, 0x00, 0x00, 0xff};
    RTL_BITMAP bitmap{};
    // The 32 bits are storage[1] to storage[4], that is 00 81 00 00. The 0xff bytes on both sides
    // would show a routine that strays outside. 0x81 sets the lowest and highest bit of byte 1:
    // bits 8 and 15.
    initialize(&bitmap, reinterpret_cast<uint32_t*>(storage + 1), 32);
    EXPECT_EQ(bitmap.SizeOfBitMap, 32u);
    EXPECT_TRUE(areClear(&bitmap, 0, 8));
    EXPECT_FALSE(testBit(&bitmap, 7));
    EXPECT_TRUE(testBit(&bitmap, 8));  // byte 1, bit 0
    EXPECT_TRUE(testBit(&bitmap, 15)); // byte 1, bit 7
    EXPECT_FALSE(areClear(&bitmap, 0, 9));
    EXPECT_TRUE(areClear(&bitmap, 16, 16));
    // Bits past the end are neither set nor clear: the byte after the bitmap is never read.
    EXPECT_FALSE(testBit(&bitmap, 32));
    // 16 + 17 is 33, one bit past the size, although the bits inside are clear.
    EXPECT_FALSE(areClear(&bitmap, 16, 17));
}

TEST(FakeClockWaitTest, AWaitEndsWhenTheTestClockReachesItsLimitOrAnEventIsSet)
{
    testing::FakeClock fake;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    int result = 99;
    std::thread waiter([&] { result = clock().waitReadable(fds, 1, std::chrono::seconds(3)); });
    // Time may move only after the wait has begun; a wait that began later would count its limit
    // from the later time.
    ASSERT_TRUE(fake.awaitWait(std::chrono::seconds(3), 1));
    // Two seconds leave the wait one short; the next advance reaches the limit exactly.
    fake.advance(std::chrono::seconds(2));
    fake.advance(std::chrono::seconds(1));
    waiter.join();
    EXPECT_EQ(result, Clock::kWaitTimedOut);

    // A negative limit waits without end, so the byte written below is what wakes it. The result
    // is the descriptor's place in the array, here 0.
    std::thread reader([&] { result = clock().waitReadable(fds, 1, std::chrono::seconds(-1)); });
    ASSERT_TRUE(fake.awaitWait(std::chrono::seconds(-1), 1));
    ASSERT_EQ(::write(fds[1], "x", 1), 1);
    reader.join();
    EXPECT_EQ(result, 0);
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(RealClockWaitTest, AReadableDescriptorWinsAndAnEmptyWaitTimesOut)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    EXPECT_EQ(clock().waitReadable(fds, 1, std::chrono::milliseconds(0)), Clock::kWaitTimedOut);
    ASSERT_EQ(::write(fds[1], "x", 1), 1);
    // The write end comes first and is not readable, so the answer must be index 1.
    int both[2] = {fds[1], fds[0]};
    EXPECT_EQ(clock().waitReadable(both, 2, std::chrono::seconds(-1)), 1);
    ::close(fds[0]);
    ::close(fds[1]);
}

} // namespace
} // namespace platform
