/*
 * Exercises File, through which a Windows-style path is opened, read, written, positioned and
 * resized, by driving it against a real file on the host and checking bytes, mode and owner from
 * the host side. The fixture gives each of its tests a ten-byte file with two names, a Windows
 * path for File and a host path for the checks. Failures come either from real permissions, with
 * the body run as an unprivileged user, or from faults set on a named platform call. The last test
 * covers OpTimer, the timer handed to opens, reads and writes, by itself.
 */
#include "hostagents/velmor/src/file.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/security_descriptor.h"
#include "hostagents/platform/testing/fake_clock.h"
#include "hostagents/platform/testing/file_system_identity.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/velmor/src/velmor_statistics.h"
#include "hostagents/velmor/win/platform_state.h"
#include "hostagents/velmor/win/testing/platform_root_fixture.h"
#include "hostagents/velmor/win/vl_exc.h"
#include "hostagents/zurozira/common/tests/shell_output.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using common_testing::shellOutput;
using platform::testing::kNobody;
using platform::testing::runWithFileSystemIdentity;

namespace {

// A missing file and an empty one both come back as an empty string, so a failed read shows up as
// a mismatch in the caller's comparison.
std::string readHost(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// Drops the file type bits, so results compare directly with octal literals such as 0644. A link
// is examined itself, not followed, and a failed lstat leaves the zeroed struct and gives 0.
mode_t modeOf(const std::string& path)
{
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

class FileTest : public VelmorPlatformRoot {
protected:
    void SetUp() override
    {
        VelmorPlatformRoot::SetUp();
        initWindowsPlatform();
        // Each digit equals its own offset, so an expected string shows where a write landed:
        // "ab23456789" means offsets 0 and 1 were overwritten.
        path_ = makeFile("f.txt", "0123456789");
    }

    // A file that nobody owns, for the tests that open as that user.
    std::string nobodysFile(mode_t mode)
    {
        // Giving a file away needs root, so callers check the effective user id first. The checks
        // are EXPECT because a failed ASSERT returns without a value, which a function returning a
        // string cannot do.
        std::string host = hostFile("f.txt");
        EXPECT_EQ(::chown(host.c_str(), kNobody, kNobody), 0);
        EXPECT_EQ(::chmod(host.c_str(), mode), 0);
        return host;
    }

    // The file as File sees it, C:\data\f.txt; hostFile("f.txt") names the same file for chmod,
    // stat and reading back.
    std::wstring path_;
};

TEST_F(FileTest, ReadOnlyFileOpenedForWritingLosesTheAttributeAndOpens)
{
    // The read-only attribute holds back its owner (root writes whatever the mode says).
    bool root = ::geteuid() == 0;
    std::string host = root ? nobodysFile(0444) : hostFile("f.txt");
    ASSERT_EQ(::chmod(host.c_str(), 0444), 0);
    // An ASSERT that fails in here leaves only the lambda; the checks on the host file after it
    // still run.
    auto body = [&] {
        File file(path_);
        ASSERT_TRUE(file.open(File::kWrite, File::kOpenExisting, 0)) << platform::getLastError();
        // The attribute must be gone while the file is open, and the 0644 checked at the end shows
        // that closing does not put it back: 0444 has gained the owner's write bit.
        EXPECT_FALSE(platform::getFileAttributesW(path_) & platform::FILE_ATTRIBUTE_READONLY);
        OpTimer untimed;
        EXPECT_TRUE(file.write("ab", 2, untimed));
        // A second open of the open file changes nothing, not even what it was opened as.
        EXPECT_TRUE(file.open(File::kRead, File::kCreateAlways, File::kMetadataOnly));
        EXPECT_EQ(file.type(), File::kWrite);
    };
    if (root)
        runWithFileSystemIdentity(kNobody, kNobody, body);
    else
        body();
    EXPECT_EQ(readHost(host), "ab23456789");
    EXPECT_EQ(modeOf(host), 0644u);
}

TEST_F(FileTest, OwnershipIsTakenForOneOpenAndGivenBack)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to open as another user";
    // The owner may write but not read: opening for writing (read and write) is refused until the guard steps in.
    std::string host = nobodysFile(0240);
    // The named user and group entries go beyond what mode bits can hold, so putting back the mode
    // alone would not pass the text comparison at the end.
    ASSERT_EQ(std::system(("setfacl -m u:daemon:r,g:uucp:rw " + host).c_str()), 0);
    std::string before = shellOutput("getfacl -p " + host);
    runWithFileSystemIdentity(kNobody, kNobody, [&] {
        File file(path_);
        ASSERT_TRUE(file.open(File::kWrite, File::kOpenExisting, 0)) << platform::getLastError();
        // The handle keeps the access it was granted while the file was the caller's.
        OpTimer untimed;
        EXPECT_TRUE(file.write("xy", 2, untimed));
        // The write left the pointer at 2. From the start, four bytes are the two new ones and the
        // old 2 and 3.
        file.seek(0);
        char data[4] = {};
        uint32_t got = 0;
        EXPECT_TRUE(file.read(data, 4, &got, untimed));
        EXPECT_EQ(std::string(data, got), "xy23");
    });
    EXPECT_EQ(shellOutput("getfacl -p " + host), before);
}

TEST_F(FileTest, RefusedOpensAndTheirRecovery)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to open as another user";
    std::string host = nobodysFile(0200);
    runWithFileSystemIdentity(kNobody, kNobody, [&] {
        // Reading is refused at once: no attribute or ownership step.
        File reader(path_);
        EXPECT_FALSE(reader.open(File::kRead, File::kOpenExisting, 0));
        EXPECT_EQ(platform::getLastError(), platform::ERROR_ACCESS_DENIED);
        EXPECT_EQ(modeOf(host), 0200u);
    });
    // A file of another owner cannot be taken: the guard fails and leaves the file as it was.
    ASSERT_EQ(::chown(host.c_str(), 0, 0), 0);
    // The caller now has neither access nor ownership, so the step that helped the owner in the
    // previous test cannot work, and the error is ERROR_INVALID_OWNER instead of
    // ERROR_ACCESS_DENIED.
    ASSERT_EQ(::chmod(host.c_str(), 0600), 0);
    runWithFileSystemIdentity(kNobody, kNobody, [&] {
        File writer(path_);
        EXPECT_FALSE(writer.open(File::kWrite, File::kOpenExisting, 0));
        EXPECT_EQ(platform::getLastError(), platform::ERROR_INVALID_OWNER);
    });
    struct stat st {};
    ASSERT_EQ(::stat(host.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(FileTest, OpenFailuresLeaveTheLastErrorAndTimeTheOpen)
{
    platform::testing::FakeClock clock;
    VelmorStatistics statistics;
    // The timer holds pointers into statistics, which must therefore outlive it. The two opens
    // that share it must together count as one.
    OpTimer timer(&statistics.sourceOpens.count, &statistics.sourceOpens.microseconds);
    File missing(L"C:\\data\\missing.txt");
    EXPECT_FALSE(missing.open(File::kRead, File::kOpenExisting, 0, timer));
    EXPECT_EQ(platform::getLastError(), platform::ERROR_FILE_NOT_FOUND);
    File created(L"C:\\data\\new.txt");
    EXPECT_TRUE(created.open(File::kWrite, File::kCreateNew, 0, timer));
    EXPECT_EQ(statistics.sourceOpens.count.load(), 1u);
    File again(L"C:\\data\\new.txt");
    EXPECT_FALSE(again.open(File::kWrite, File::kCreateNew, 0));
    platform::clearFaults();
    // Only the first CreateFile fails, so this open can succeed only by trying again after the
    // sharing violation.
    platform::setFault("CreateFile", platform::ERROR_SHARING_VIOLATION, 1);
    File shared(path_);
    EXPECT_TRUE(shared.open(File::kWrite, File::kOpenExisting, 0)); // retried without delete access
}

TEST_F(FileTest, PositioningAndSizing)
{
    File file(path_);
    ASSERT_TRUE(file.open(File::kWrite, File::kOpenExisting, 0));
    OpTimer untimed;
    // The largest offset ends up at the end of the file: "!" lands at 10 and moves the pointer to
    // 11. Going back 3 and forward 1 gives 9, where "?" replaces the digit 9.
    file.seek(UINT64_MAX);
    EXPECT_TRUE(file.write("!", 1, untimed));
    file.seekBack(3);
    file.seekRelative(1);
    EXPECT_TRUE(file.write("?", 1, untimed));
    // Grows the 11 bytes to 16; the five added ones must read as zeros.
    file.setSizeAndValidData(16, true);
    file.close();
    EXPECT_EQ(readHost(hostFile("f.txt")), std::string("012345678?!") + std::string(5, '\0'));
    EXPECT_THROW(file.seek(0), VL_ExcT<2>);
}

TEST_F(FileTest, PositionedReadsAndWritesLeaveTheFilePointer)
{
    File file(path_);
    ASSERT_TRUE(file.open(File::kWrite, File::kOpenExisting, 0));
    OpTimer untimed;
    // The pointer is parked at 2, an offset that no positioned call here uses, so the plain write
    // further down shows whether one of them moved it.
    file.seek(2);
    EXPECT_TRUE(file.writeAt("AB", 2, 6, untimed));
    EXPECT_TRUE(file.writeAt("Z", 1, 12, untimed)) << "past the end: the gap reads as zeros";
    char got[4] = {};
    uint32_t count = 0;
    // Four bytes from offset 5 span old and new data: the 5, the A and B written at 6 and 7, then
    // the 8.
    EXPECT_TRUE(file.readAt(got, 4, 5, &count, untimed));
    EXPECT_EQ(std::string(got, count), "5AB8");
    EXPECT_TRUE(file.readAt(got, 4, 40, &count, untimed));
    EXPECT_EQ(count, 0u) << "past the end";
    EXPECT_TRUE(file.write("x", 1, untimed)) << "the pointer is still at 2";
    // The fault points of the plain calls hold for these too, and a short write fails as one.
    platform::clearFaults();
    platform::setFault("WriteFile", platform::ERROR_DISK_FULL, 1);
    EXPECT_FALSE(file.writeAt("Q", 1, 0, untimed));
    EXPECT_EQ(platform::getLastError(), platform::ERROR_DISK_FULL);
    platform::setFault("ReadFile", 33, 1);
    EXPECT_FALSE(file.readAt(got, 1, 0, &count, untimed));
    EXPECT_EQ(platform::getLastError(), 33u);
    // The fault's value is the number of bytes let through. One Q reaches offset 0 before the call
    // fails, which is why the final content starts with a single Q followed by the old 1.
    platform::setFault("WriteFileShort", 1, 1);
    EXPECT_FALSE(file.writeAt("QQ", 2, 0, untimed));
    EXPECT_EQ(platform::getLastError(), platform::ERROR_PARTIAL_COPY);
    platform::clearFaults();
    file.close();
    // The length 13 is spelled out because the text holds zero bytes at 10 and 11, where a plain C
    // string would end.
    EXPECT_EQ(readHost(hostFile("f.txt")), std::string("Q1x345AB89\0\0Z", 13));
}

TEST_F(FileTest, ShortWriteAndReopen)
{
    File file(path_);
    ASSERT_TRUE(file.open(File::kWrite, File::kOpenExisting, 0));
    std::string block(4096, 'z');
    platform::clearFaults();
    platform::setFault("WriteFileShort", 100, 1);
    OpTimer untimed;
    EXPECT_FALSE(file.write(block.data(), 4096, untimed));
    EXPECT_EQ(platform::getLastError(), platform::ERROR_PARTIAL_COPY);
    try {
        // Reopening demands a closed file and throws otherwise, naming the path. After the close
        // it succeeds without being told the type, which is still the kWrite of the first open.
        file.reopen();
        FAIL() << "reopen of an open file";
    } catch (const VL_ExcT<2>& error) {
        EXPECT_NE(error.getMessage().find("reopen failed for C:\\data\\f.txt"), std::string::npos)
            << error.getMessage();
    }
    file.close();
    EXPECT_TRUE(file.reopen());
    EXPECT_EQ(file.type(), File::kWrite);
}

TEST_F(FileTest, OverlappedReadsAndWrites)
{
    File file(path_);
    ASSERT_TRUE(file.open(File::kWrite, File::kOpenExisting, File::kOverlapped | File::kUnbuffered));
    // Unbuffered transfers are whole aligned blocks.
    std::unique_ptr<char, decltype(&std::free)> buffer(static_cast<char*>(std::aligned_alloc(4096, 4096)), std::free);
    std::memset(buffer.get(), 'w', 4096);
    AsyncIo io;
    // The block goes to offset 4096, beyond the ten bytes, and makes the file 8192 long; that is
    // why the later read at 8192 finds the end.
    ASSERT_TRUE(file.writeAsync(buffer.get(), 4096, 4096, io));
    EXPECT_EQ(io.pendingHandle, file.handle());
    // The transfer may use the buffer until the wait returns, so the buffer is not touched before
    // then.
    ASSERT_TRUE(io.wait());
    EXPECT_EQ(io.bytesTransferred, 4096u);
    // Wiped so that the letters checked below can only have come from the file.
    std::memset(buffer.get(), 0, 4096);
    ASSERT_TRUE(file.readAsync(buffer.get(), 4096, 4096, io));
    ASSERT_TRUE(io.wait());
    EXPECT_EQ(io.bytesTransferred, 4096u);
    EXPECT_EQ(std::string(buffer.get(), 4), "wwww");
    // At the end of the file nothing is pending and the wait reports nothing read.
    ASSERT_TRUE(file.readAsync(buffer.get(), 4096, 8192, io));
    EXPECT_EQ(io.pendingHandle, nullptr);
    EXPECT_TRUE(io.wait());
    EXPECT_EQ(io.bytesTransferred, 0u);
    platform::clearFaults();
    platform::setFault("ReadFile", platform::ERROR_READ_FAULT, 1);
    EXPECT_FALSE(file.readAsync(buffer.get(), 4096, 0, io));
}

TEST(OpTimerTest, AddsMicrosecondsCountsAndTheLongest)
{
    platform::testing::FakeClock clock;
    std::atomic<uint64_t> count{0}, total{0}, longest{0};
    // The targets are the count, the sum and the longest single span: 5 ms and 2 ms give 2, 7000
    // and 5000. The fake clock makes the values exact.
    OpTimer timer(&count, &total, &longest);
    timer.begin();
    clock.advance(std::chrono::milliseconds(5));
    timer.stop();
    timer.begin();
    clock.advance(std::chrono::milliseconds(2));
    timer.stop();
    EXPECT_EQ(count.load(), 2u);
    EXPECT_EQ(total.load(), 7000u);
    EXPECT_EQ(longest.load(), 5000u);
    // A timer without targets must still accept begin and stop; the tests above pass such a timer
    // where the time does not matter.
    OpTimer off;
    off.begin();
    off.stop(); // times nothing
}

} // namespace
