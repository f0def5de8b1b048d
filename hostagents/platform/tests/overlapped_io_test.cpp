/*
 * Exercises Windows-style file handles over Linux descriptors: how open flags and dispositions
 * take effect, what a handle tells about its file, and how overlapped transfers report. An
 * overlapped start returns false with ERROR_IO_PENDING; the caller then waits on the record's
 * event and collects the byte count or the error with getOverlappedResult. A read at the end of
 * the file or a bad handle fails at the start instead, with nothing to collect. The fixture lays
 * out C:\d in a scratch root, and the tests reach the same files by Windows path and by host path.
 */
#include "hostagents/platform/overlapped_io.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/file_io.h"
#include "hostagents/platform/file_information.h"
#include "hostagents/platform/file_streams.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/object_security.h"
#include "hostagents/platform/testing/file_system_identity.h"
#include "hostagents/platform/win32_errors.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

namespace fs = std::filesystem;

class CreateFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = (fs::temp_directory_path() / ("zur-overlapped-" + std::to_string(::getpid()))).string();
        fs::remove_all(root_);
        fs::create_directories(root_ + "/drives/C/d/sub");
        setenv("ZUROZIRA_PLATFORM_ROOT", root_.c_str(), 1);
        clearFaults();
        // Ten known bytes, each equal to its own offset, so the text read back tells where a read
        // began.
        std::ofstream(host("f")) << "0123456789";
    }
    void TearDown() override
    {
        // Handles are closed here and not in the tests, so they are released even when a failed
        // ASSERT leaves a test early.
        for (HANDLE handle : opened_)
            closeHandle(handle);
        clearFaults();
        fs::remove_all(root_);
        unsetenv("ZUROZIRA_PLATFORM_ROOT");
    }

    std::string host(const char* name) const { return root_ + "/drives/C/d/" + name; }
    HANDLE open(const wchar_t* path, uint32_t access, uint32_t disposition, uint32_t flags)
    {
        HANDLE handle = createFileW(path, access, 7, disposition, flags);
        if (handle != INVALID_HANDLE_VALUE)
            opened_.push_back(handle);
        // A failed open is handed to the test but not remembered, so TearDown closes only handles
        // that were really opened.
        return handle;
    }
    // F_GETFL gives the flags the kernel holds for the open descriptor, which shows what took
    // effect and not merely what was asked for.
    static int statusFlags(HANDLE handle) { return ::fcntl(fdFromHandle(handle), F_GETFL); }

    std::string root_;
    std::vector<HANDLE> opened_;
};

TEST_F(CreateFileTest, FlagsReachTheDescriptor)
{
    HANDLE direct = open(L"C:\\d\\f", GENERIC_READ, OPEN_EXISTING, FILE_FLAG_NO_BUFFERING);
    ASSERT_NE(direct, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(statusFlags(direct) & O_DIRECT);
    HANDLE scan = open(L"C:\\d\\f", GENERIC_READ, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN);
    ASSERT_NE(scan, INVALID_HANDLE_VALUE);
    // A sequential scan is only a hint and leaves no status flag, so all there is to check is that
    // it did not turn on direct I/O.
    EXPECT_FALSE(statusFlags(scan) & O_DIRECT);

    // The target is relative, so the link leads to the "sub" folder beside it.
    ASSERT_EQ(::symlink("sub", host("link").c_str()), 0);
    HANDLE link =
        open(L"C:\\d\\link", GENERIC_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
    ASSERT_NE(link, INVALID_HANDLE_VALUE);
    struct stat st {};
    ASSERT_EQ(::fstat(fdFromHandle(link), &st), 0);
    // The descriptor must stand for the link itself; had the open followed it, fstat would report
    // a directory.
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ByHandleFileInformation information;
    ASSERT_TRUE(getFileInformationByHandle(link, information));
    // A link to a folder carries both bits. Opened below without FILE_FLAG_OPEN_REPARSE_POINT, the
    // same path leads to the folder and the reparse bit is gone.
    EXPECT_EQ(information.attributes, FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY);
    HANDLE followed = open(L"C:\\d\\link", GENERIC_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    ASSERT_NE(followed, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(getFileInformationByHandle(followed, information));
    EXPECT_EQ(information.attributes, FILE_ATTRIBUTE_DIRECTORY);

    // Dispositions.
    EXPECT_EQ(open(L"C:\\d\\f", GENERIC_WRITE, CREATE_NEW, 0), INVALID_HANDLE_VALUE);
    EXPECT_NE(open(L"C:\\d\\g", GENERIC_WRITE, OPEN_ALWAYS, 0), INVALID_HANDLE_VALUE);
    EXPECT_NE(open(L"C:\\d\\f", GENERIC_WRITE, CREATE_ALWAYS, 0), INVALID_HANDLE_VALUE);
    // CREATE_ALWAYS emptied the existing file, which held ten bytes.
    EXPECT_EQ(fs::file_size(host("f")), 0u);
}

TEST_F(CreateFileTest, HolesMakeAFileSparse)
{
    HANDLE file = open(L"C:\\d\\f", GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, 0);
    ByHandleFileInformation information;
    ASSERT_TRUE(getFileInformationByHandle(file, information));
    EXPECT_EQ(information.attributes, FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(information.size, 10u);
    // The file grows to 1,048,576 bytes without data being written, and one byte is then put right
    // behind that. What lies between the first ten bytes and the last one is a hole.
    ASSERT_EQ(::ftruncate(fdFromHandle(file), 1 << 20), 0);
    ASSERT_EQ(::pwrite(fdFromHandle(file), "x", 1, 1 << 20), 1);
    ASSERT_TRUE(getFileInformationByHandle(file, information));
    // FILE_ATTRIBUTE_NORMAL is valid only on its own, so it has to disappear once another
    // attribute is set.
    EXPECT_EQ(information.attributes, FILE_ATTRIBUTE_SPARSE_FILE);
    EXPECT_EQ(information.numberOfLinks, 1u);
}

TEST_F(CreateFileTest, AskingAboutAFileLeavesItsPointerWhereItWas)
{
    HANDLE file = open(L"C:\\d\\f", GENERIC_READ, OPEN_EXISTING, 0);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    char first[3] = {};
    uint32_t got = 0;
    ASSERT_TRUE(readFile(file, first, 2, &got));
    ByHandleFileInformation information;
    ASSERT_TRUE(getFileInformationByHandle(file, information));
    char next[3] = {};
    ASSERT_TRUE(readFile(file, next, 2, &got));
    // The first read took "01" and left the pointer at 2. If the query moved the pointer, this
    // would give "01" again, or nothing if it was left at the end.
    EXPECT_EQ(std::string(next, got), "23");
}

TEST_F(CreateFileTest, MetadataAccessNeedsNoDataPermission)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to open as another user";
    // Mode 0 does not stop root, so the opens have to run as another user to be refused.
    ASSERT_EQ(::chmod(host("f").c_str(), 0), 0);
    // A failed ASSERT inside the lambda leaves only the lambda, not the test.
    testing::runWithFileSystemIdentity(testing::kNobody, testing::kNobody, [&] {
        EXPECT_EQ(open(L"C:\\d\\f", GENERIC_READ, OPEN_EXISTING, 0), INVALID_HANDLE_VALUE);
        EXPECT_EQ(getLastError(), ERROR_ACCESS_DENIED);
        HANDLE metadata = open(L"C:\\d\\f", FILE_READ_ATTRIBUTES | READ_CONTROL, OPEN_EXISTING, 0);
        ASSERT_NE(metadata, INVALID_HANDLE_VALUE);
        // Its security can be read (and, being the caller's, changed) through the handle.
        uint32_t needed = 0;
        // With no buffer the call fails but still reports the size needed, which is enough to show
        // that the security could be read.
        EXPECT_FALSE(getUserObjectSecurity(metadata, OWNER_SECURITY_INFORMATION, nullptr, 0, &needed));
        EXPECT_GT(needed, 0u);
    });
}

TEST_F(CreateFileTest, OverlappedReadsWritesAndTheEnd)
{
    HANDLE file = open(L"C:\\d\\f", GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, FILE_FLAG_OVERLAPPED);
    // Manual reset, not signalled at first. The wait below therefore does not use up the signal,
    // and the collecting call that follows can still find it.
    HANDLE event = createEventW(true, false);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(waitForSingleObject(event, 0), WAIT_TIMEOUT_);
    OVERLAPPED overlapped;
    overlapped.hEvent = event;
    overlapped.Offset = 2;
    char buffer[16] = {};
    EXPECT_FALSE(readFileOverlapped(file, buffer, sizeof buffer, &overlapped));
    EXPECT_EQ(getLastError(), ERROR_IO_PENDING);
    EXPECT_EQ(waitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
    uint32_t bytes = 0;
    ASSERT_TRUE(getOverlappedResult(file, &overlapped, &bytes, true));
    // The read starts at the record's offset, 2, and asks for 16 bytes; only 8 are left, and a
    // short read counts as a success.
    EXPECT_EQ(std::string(buffer, bytes), "23456789");

    // The finished read's record and event serve again. Two bytes at offset 10 extend the file to
    // 12, which the next read relies on.
    overlapped.Offset = 10;
    EXPECT_FALSE(writeFileOverlapped(file, "ab", 2, &overlapped));
    EXPECT_EQ(getLastError(), ERROR_IO_PENDING);
    ASSERT_TRUE(getOverlappedResult(file, &overlapped, &bytes, true));
    EXPECT_EQ(bytes, 2u);

    overlapped.Offset = 12;
    EXPECT_FALSE(readFileOverlapped(file, buffer, sizeof buffer, &overlapped));
    // Offset 12 is exactly the end, so the read fails at once and never becomes pending.
    EXPECT_EQ(getLastError(), ERROR_HANDLE_EOF);
    EXPECT_FALSE(readFileOverlapped(INVALID_HANDLE_VALUE, buffer, 1, &overlapped));
    EXPECT_EQ(getLastError(), ERROR_INVALID_HANDLE);
    closeHandle(event);
    EXPECT_EQ(waitForSingleObject(event, 0), WAIT_FAILED);
}

// Several operations in flight at once each report their own bytes, buffered and direct alike: the event tells that
// an operation has ended, and its record and event may be reused or closed as soon as it has been reported.
TEST_F(CreateFileTest, OperationsInFlightTogetherKeepTheirOwnRecords)
{
    constexpr int kRecords = 6;
    // Direct I/O needs buffer, offset and length aligned; slices of 4096 bytes in a buffer aligned
    // to 4096 meet that for every record.
    constexpr uint32_t kSlice = 4096;
    std::string content(kRecords * kSlice, '\0');
    // The i * 7 part alone repeats in each slice, because 4096 * 7 is a multiple of 256. Adding
    // the slice number makes them differ: slice 0 starts with 0, slice 1 with 1.
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 7 + i / kSlice);
    std::ofstream(host("g"), std::ios::binary) << content;
    std::unique_ptr<char, decltype(&std::free)> buffers(
        static_cast<char*>(std::aligned_alloc(kSlice, kRecords * kSlice)), &std::free);
    auto bufferOf = [&](int i) { return buffers.get() + i * kSlice; };

    for (uint32_t flags : {0u, FILE_FLAG_NO_BUFFERING}) {
        SCOPED_TRACE(flags ? "direct" : "buffered");
        HANDLE file = open(L"C:\\d\\g", GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, FILE_FLAG_OVERLAPPED | flags);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        OVERLAPPED records[kRecords];
        for (int round = 0; round < 8; ++round) {
            // Even rounds read another record's slice each, so that a report mixed up between records shows; odd
            // rounds write each buffer one slice further on, which turns the file's slices round by one.
            bool write = round % 2 == 1;
            // What the file should hold once this round is done; in a read round it stays equal to
            // content.
            std::string next = content;
            for (int i = 0; i < kRecords; ++i) {
                records[i].hEvent = createEventW(true, false);
                ASSERT_NE(records[i].hEvent, nullptr);
                // In round 2, record 5 reads slice (5 + 2) % 6 = 1; in round 3 it writes that
                // buffer to slice 2. The six slices of a round all differ, so its transfers never
                // overlap. Odd rounds depend on the offsets and buffers the round before left.
                uint32_t slice = static_cast<uint32_t>(write ? records[i].Offset / kSlice + 1 : i + round) % kRecords;
                records[i].Offset = slice * kSlice;
                if (write)
                    next.replace(records[i].Offset, kSlice, bufferOf(i), kSlice);
                bool started = write ? writeFileOverlapped(file, bufferOf(i), kSlice, &records[i])
                                     : readFileOverlapped(file, bufferOf(i), kSlice, &records[i]);
                ASSERT_FALSE(started);
                ASSERT_EQ(getLastError(), ERROR_IO_PENDING);
            }
            content = next;
            for (int i = 0; i < kRecords; ++i) {
                uint32_t bytes = 0;
                ASSERT_EQ(waitForSingleObject(records[i].hEvent, INFINITE), WAIT_OBJECT_0);
                // The last argument asks not to wait: once the event is signalled, the result must
                // already be complete.
                ASSERT_TRUE(getOverlappedResult(file, &records[i], &bytes, false));
                closeHandle(records[i].hEvent);
                ASSERT_EQ(bytes, kSlice);
                // After a write this compares the buffer with text copied from it. Whether the
                // data reached the file shows in the next round's reads, or for the last round in
                // the plain read below.
                EXPECT_EQ(std::string(bufferOf(i), kSlice), content.substr(records[i].Offset, kSlice))
                    << "round " << round << " record " << i;
            }
        }
        std::ifstream written(host("g"), std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), content);
    }
}

// A failed transfer reports its error when it is collected.
TEST_F(CreateFileTest, AFailedOverlappedTransferReportsItsError)
{
    // Longer than the 4096 bytes each case transfers, so the end of the file cannot be the cause
    // of a failure.
    std::ofstream(host("g"), std::ios::binary) << std::string(8192, 'x');
    std::unique_ptr<char, decltype(&std::free)> buffer(static_cast<char*>(std::aligned_alloc(4096, 8192)), &std::free);
    struct Case {
        const char* name;
        uint32_t flags;
        bool write;
        // Points into the allocation above, which owns the memory; even shifted by one, 4096 bytes
        // still fit in its 8192.
        char* buffer;
        uint32_t expected;
    } cases[] = {
        // Direct I/O refuses a buffer off the sector grid.
        {"direct read, unaligned buffer", FILE_FLAG_NO_BUFFERING, false, buffer.get() + 1, ERROR_INVALID_PARAMETER},
        {"buffered write, read-only handle", 0, true, buffer.get(), ERROR_INVALID_HANDLE},
        {"direct write, read-only handle", FILE_FLAG_NO_BUFFERING, true, buffer.get(), ERROR_INVALID_HANDLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case opens for reading only, which is what makes the two writes fail.
        HANDLE file = open(L"C:\\d\\g", GENERIC_READ, OPEN_EXISTING, FILE_FLAG_OVERLAPPED | c.flags);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        OVERLAPPED overlapped;
        overlapped.hEvent = createEventW(true, false);
        bool started = c.write ? writeFileOverlapped(file, c.buffer, 4096, &overlapped)
                               : readFileOverlapped(file, c.buffer, 4096, &overlapped);
        ASSERT_FALSE(started);
        // The start looks the same as for a good transfer; the failure comes out only when the
        // result is collected.
        ASSERT_EQ(getLastError(), ERROR_IO_PENDING);
        // Starts at 1 so that the 0 expected below must have been stored by the call.
        uint32_t bytes = 1;
        EXPECT_FALSE(getOverlappedResult(file, &overlapped, &bytes, true));
        EXPECT_EQ(getLastError(), c.expected);
        EXPECT_EQ(bytes, 0u);
        closeHandle(overlapped.hEvent);
    }
}

} // namespace
} // namespace platform
