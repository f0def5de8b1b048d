/*
 * Runs the NT-style file calls against real files on a temporary platform root: extended
 * attributes, streams, end of file, hard links, wildcard listings and volume path names. The
 * fixture opens C:\d\f through the layer, and the tests check the effect on the host file behind
 * it, by its path, so a call that only reports success is caught. Buffer sizes and offsets in the
 * checks follow from the record layouts, byte by byte.
 */
#include "hostagents/platform/byte_order.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/file_io.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/handle_status_scope.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/win32_errors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace platform {
namespace {

namespace fs = std::filesystem;

// Files on a temporary platform root, drive C:.
class FileIoNtfsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = (fs::temp_directory_path() / ("zur-ntfs-" + std::to_string(::getpid()))).string();
        fs::remove_all(root_);
        fs::create_directories(root_ + "/drives/C/d");
        // The root must be set before the file is opened, since C:\d\f is mapped through it.
        setenv("ZUROZIRA_PLATFORM_ROOT", root_.c_str(), 1);
        clearFaults();
        std::ofstream(root_ + "/drives/C/d/f") << "data";
        file_ = createFileW(L"C:\\d\\f", GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING, 0);
        ASSERT_NE(file_, INVALID_HANDLE_VALUE);
    }
    void TearDown() override
    {
        // The handle goes first, while the root it was opened under still exists.
        closeHandle(file_);
        fs::remove_all(root_);
        unsetenv("ZUROZIRA_PLATFORM_ROOT");
    }

    // The host path of a name in C:\d, for looking at a file without going through the layer.
    std::string host(const char* name) const { return root_ + "/drives/C/d/" + name; }

    std::string root_;
    HANDLE file_ = INVALID_HANDLE_VALUE;
};

// One FILE_FULL_EA_INFORMATION record.
std::vector<uint8_t> eaRecord(uint32_t next, const std::string& name, const std::string& value)
{
    // Layout: next offset (4 bytes), flags (1), name length (1), value length (2), name, NUL,
    // value. For "user.a" and "1" that is 8 + 6 + 1 + 1 = 16 bytes. The name length leaves out the
    // NUL.
    std::vector<uint8_t> record;
    appendLe(record, next, 4);
    record.push_back(0);
    record.push_back(static_cast<uint8_t>(name.size()));
    appendLe(record, value.size(), 2);
    record.insert(record.end(), name.begin(), name.end());
    record.push_back(0);
    record.insert(record.end(), value.begin(), value.end());
    return record;
}

TEST_F(FileIoNtfsTest, EaListsAreCheckedWholeBeforeAnythingIsSet)
{
    // The first record is exactly 16 bytes long, so its next offset of 16 points to the byte right
    // behind it, where the second is appended.
    std::vector<uint8_t> good = eaRecord(16, "user.a", "1");
    good.resize(16, 0);
    std::vector<uint8_t> second = eaRecord(0, "user.b", "22");
    good.insert(good.end(), second.begin(), second.end());
    std::vector<uint8_t> badSecond = good;
    // Byte 5 of a record is its name length, and the second record starts at 16.
    badSecond[16 + 5] = 200; // the name's length runs past the buffer
    std::vector<uint8_t> privateName = eaRecord(0, "user.zurozira.short_name", "X");
    std::vector<uint8_t> backwards = eaRecord(4, "user.a", "1"); // the next record would overlap this one
    struct {
        const char* what;
        std::vector<uint8_t> list;
        uint32_t status;
    } cases[] = {
        {"malformed second record", badSecond, STATUS_INVALID_PARAMETER},
        {"the layer's own name", privateName, STATUS_INVALID_EA_NAME},
        {"overlapping records", backwards, STATUS_INVALID_PARAMETER},
        {"short buffer", {1, 2, 3}, STATUS_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ntSetEaFile(file_, c.list.data(), static_cast<uint32_t>(c.list.size())), c.status) << c.what;
        // The malformed list begins with a valid record for user.a. Finding no such attribute
        // shows that the list was checked to its end before the first record was applied.
        EXPECT_LT(::getxattr(host("f").c_str(), "user.a", nullptr, 0), 0) << c.what << ": nothing set";
    }
    ASSERT_EQ(ntSetEaFile(file_, good.data(), static_cast<uint32_t>(good.size())), STATUS_SUCCESS);

    // A buffer that holds the first record only: overflow with that one; none at all: too small.
    uint8_t buffer[64];
    uint32_t returned = 0;
    // The first record takes 16 bytes and the second 17, so 18 bytes hold one whole record and not
    // both.
    EXPECT_EQ(ntQueryEaFile(file_, buffer, 18, &returned), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(returned, 16u);
    EXPECT_EQ(ntQueryEaFile(file_, buffer, 8, &returned), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(ntQueryEaFile(file_, buffer, sizeof buffer, &returned), STATUS_SUCCESS);
    EXPECT_EQ(returned, 16u + 17u);
    // The first record's next offset leads to the second.
    EXPECT_EQ(loadLe(buffer, 4), 16u);

    // An empty value removes the attribute.
    std::vector<uint8_t> remove = eaRecord(0, "user.a", "");
    ASSERT_EQ(ntSetEaFile(file_, remove.data(), static_cast<uint32_t>(remove.size())), STATUS_SUCCESS);
    EXPECT_LT(::getxattr(host("f").c_str(), "user.a", nullptr, 0), 0);
}

TEST_F(FileIoNtfsTest, StreamInformationGrowsByOverflow)
{
    // Set on the host file directly: the layer keeps the named stream s1 in an attribute of this
    // form, and its size is the value's length.
    ASSERT_EQ(::setxattr(host("f").c_str(), "user.zurozira.stream.s1", "abc", 3, 0), 0);
    uint8_t small[40];
    uint32_t returned = 0;
    EXPECT_EQ(ntQueryStreamInformation(file_, small, sizeof small, &returned), STATUS_BUFFER_OVERFLOW);
    // A record is a 24-byte header and the name in two-byte characters. The unnamed stream's name,
    // ::$DATA, has seven, hence 14 bytes.
    EXPECT_EQ(returned, 24u + 14u) << "the unnamed stream fits, the named one does not";
    uint8_t buffer[256];
    ASSERT_EQ(ntQueryStreamInformation(file_, buffer, sizeof buffer, &returned), STATUS_SUCCESS);
    // The first record's 38 bytes are rounded up to 40, which is where the second one starts.
    EXPECT_EQ(loadLe(buffer, 4), 40u) << "records start on 8-byte boundaries";
    // The size is the 8-byte field at offset 8 of a record, behind the next offset and the name
    // length.
    EXPECT_EQ(loadLe(buffer + 40 + 8, 8), 3u) << "the stream's size";

    setFault("NtQueryInformationFile", STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(ntQueryStreamInformation(file_, buffer, sizeof buffer, &returned), STATUS_NOT_IMPLEMENTED);
    clearFaults();
}

// Within a status scope the length is compared with the status the scope holds: each length set must still land,
// a scope inside another of the same file included, whose changes the outer one must not take for its own.
TEST_F(FileIoNtfsTest, EndOfFileInAStatusScopeLandsEveryLengthSet)
{
    // Asks the host file system each time, so it sees the file itself and not the status the scope
    // holds.
    auto size = [&] { return fs::file_size(host("f")); };
    {
        HandleStatusScope statusOnce(file_);
        EXPECT_EQ(ntSetEndOfFile(file_, 4), STATUS_SUCCESS); // the length it has: read once, nothing changes
        EXPECT_EQ(size(), 4u);
        EXPECT_EQ(ntSetEndOfFile(file_, 2), STATUS_SUCCESS);
        EXPECT_EQ(size(), 2u);
        // If the scope still held 4 after the cut to 2, this call would look like no change and
        // the file would stay at 2 bytes.
        EXPECT_EQ(ntSetEndOfFile(file_, 4), STATUS_SUCCESS); // the length the scope first read, not the file's now
        EXPECT_EQ(size(), 4u);
    }
    {
        HandleStatusScope outer(file_);
        EXPECT_EQ(ntSetEndOfFile(file_, 4), STATUS_SUCCESS);
        {
            HandleStatusScope inner(file_); // starts from the outer's status
            EXPECT_EQ(ntSetEndOfFile(file_, 4), STATUS_SUCCESS);
            // Shortens the file behind the outer scope's back, which had read a length of 4.
            EXPECT_EQ(ntSetEndOfFile(file_, 1), STATUS_SUCCESS);
        }
        // The outer scope must notice that its status is out of date, or it would skip this call
        // and leave one byte.
        EXPECT_EQ(ntSetEndOfFile(file_, 4), STATUS_SUCCESS);
        EXPECT_EQ(size(), 4u);
    }
    std::ifstream in(host("f"), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The explicit length keeps the NULs, at which a plain literal would end.
    EXPECT_EQ(bytes, std::string("d\0\0\0", 4)); // shrunk to "d", grown again with zeros
}

TEST_F(FileIoNtfsTest, LinkInformationLinksTheOpenFile)
{
    EXPECT_EQ(ntSetLinkInformation(file_, L"\\??\\C:\\d\\g", false), STATUS_SUCCESS);
    EXPECT_EQ(fs::hard_link_count(host("f")), 2u);
    EXPECT_EQ(ntSetLinkInformation(file_, L"C:\\d\\g", false), STATUS_OBJECT_NAME_COLLISION);
    // With the flag set, an existing target is no collision.
    EXPECT_EQ(ntSetLinkInformation(file_, L"C:\\d\\g", true), STATUS_SUCCESS);
}

TEST_F(FileIoNtfsTest, ListingsMatchWildcardsWithoutRegardToCase)
{
    // These join the file f that the fixture made, which is why f turns up in the listings of
    // everything.
    for (const char* name : {"Alpha.txt", "beta.TXT", "gamma.log"})
        std::ofstream(host(name)) << "x";
    // A pattern ending in .* also matches a name without a dot, so F.* finds f and *.* finds the
    // same as *. The entries . and .. appear for those two, but not for *.txt.
    struct {
        const wchar_t* pattern;
        bool caseSensitive;
        std::vector<std::wstring> names; // sorted
    } cases[] = {
        {L"C:\\d\\*.txt", false, {L"Alpha.txt", L"beta.TXT"}},
        {L"C:\\d\\*.txt", true, {L"Alpha.txt"}},
        {L"C:\\d\\?eta.*", false, {L"beta.TXT"}},
        {L"C:\\d\\ALPHA.TXT", false, {L"Alpha.txt"}},
        {L"C:\\d\\*", false, {L".", L"..", L"Alpha.txt", L"beta.TXT", L"f", L"gamma.log"}},
        {L"C:\\d\\*.*", false, {L".", L"..", L"Alpha.txt", L"beta.TXT", L"f", L"gamma.log"}},
        {L"C:\\d\\F.*", false, {L"f"}},
        {L"C:\\d\\gamma.*", true, {L"gamma.log"}},
    };
    for (const auto& c : cases) {
        FindData data;
        HANDLE search = findFirstFileExW(c.pattern, data, c.caseSensitive);
        ASSERT_NE(search, INVALID_HANDLE_VALUE) << getLastError();
        // The first match comes with the opening call, so it has to be taken before the loop asks
        // for more.
        std::vector<std::wstring> names{data.name};
        while (findNextFileW(search, data))
            names.push_back(data.name);
        // findNextFileW gives false both at the end and on failure. The error code shows that the
        // listing ran to its end.
        EXPECT_EQ(getLastError(), ERROR_NO_MORE_FILES);
        EXPECT_TRUE(findClose(search));
        // Sorted because the order in which a listing gives its names is not part of the check.
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, c.names);
    }
    FindData data;
    // A folder without a match and a folder that does not exist give different errors.
    EXPECT_EQ(findFirstFileExW(L"C:\\d\\*.none", data, false), INVALID_HANDLE_VALUE);
    EXPECT_EQ(getLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(findFirstFileExW(L"C:\\missing\\*", data, false), INVALID_HANDLE_VALUE);
    EXPECT_EQ(getLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_FALSE(findClose(file_)) << "a file handle is no search";
    EXPECT_EQ(getLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(FileIoNtfsTest, VolumePathNames)
{
    // The second volume has no letter. It is reached through the folder C:\d\m or by its GUID, and
    // its files lie in mnt/m.
    std::ofstream(root_ + "/volumes.xml") << "<volumes><volume guid=\"{00000001-0000-4000-8000-000000000001}\" "
                                             "letter=\"C\"/><volume guid=\"{00000002-0000-4000-8000-000000000002}\" "
                                             "folder=\"mnt/m\" mountpoint=\"C:\\d\\m\"/></volumes>\n";
    fs::create_directories(root_ + "/mnt/m/x");
    // The answer is the deepest mount point on the path, ending in a backslash and spelled as the
    // caller wrote it, so c: stays lower case. The path itself need not exist: y was never made,
    // and D: is no listed volume.
    struct {
        const wchar_t* path;
        const wchar_t* mountPoint;
    } cases[] = {
        {L"C:\\d\\f", L"C:\\"},
        {L"C:\\", L"C:\\"},
        {L"c:\\d\\m\\x\\y", L"c:\\d\\m\\"},
        {L"D:\\nothing\\here", L"D:\\"},
        {L"\\\\server\\share\\a\\b", L"\\\\server\\share\\"},
        {L"\\\\?\\Volume{00000002-0000-4000-8000-000000000002}\\x",
         L"\\\\?\\Volume{00000002-0000-4000-8000-000000000002}\\"},
    };
    for (const auto& c : cases) {
        std::wstring mountPoint;
        EXPECT_TRUE(getVolumePathNameW(c.path, mountPoint));
        EXPECT_EQ(mountPoint, c.mountPoint);
    }
    std::wstring mountPoint;
    // A relative path has no root to start from and is refused as an invalid name.
    EXPECT_FALSE(getVolumePathNameW(L"relative\\path", mountPoint));
    EXPECT_EQ(getLastError(), ERROR_INVALID_NAME);
}

} // namespace
} // namespace platform
