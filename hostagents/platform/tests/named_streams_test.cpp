/*
 * Checks that a path such as C:\d\f:s opens a named stream, kept on the host as the xattr
 * user.zurozira.stream.s of the file, and that the ordinary handle calls work on it. The fixture
 * maps C:\d to a folder under a temporary root. Tests act through the Windows-style calls and look
 * at the result through the Linux xattr calls, or the other way round, so that one side checks the
 * other. The temporary folder must be on a file system that takes user xattrs. The later tests
 * cover stores that are refused: by size, by a read-only mount and by a shadow copy.
 */
#include "hostagents/platform/named_streams.h"

#include "hostagents/platform/file_information.h"
#include "hostagents/platform/file_io.h"
#include "hostagents/platform/file_streams.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/overlapped_io.h"
#include "hostagents/platform/stream_handle.h"
#include "hostagents/platform/win32_errors.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace platform {
namespace {

namespace fs = std::filesystem;

// Files on a temporary platform root, drive C: (folder d).
class NamedStreamsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = (fs::temp_directory_path() / ("zur-named-streams-" + std::to_string(::getpid()))).string();
        fs::remove_all(root_);
        fs::create_directories(root_ + "/drives/C/d");
        setenv("ZUROZIRA_PLATFORM_ROOT", root_.c_str(), 1);
    }
    void TearDown() override
    {
        fs::remove_all(root_);
        unsetenv("ZUROZIRA_PLATFORM_ROOT");
    }

    // Names are relative to C:\d; makeFile, stored and store all go through here, so they reach
    // only files in that folder.
    std::string host(const std::string& name) const { return root_ + "/drives/C/d/" + name; }
    void makeFile(const std::string& name, const std::string& data) const { std::ofstream(host(name)) << data; }
    // The stream's xattr, or nothing when the file has none of that name.
    std::optional<std::string> stored(const std::string& file, const std::string& stream) const
    {
        const std::string xattr = "user.zurozira.stream." + stream;
        // A size of 0 asks only for the value's length. Every failure counts as "no stream", a
        // missing file included, which the rows without a file rely on.
        ssize_t length = ::getxattr(host(file).c_str(), xattr.c_str(), nullptr, 0);
        if (length < 0)
            return std::nullopt;
        // An empty stream has length 0 and comes back as an empty string, which is distinct from
        // nullopt. The tests need that difference to tell a created stream from an absent one.
        std::string value(static_cast<size_t>(length), '\0');
        EXPECT_EQ(::getxattr(host(file).c_str(), xattr.c_str(), value.data(), value.size()), length);
        return value;
    }
    void store(const std::string& file, const std::string& stream, const std::string& value) const
    {
        // Flags of 0 create the xattr or replace it. A failed ASSERT here leaves only this helper,
        // and the calling test goes on.
        ASSERT_EQ(
            ::setxattr(host(file).c_str(), ("user.zurozira.stream." + stream).c_str(), value.data(), value.size(), 0),
            0);
    }
    static std::string readAll(HANDLE handle)
    {
        std::string bytes;
        char buffer[1000];
        uint32_t got = 0;
        // Reading starts at the handle's current position, so a caller that has written must first
        // move back to 0. A failed read ends the loop just as the end of the data does, and shows
        // up as missing bytes.
        while (readFile(handle, buffer, sizeof buffer, &got) && got > 0)
            bytes.append(buffer, got);
        return bytes;
    }
    static bool write(HANDLE handle, const std::string& bytes)
    {
        uint32_t written = 0;
        // Only success is returned, not the count written; tests that need the exact bytes compare
        // them with stored().
        return writeFile(handle, bytes.data(), static_cast<uint32_t>(bytes.size()), &written);
    }

    std::string root_;
};

// Each row opens the stream on a file of its own, f0 to f13, so no row sees what another left
// behind.
TEST_F(NamedStreamsTest, DispositionsOpenCreateAndEmptyAsOnWindows)
{
    // NoStream means that the file exists but has no stream s.
    enum Before { NoFile, NoStream, Stream };
    struct {
        Before before;
        uint32_t disposition;
        uint32_t error;                   // 0: the open succeeds
        std::optional<std::string> after; // the stream afterwards
    } cases[] = {
        {NoFile, OPEN_EXISTING, ERROR_FILE_NOT_FOUND, std::nullopt},
        {NoStream, OPEN_EXISTING, ERROR_FILE_NOT_FOUND, std::nullopt},
        {Stream, OPEN_EXISTING, 0, "old"},
        {NoFile, CREATE_NEW, 0, ""},
        {NoStream, CREATE_NEW, 0, ""},
        {Stream, CREATE_NEW, ERROR_FILE_EXISTS, "old"},
        {NoFile, CREATE_ALWAYS, 0, ""},
        {Stream, CREATE_ALWAYS, 0, ""},
        {NoFile, OPEN_ALWAYS, 0, ""},
        {NoStream, OPEN_ALWAYS, 0, ""},
        {Stream, OPEN_ALWAYS, 0, "old"},
        {NoFile, TRUNCATE_EXISTING, ERROR_FILE_NOT_FOUND, std::nullopt},
        {NoStream, TRUNCATE_EXISTING, ERROR_FILE_NOT_FOUND, std::nullopt},
        {Stream, TRUNCATE_EXISTING, 0, ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        // The check after the loop uses f2, the third row, and expects its stream to hold "old"
        // still; inserting rows before it changes which file that is.
        const std::string name = "f" + std::to_string(n++);
        if (c.before != NoFile)
            makeFile(name, "file data");
        // The old value is set through the xattr call, so the row does not depend on the writes
        // under test.
        if (c.before == Stream)
            store(name, "s", "old");
        // Widening byte by byte is enough because the names are plain ASCII.
        std::wstring path = L"C:\\d\\" + std::wstring(name.begin(), name.end()) + L":s";
        HANDLE stream = createFileW(path, GENERIC_READ | GENERIC_WRITE, 0, c.disposition, 0);
        SCOPED_TRACE(name + " disposition " + std::to_string(c.disposition));
        if (c.error) {
            EXPECT_EQ(stream, INVALID_HANDLE_VALUE);
            EXPECT_EQ(getLastError(), c.error);
        } else {
            ASSERT_NE(stream, INVALID_HANDLE_VALUE) << getLastError();
            // A row that expects success but names no stream afterwards would compare with "?" and
            // fail, instead of reading an empty optional.
            EXPECT_EQ(readAll(stream), c.after.value_or("?"));
            EXPECT_TRUE(closeHandle(stream));
        }
        // This runs for refused opens too: CREATE_NEW on an existing stream must fail and still
        // leave "old" in place.
        EXPECT_EQ(stored(name, "s"), c.after);
        // A stream made of a missing file makes the file, empty; the file's own data is never touched.
        if (c.before == NoFile)
            EXPECT_EQ(fs::exists(host(name)), c.after.has_value());
        else
            EXPECT_EQ(fs::file_size(host(name)), 9u);
    }
    // Emptying is writing: a handle that may only read does not.
    EXPECT_EQ(createFileW(L"C:\\d\\f2:s", GENERIC_READ, 0, TRUNCATE_EXISTING, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(getLastError(), ERROR_ACCESS_DENIED);
    // The refusal must come before the emptying, or the value would be gone although the call
    // failed.
    EXPECT_EQ(stored("f2", "s"), "old");
}

TEST_F(NamedStreamsTest, BadStreamNamesAreRefusedAndTheDataStreamIsTheFile)
{
    makeFile("f", "file data");
    for (const wchar_t* path : {L"C:\\d\\f:", L"C:\\d\\f:s:$BAD", L"C:\\d\\f:s:$DATA:x", L"C:\\d\\f:a*b",
                                L"C:\\d\\f:a?b", L"C:\\d\\f::", L"C:\\d\\:s"}) {
        SCOPED_TRACE(std::string(path, path + std::wcslen(path)));
        // CREATE_ALWAYS would leave something behind if the name were checked only after creating;
        // the xattr check after the loop would then find it.
        for (uint32_t disposition : {OPEN_EXISTING, CREATE_ALWAYS}) {
            EXPECT_EQ(createFileW(path, GENERIC_READ | GENERIC_WRITE, 0, disposition, 0), INVALID_HANDLE_VALUE);
            EXPECT_EQ(getLastError(), ERROR_INVALID_NAME);
        }
    }
    EXPECT_TRUE(xattrNamesOf(host("f")).empty());
    // An empty stream name with the type $DATA is the file's own data, and the type is matched in
    // any case. Without a type, as in f:: above, the same empty name is refused.
    HANDLE data = createFileW(L"C:\\d\\f::$data", GENERIC_READ, 0, OPEN_EXISTING, 0);
    ASSERT_NE(data, INVALID_HANDLE_VALUE);
    EXPECT_EQ(readAll(data), "file data");
    closeHandle(data);
}

TEST_F(NamedStreamsTest, BytesWrittenThroughAHandleAreTheStreamAndReadBackWhole)
{
    makeFile("f", "file data");
    HANDLE stream = createFileW(L"C:\\d\\f:two words:$DATA", GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW, 0);
    ASSERT_NE(stream, INVALID_HANDLE_VALUE) << getLastError();
    std::string expected;
    // Since 7 and 256 share no factor, 300 steps pass through every byte value: 0, 7, 14, and at i
    // = 37 259 % 256 = 3. A zero byte that ended the data, or a text conversion, would show.
    for (int i = 0; i < 300; ++i)
        expected.push_back(static_cast<char>(i * 7 % 256));
    // The second write must continue where the first stopped, at byte 100.
    ASSERT_TRUE(write(stream, expected.substr(0, 100)));
    ASSERT_TRUE(write(stream, expected.substr(100)));
    // Stored as each write returns: another opener sees it before the close.
    EXPECT_EQ(stored("f", "two words"), expected);
    uint32_t written = 0;
    ASSERT_TRUE(writeFileAt(stream, "XY", 2, 400, &written));
    // The stream held 300 bytes and the write went to offset 400, so bytes 300 to 399 read as
    // zeros and the length becomes 402.
    expected += std::string(100, '\0') + "XY";
    // The copy engine's writes run overlapped: they are stored before they are reported done.
    OVERLAPPED overlapped{};
    // An overlapped write takes its place from this structure and not from the handle's position,
    // so it replaces bytes 10 to 19.
    overlapped.Offset = 10;
    // False together with ERROR_IO_PENDING is the normal start of an overlapped write. The
    // structure must stay alive until getOverlappedResult, called with true to wait, has returned.
    EXPECT_FALSE(writeFileOverlapped(stream, "overlapped", 10, &overlapped));
    ASSERT_EQ(getLastError(), ERROR_IO_PENDING);
    ASSERT_TRUE(getOverlappedResult(stream, &overlapped, &written, true));
    expected.replace(10, 10, "overlapped");
    EXPECT_EQ(stored("f", "two words"), expected);
    // setEndOfFile cuts at the handle's position: going from 402 to 350 drops "XY" and the last 50
    // zeros of the gap.
    ASSERT_TRUE(setFilePointerEx(stream, 350, nullptr, FILE_BEGIN));
    ASSERT_TRUE(setEndOfFile(stream));
    expected.resize(350);
    uint64_t size = 0;
    EXPECT_TRUE(getFileSizeEx(stream, size));
    EXPECT_EQ(size, 350u);
    EXPECT_TRUE(flushFileBuffers(stream));
    EXPECT_TRUE(closeHandle(stream));
    // Closing must neither add to the value nor bring back the part that was cut off.
    EXPECT_EQ(stored("f", "two words"), expected);

    // The name is given without :$DATA this time and must lead to the same stream.
    HANDLE again = createFileW(L"C:\\d\\f:two words", GENERIC_READ, 0, OPEN_EXISTING, 0);
    ASSERT_NE(again, INVALID_HANDLE_VALUE);
    EXPECT_EQ(readAll(again), expected);
    // A handle that may only read refuses to write, and the stream stays.
    EXPECT_FALSE(write(again, "no"));
    EXPECT_EQ(getLastError(), ERROR_ACCESS_DENIED);
    closeHandle(again);
    EXPECT_EQ(stored("f", "two words"), expected);
    EXPECT_EQ(fs::file_size(host("f")), 9u);
}

TEST_F(NamedStreamsTest, InformationThroughAStreamIsTheFilesWithTheStreamsSize)
{
    makeFile("f", "file data");
    store("f", "s", "12345");
    // The file and its stream are open at the same time, so both opens share everything, where
    // other tests pass 0.
    HANDLE file = createFileW(L"C:\\d\\f", GENERIC_READ, kShareAll, OPEN_EXISTING, 0);
    HANDLE stream = createFileW(L"C:\\d\\f:s", GENERIC_READ | GENERIC_WRITE, kShareAll, OPEN_EXISTING, 0);
    ASSERT_NE(stream, INVALID_HANDLE_VALUE);
    // Times and attributes set through the stream are the file's.
    const uint64_t created = 130000000000000000ull, written = 131000000000000000ull;
    ASSERT_TRUE(setFileBasicInfo(stream, FILE_ATTRIBUTE_HIDDEN, created, written, written));
    ByHandleFileInformation ofStream, ofFile;
    ASSERT_TRUE(getFileInformationByHandle(stream, ofStream));
    ASSERT_TRUE(getFileInformationByHandle(file, ofFile));
    // Size is the one field that differs here: 5 bytes of stream against 9 bytes of file data.
    EXPECT_EQ(ofStream.size, 5u);
    EXPECT_EQ(ofFile.size, 9u);
    EXPECT_EQ(ofStream.lastWriteTime, written);
    EXPECT_EQ(ofFile.lastWriteTime, written);
    EXPECT_EQ(ofFile.creationTime, created);
    EXPECT_EQ(ofStream.attributes, ofFile.attributes);
    EXPECT_TRUE(ofFile.attributes & FILE_ATTRIBUTE_HIDDEN);
    // Code that recognises a file by its index must see the stream and the file as one.
    EXPECT_EQ(ofStream.fileIndex, ofFile.fileIndex);
    // Writing the stream is writing the file: its last-write time moves on.
    ASSERT_TRUE(write(stream, "6"));
    ASSERT_TRUE(getFileInformationByHandle(file, ofFile));
    // The new time comes from the clock, so the test can only ask that it is no longer the fixed
    // value set above.
    EXPECT_NE(ofFile.lastWriteTime, written);
    // The stream list asked through the stream is the file's.
    uint8_t buffer[512];
    uint32_t returned = 0;
    EXPECT_EQ(ntQueryStreamInformation(stream, buffer, sizeof buffer, &returned), 0u);
    EXPECT_GT(returned, 0u);
    closeHandle(stream);
    closeHandle(file);
}

TEST_F(NamedStreamsTest, DeleteFileRemovesTheStreamOnly)
{
    makeFile("f", "file data");
    store("f", "s", "x");
    EXPECT_TRUE(deleteFileW(L"C:\\d\\f:s"));
    EXPECT_EQ(stored("f", "s"), std::nullopt);
    EXPECT_EQ(fs::file_size(host("f")), 9u);
    // The stream is already gone, so the full spelling with its type finds nothing either.
    EXPECT_FALSE(deleteFileW(L"C:\\d\\f:s:$DATA"));
    EXPECT_EQ(getLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(deleteFileW(L"C:\\d\\f:s:$X"));
    // The stream is missing here as well, yet the bad type decides the error: the name is checked
    // before the stream is looked up.
    EXPECT_EQ(getLastError(), ERROR_INVALID_NAME);
}

TEST_F(NamedStreamsTest, AFolderHasStreamsToo)
{
    // The name before the colon is the folder C:\d itself, made in SetUp.
    HANDLE stream = createFileW(L"C:\\d:s", GENERIC_WRITE, 0, CREATE_NEW, 0);
    ASSERT_NE(stream, INVALID_HANDLE_VALUE) << getLastError();
    EXPECT_TRUE(write(stream, "folder's"));
    // A folder's stream is data, no folder: what removes it takes the stream alone.
    ByHandleFileInformation information;
    ASSERT_TRUE(getFileInformationByHandle(stream, information));
    EXPECT_FALSE(information.attributes & FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(information.size, 8u);
    closeHandle(stream);
    // Looking up attributes by path must agree with what the open handle reported.
    const uint32_t attributes = getFileAttributesW(L"C:\\d:s");
    EXPECT_NE(attributes, INVALID_FILE_ATTRIBUTES);
    EXPECT_FALSE(attributes & FILE_ATTRIBUTE_DIRECTORY);
    // The folder exists, but a missing stream must not fall back to the folder's own attributes.
    EXPECT_EQ(getFileAttributesW(L"C:\\d:missing"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(getLastError(), ERROR_FILE_NOT_FOUND);
    char value[16] = {};
    EXPECT_EQ(::getxattr((root_ + "/drives/C/d").c_str(), "user.zurozira.stream.s", value, sizeof value), 8);
    // An xattr carries no terminator; the string ends only because the 16-byte buffer was zeroed
    // and the value fills 8 of it.
    EXPECT_STREQ(value, "folder's");
}

// A colon in a path's last component names a stream, whatever the host holds: a Linux name with a colon is reached
// by its escaped form, as its folder's listing gives it, and a path meant for a stream never opens that file.
TEST_F(NamedStreamsTest, AColonAlwaysNamesAStreamAndAHostNameWithAColonIsReachedEscaped)
{
    makeFile("a:b", "colon file");
    makeFile("a", "plain");
    // Both host files exist, but "a" has no stream b, so the open must fail instead of finding the
    // host file "a:b".
    EXPECT_EQ(createFileW(L"C:\\d\\a:b", GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(getLastError(), ERROR_FILE_NOT_FOUND);
    // If this reached the host file "a:b", CREATE_ALWAYS would empty it; the read at the end of
    // the test shows its text is still there.
    HANDLE stream = createFileW(L"C:\\d\\a:b", GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS, 0);
    ASSERT_NE(stream, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(write(stream, "stream b"));
    closeHandle(stream);
    EXPECT_EQ(xattrNamesOf(host("a")), std::vector<std::string>{"user.zurozira.stream.b"});

    // The escaped form adds 0xF000 to the character's code: a colon is 0x3A, which gives 0xF03A.
    HANDLE named = createFileW(std::wstring(L"C:\\d\\a") + wchar_t(0xF03A) + L"b", GENERIC_READ, 0, OPEN_EXISTING, 0);
    ASSERT_NE(named, INVALID_HANDLE_VALUE) << getLastError();
    EXPECT_EQ(readAll(named), "colon file");
    closeHandle(named);
}

TEST_F(NamedStreamsTest, AStoreTheFileSystemRefusesFailsTheCallAndKeepsTheOldValue)
{
    makeFile("f", "file data");
    store("f", "s", "old");
    HANDLE stream = createFileW(L"C:\\d\\f:s", GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING, 0);
    ASSERT_NE(stream, INVALID_HANDLE_VALUE);
    // Past what any Linux file system keeps in one xattr: refused before a byte is taken.
    const std::string huge(kMaxNamedStreamSize + 1, 'h');
    EXPECT_FALSE(write(stream, huge));
    EXPECT_EQ(getLastError(), ERROR_FILE_TOO_LARGE);
    // Moving the position past the limit changes no data and is allowed; only setting the end
    // there is refused.
    EXPECT_TRUE(setFilePointerEx(stream, static_cast<int64_t>(kMaxNamedStreamSize) + 1, nullptr, FILE_BEGIN));
    EXPECT_FALSE(setEndOfFile(stream));
    EXPECT_EQ(getLastError(), ERROR_FILE_TOO_LARGE);
    // The native call reports through its return value, where 0 means success, and takes the size
    // directly instead of using the position.
    EXPECT_NE(ntSetEndOfFile(stream, kMaxNamedStreamSize + 1), 0u);
    // The position still lies past the limit, so without this the next write would start there
    // instead of at 0.
    EXPECT_TRUE(setFilePointerEx(stream, 0, nullptr, FILE_BEGIN));
    // Within that, but past what this file system keeps (ext4 keeps one block of xattrs; tmpfs and xfs 64 KiB).
    const std::string large(kMaxNamedStreamSize, 'l');
    // Either outcome is right, depending on the file system under the temporary folder; the checks
    // below follow the one that occurred.
    const bool refused = !write(stream, large);
    if (refused) {
        // Not a full disk: the value does not fit where the file system keeps a file's xattrs.
        EXPECT_EQ(getLastError(), ERROR_FILE_TOO_LARGE);
        OVERLAPPED overlapped{};
        uint32_t moved = 0;
        // The start looks the same as for a write that will succeed. The refusal is reported only
        // when the result is fetched.
        EXPECT_FALSE(writeFileOverlapped(stream, large.data(), static_cast<uint32_t>(large.size()), &overlapped));
        ASSERT_EQ(getLastError(), ERROR_IO_PENDING);
        EXPECT_FALSE(getOverlappedResult(stream, &overlapped, &moved, true));
        EXPECT_EQ(getLastError(), ERROR_FILE_TOO_LARGE);
    }
    // Compared whole, never printed: 64 KiB of one letter says nothing.
    const std::string kept = refused ? std::string("old") : large;
    EXPECT_TRUE(stored("f", "s") == kept);
    // The handle reads what the file keeps.
    EXPECT_TRUE(setFilePointerEx(stream, 0, nullptr, FILE_BEGIN));
    // A refused write must not leave its bytes in what the handle shows to later reads.
    EXPECT_TRUE(readAll(stream) == kept);
    closeHandle(stream);
    // Checked again after the close, which must not store the refused bytes after all.
    EXPECT_TRUE(stored("f", "s") == kept);
    // Everything above has run by now; the skip only reports that the refusal within the limit
    // could not be seen here.
    if (!refused)
        GTEST_SKIP() << "this file system keeps 64 KiB in one xattr";
}

TEST_F(NamedStreamsTest, AReadOnlyVolumeRefusesTheStoreAndKeepsTheOldValue)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a read-only bind mount needs root";
    makeFile("f", "file data");
    store("f", "s", "old");
    const std::string folder = root_ + "/drives/C/d";
    // Binding the folder onto itself makes it a mount of its own, which can turn read-only without
    // touching the rest of the temporary file system. That takes a second call, because Linux
    // ignores the read-only flag when the bind is first made.
    if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "no bind mount here: " << std::strerror(errno);
    // If the remount fails, the bind mount has to go before the skip, since TearDown cannot delete
    // a folder that is a mount point.
    if (::mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
        ::umount(folder.c_str());
        GTEST_SKIP() << "no read-only remount here: " << std::strerror(errno);
    }
    HANDLE stream = createFileW(L"C:\\d\\f:s", GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING, 0);
    // From here to the unmount the checks are EXPECT: an ASSERT would leave the test with the
    // folder still mounted. The open itself succeeds, because an existing stream is stored to only
    // when it is written.
    EXPECT_NE(stream, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(write(stream, "new"));
    EXPECT_EQ(getLastError(), ERROR_WRITE_PROTECT);
    EXPECT_TRUE(setFilePointerEx(stream, 0, nullptr, FILE_BEGIN));
    EXPECT_EQ(readAll(stream), "old");
    closeHandle(stream);
    // Creating a stream stores an empty value at once, so here the open already fails.
    EXPECT_EQ(createFileW(L"C:\\d\\f:t", GENERIC_WRITE, 0, CREATE_NEW, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(getLastError(), ERROR_WRITE_PROTECT);
    EXPECT_FALSE(deleteFileW(L"C:\\d\\f:s"));
    EXPECT_EQ(getLastError(), ERROR_WRITE_PROTECT);
    // The mount must be gone before TearDown removes the folder; the value is then read once more
    // from the writable folder.
    ASSERT_EQ(::umount(folder.c_str()), 0);
    EXPECT_EQ(stored("f", "s"), "old");
}

TEST_F(NamedStreamsTest, AShadowCopysStreamsAreWriteProtected)
{
    const std::string device = root_ + "/devices/HarddiskVolumeShadowCopy1";
    // No snapshot is taken: a folder of this name under devices is what the GLOBALROOT path below
    // leads to.
    fs::create_directories(device);
    std::ofstream(device + "/f") << "file data";
    // store() reaches only C:\d, so the xattr is set directly here.
    ASSERT_EQ(::setxattr((device + "/f").c_str(), "user.zurozira.stream.s", "old", 3, 0), 0);
    const std::wstring file = L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1\\f";
    // Stream t does not exist, yet TRUNCATE_EXISTING must report write protection too, where on
    // drive C: it reports a missing file.
    for (uint32_t disposition : {CREATE_NEW, CREATE_ALWAYS, OPEN_ALWAYS, TRUNCATE_EXISTING}) {
        EXPECT_EQ(createFileW(file + L":t", GENERIC_WRITE, 0, disposition, 0), INVALID_HANDLE_VALUE);
        EXPECT_EQ(getLastError(), ERROR_WRITE_PROTECT);
    }
    // Unlike on the read-only mount above, opening an existing stream for writing is refused at
    // once.
    EXPECT_EQ(createFileW(file + L":s", GENERIC_WRITE, 0, OPEN_EXISTING, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(getLastError(), ERROR_WRITE_PROTECT);
    EXPECT_FALSE(deleteFileW(file + L":s"));
    EXPECT_EQ(getLastError(), ERROR_WRITE_PROTECT);
    HANDLE reading = createFileW(file + L":s", GENERIC_READ, 0, OPEN_EXISTING, 0);
    ASSERT_NE(reading, INVALID_HANDLE_VALUE);
    EXPECT_EQ(readAll(reading), "old");
    closeHandle(reading);
    // The exact list shows that none of the refused opens left a stream t behind.
    EXPECT_EQ(xattrNamesOf(device + "/f"), std::vector<std::string>{"user.zurozira.stream.s"});
}

} // namespace
} // namespace platform
