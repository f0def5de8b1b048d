// The layer's file calls on paths past the kernel's 4,096 bytes and up to Windows' 32,767 UTF-16 units: each call
// once on one tree 20 folders deep (250 characters a name), checked by the test's own calls from a descriptor of
// the deep folder; links on the way followed as a short path follows them, a final link left alone; and past
// Windows' limit every call refuses with ERROR_FILENAME_EXCED_RANGE.
#include "hostagents/platform/change_notification.h"
#include "hostagents/platform/directory_tree.h"
#include "hostagents/platform/encrypted_file_raw.h"
#include "hostagents/platform/file_io.h"
#include "hostagents/platform/file_streams.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/files.h"
#include "hostagents/platform/gzip_file.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/nt_status.h"
#include "hostagents/platform/object_security.h"
#include "hostagents/platform/path_mapping.h"
#include "hostagents/platform/security_descriptor.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/win32_errors.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace platform {
namespace {

// Twenty names of 250 characters, each with its separator, make 20 x 251 = 5,020 bytes, which is
// past 4,096 before the root is even counted.
constexpr int kLevels = 20;

// Pads the name to 250 characters, under the 255 bytes Linux file systems commonly allow for one
// name. Level 1 gives "level-1-" and 242 times 'b'; the number keeps the levels apart.
std::string levelName(int level)
{
    std::string name = "level-" + std::to_string(level) + "-";
    return name + std::string(250 - name.size(), static_cast<char>('a' + level % 26));
}

// A descriptor the test opens itself, one name at a time, so that what it checks never goes through the layer.
class Fd {
public:
    // Takes ownership of the descriptor. A negative one, as a failed open returns, is kept as it
    // is and never closed, so callers can wrap an open first and check get() afterwards.
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    // Two copies would close the same number twice, and the second close could hit a descriptor
    // opened in between.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Gives each test a fresh tree under a root named by the process id. The tree is reachable in two
// ways: deep_ is its Windows path for the layer's calls, and openDeep walks to the same folder
// with plain system calls. A test acts through one way and checks through the other.
class LongPaths : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = fs::temp_directory_path() / ("zur-long-paths-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "drives" / "C" / "deep");
        ::setenv("ZUROZIRA_PLATFORM_ROOT", root_.c_str(), 1);
        // This prefix is how Windows code asks for paths beyond the classic 260 characters. The
        // drive letter C stands for the folder drives/C under the root.
        deep_ = L"\\\\?\\C:\\deep";
        Fd folder(::open((root_ / "drives" / "C" / "deep").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        // The loop closes at on every level, so it works on a duplicate and leaves the first
        // descriptor for folder to close.
        int at = ::dup(folder.get());
        for (int level = 1; level <= kLevels; ++level) {
            const std::string name = levelName(level);
            // One name relative to the parent's descriptor: the kernel would refuse the whole path
            // in a single call once it passes its limit.
            ASSERT_EQ(::mkdirat(at, name.c_str(), 0755), 0);
            const int next = ::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            ::close(at);
            ASSERT_GE(next, 0);
            at = next;
            // Grows in step with the descriptor, so deep_ names the folder that at refers to.
            deep_ += L"\\" + fromUtf8(name);
        }
        ::close(at);
        // Guards the premise of every test here: with a shorter tree the layer's calls could pass
        // by handing the path straight to the kernel.
        ASSERT_GT(toUtf8(deep_).size() + root_.string().size(), 5000u);
    }
    void TearDown() override
    {
        clearFaults();
        // Deeper than std::filesystem reaches: the layer's own removal is tested below, so the test uses rm.
        std::system(("rm -rf '" + root_.string() + "'").c_str());
        ::unsetenv("ZUROZIRA_PLATFORM_ROOT");
    }

    // The deepest folder, opened by the test one name at a time from the drive's folder.
    int openDeep() const
    {
        // The caller owns the descriptor returned, or gets -1 when a level does not open, since
        // the loop stops there. O_PATH is enough for the relative calls made from it, and no read
        // permission on the folders is needed.
        int at = ::open((root_ / "drives" / "C" / "deep").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        for (int level = 1; level <= kLevels && at >= 0; ++level) {
            const int next = ::openat(at, levelName(level).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            ::close(at);
            at = next;
        }
        return at;
    }
    // The name may hold slashes, as in "a/b/moved.txt", because it is short and starts at the deep
    // folder. By default a final link is reported as itself and not as what it names.
    bool statDeep(const std::string& name, struct stat& st, int flags = AT_SYMLINK_NOFOLLOW) const
    {
        Fd deep(openDeep());
        return ::fstatat(deep.get(), name.c_str(), &st, flags) == 0;
    }
    // True for a link even if its target is gone, which lets the tests see whether the link itself
    // was removed.
    bool existsDeep(const std::string& name) const
    {
        struct stat st {};
        return statDeep(name, st);
    }
    // Creates the file or cuts an existing one to nothing first. A failed ASSERT returns from this
    // helper only, and the calling test carries on.
    void writeDeep(const std::string& name, const std::string& data) const
    {
        Fd deep(openDeep());
        Fd file(::openat(deep.get(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        ASSERT_GE(file.get(), 0) << name;
        ASSERT_EQ(::write(file.get(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
    }
    // One read of at most 65,536 bytes, plenty for the short texts used here. The marker text
    // keeps a file that cannot be opened or read apart from an empty one, which gives "".
    std::string readDeep(const std::string& name) const
    {
        Fd deep(openDeep());
        Fd file(::openat(deep.get(), name.c_str(), O_RDONLY | O_CLOEXEC));
        std::string data(1 << 16, '\0');
        const ssize_t n = file.get() < 0 ? -1 : ::read(file.get(), data.data(), data.size());
        return n < 0 ? "<unreadable>" : data.substr(0, static_cast<size_t>(n));
    }
    std::wstring deep(const std::wstring& name) const { return deep_ + L"\\" + name; }
    // For the calls that take a narrow string. It is still a Windows path with backslashes, only
    // in UTF-8, so the layer has to map it as it maps the wide one.
    std::string narrow(const std::wstring& name) const { return toUtf8(deep(name)); }

    fs::path root_;
    std::wstring deep_;
};

// Returns INVALID_HANDLE_VALUE on failure and leaves the last error for the caller to check. The
// caller closes the handle.
HANDLE openForReading(const std::wstring& path, uint32_t flags = 0)
{
    return createFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING,
                       flags);
}

// A search that cannot start gives an empty list, the same as no match, so callers look for a name
// they know to be there.
std::vector<std::wstring> listed(const std::wstring& pattern)
{
    std::vector<std::wstring> names;
    FindData data;
    HANDLE search = findFirstFileExW(pattern, data, true);
    if (search == INVALID_HANDLE_VALUE)
        return names;
    // The first call has already filled data with a match, so it is stored before the next one is
    // asked for.
    do
        names.push_back(data.name);
    while (findNextFileW(search, data));
    findClose(search);
    return names;
}

bool contains(const std::vector<std::wstring>& names, const std::wstring& name)
{
    for (const std::wstring& n : names)
        if (n == name)
            return true;
    return false;
}

// Each case works on names of its own in the shared deep folder, because CREATE_NEW and the entry
// counts would fail on leftovers of another case. What the layer did is checked with statDeep and
// readDeep where a plain system call can see it.
TEST_F(LongPaths, EveryFileCallReachesATreeDeeperThanTheKernelTakesAPath)
{
    // The checks capture the fixture by reference and run inside this test, while it is still
    // alive.
    struct Case {
        const char* call;
        std::function<void()> check;
    };
    const std::vector<Case> cases = {
        {"CreateDirectoryW",
         [&] {
             ASSERT_TRUE(createDirectoryW(deep(L"made"))) << getLastError();
             struct stat st {};
             ASSERT_TRUE(statDeep("made", st));
             EXPECT_TRUE(S_ISDIR(st.st_mode));
             // The last name is fine but its parent is missing, which Windows reports as a path
             // and not a file that was not found.
             EXPECT_FALSE(createDirectoryW(deep(L"missing\\made")));
             EXPECT_EQ(getLastError(), ERROR_PATH_NOT_FOUND);
         }},
        {"CreateFileW, WriteFile, ReadFile",
         [&] {
             HANDLE file = createFileW(deep(L"data.bin"), GENERIC_WRITE, 0, CREATE_NEW, 0);
             ASSERT_NE(file, INVALID_HANDLE_VALUE) << getLastError();
             uint32_t done = 0;
             ASSERT_TRUE(writeFile(file, "written deep", 12, &done));
             closeHandle(file);
             // Read without the layer first: a write and a read that both went to the same wrong
             // place would otherwise agree with each other.
             EXPECT_EQ(readDeep("data.bin"), "written deep");
             file = openForReading(deep(L"data.bin"));
             ASSERT_NE(file, INVALID_HANDLE_VALUE) << getLastError();
             char buffer[32] = {};
             ASSERT_TRUE(readFile(file, buffer, sizeof buffer, &done));
             closeHandle(file);
             EXPECT_EQ(std::string(buffer, done), "written deep");
             // Two different errors: a missing last name gives ERROR_FILE_NOT_FOUND, a missing
             // folder on the way gives ERROR_PATH_NOT_FOUND.
             EXPECT_EQ(openForReading(deep(L"gone.bin")), INVALID_HANDLE_VALUE);
             EXPECT_EQ(getLastError(), ERROR_FILE_NOT_FOUND);
             EXPECT_EQ(openForReading(deep(L"gone\\gone.bin")), INVALID_HANDLE_VALUE);
             EXPECT_EQ(getLastError(), ERROR_PATH_NOT_FOUND);
         }},
        {"GetFileAttributesW, SetFileAttributesW (mode and attribute xattr)",
         [&] {
             writeDeep("attributes.txt", "a");
             EXPECT_EQ(getFileAttributesW(deep_) & FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_DIRECTORY);
             ASSERT_TRUE(setFileAttributesW(deep(L"attributes.txt"), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY));
             // The directory bit is in the mask so that the comparison also proves it is not set
             // on a file.
             EXPECT_EQ(getFileAttributesW(deep(L"attributes.txt")) &
                           (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY),
                       FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY);
             struct stat st {};
             ASSERT_TRUE(statDeep("attributes.txt", st));
             // Read-only has to reach the mode as well: the write bits of owner, group and others
             // must all be gone.
             EXPECT_EQ(st.st_mode & 0222, 0u);
         }},
        {"FindFirstFileExW, FindNextFileW",
         [&] {
             writeDeep("listed.txt", "12345");
             ASSERT_TRUE(contains(listed(deep(L"*")), L"listed.txt"));
             FindData data;
             HANDLE search = findFirstFileExW(deep(L"listed.txt"), data, true);
             ASSERT_NE(search, INVALID_HANDLE_VALUE) << getLastError();
             findClose(search);
             EXPECT_EQ(data.size, 5u);
             EXPECT_EQ(data.statusError, 0u);
         }},
        {"files(): status, listing, whole-file writes and reads, append, mode, rename, unlink, folders",
         [&] {
             Files& f = files();
             ASSERT_TRUE(f.makeDirectories(narrow(L"a\\b\\c"), 0755)) << getLastError();
             ASSERT_TRUE(f.writeFileAtomically(narrow(L"a\\b\\c\\state.txt"), "state", 0600));
             std::string content;
             ASSERT_TRUE(f.readFile(narrow(L"a\\b\\c\\state.txt"), content));
             EXPECT_EQ(content, "state");
             auto stream = f.openAppend(narrow(L"a\\log.txt"), 0644);
             ASSERT_TRUE(stream);
             ASSERT_TRUE(stream->write("one\n", 4));
             stream->close();
             EXPECT_EQ(readDeep("a/log.txt"), "one\n");
             FileStatus status;
             ASSERT_TRUE(f.getStatus(narrow(L"a\\log.txt"), status));
             EXPECT_EQ(status.size, 4u);
             ASSERT_TRUE(f.setMode(narrow(L"a\\log.txt"), 0640));
             ASSERT_TRUE(f.rename(narrow(L"a\\log.txt"), narrow(L"a\\b\\moved.txt")));
             std::vector<FolderEntry> entries;
             ASSERT_TRUE(f.listFolder(narrow(L"a\\b"), entries));
             // The folder c and moved.txt. The count also shows that "." and ".." are left out of
             // the listing.
             EXPECT_EQ(entries.size(), 2u);
             struct stat st {};
             ASSERT_TRUE(statDeep("a/b/moved.txt", st));
             // The file was made with 0644 and changed to 0640 before the rename, so this proves
             // both that setMode took effect and that the mode moved along.
             EXPECT_EQ(st.st_mode & 0777, 0640u);
             ASSERT_TRUE(f.unlink(narrow(L"a\\b\\moved.txt")));
             EXPECT_FALSE(existsDeep("a/b/moved.txt"));
         }},
        {"NtSetEaFile, NtQueryEaFile through a handle; EncryptFileW's mark by path",
         [&] {
             writeDeep("marked.txt", "m");
             ASSERT_TRUE(encryptFileW(deep(L"marked.txt")));
             EXPECT_NE(getFileAttributesW(deep(L"marked.txt")) & FILE_ATTRIBUTE_ENCRYPTED, 0u);
             HANDLE file = createFileW(deep(L"marked.txt"), GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING, 0);
             ASSERT_NE(file, INVALID_HANDLE_VALUE);
             ASSERT_TRUE(setFileShortNameW(file, L"MARKED~1.TXT"));
             closeHandle(file);
             // The short name was set through a handle that is now closed; finding it by path
             // shows that it was stored with the file and not with the handle.
             FindData data;
             HANDLE search = findFirstFileExW(deep(L"marked.txt"), data, true);
             ASSERT_NE(search, INVALID_HANDLE_VALUE);
             findClose(search);
             EXPECT_EQ(data.alternateName, L"MARKED~1.TXT");
         }},
        {"SetNamedSecurityInfo (POSIX ACL), AccessCheck",
         [&] {
             writeDeep("secured.txt", "s");
             Sid system, reader;
             // S-1-5-18 is Windows' Local System account. The other SID has the form Samba uses
             // for a Unix user, here number 4444.
             ASSERT_TRUE(convertStringSidToSid("S-1-5-18", system));
             ASSERT_TRUE(convertStringSidToSid("S-1-22-1-4444", reader));
             const std::vector<uint8_t> dacl =
                 buildAcl({{ACCESS_ALLOWED_ACE_TYPE, 0, GENERIC_ALL, system},
                           {ACCESS_ALLOWED_ACE_TYPE, 0, GENERIC_READ, reader}});
             ASSERT_TRUE(setNamedSecurityInfo(deep(L"secured.txt"), DACL_SECURITY_INFORMATION, {}, &dacl))
                 << getLastError();
             Fd folder(openDeep());
             // Opened for reading because Linux does not serve fgetxattr on an O_PATH descriptor.
             Fd file(::openat(folder.get(), "secured.txt", O_RDONLY | O_CLOEXEC));
             // A null buffer of size 0 asks only for the length of the value. More than 0 means
             // the file carries an ACL beyond its plain mode bits.
             EXPECT_GT(::fgetxattr(file.get(), "system.posix_acl_access", nullptr, 0), 0);
             bool granted = false;
             ASSERT_TRUE(accessCheck(deep(L"secured.txt"), GENERIC_READ, granted));
             EXPECT_TRUE(granted);
         }},
        {"SetFileTime, GetFileTime",
         [&] {
             writeDeep("timed.txt", "t");
             HANDLE file = createFileW(deep(L"timed.txt"), GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING, 0);
             ASSERT_NE(file, INVALID_HANDLE_VALUE);
             // FILETIME counts steps of 100 ns from 1601. The first number is the distance to
             // 1970, and 1234567890 seconds are 12345678900000000 steps on top, so the file's Unix
             // time must come out as 1234567890.
             const FILETIME written = makeFileTime(116444736000000000ull + 1234567890ull * 10000000ull);
             // Only the write time is given; a null pointer leaves that time as it is.
             ASSERT_TRUE(setFileTime(file, nullptr, nullptr, &written));
             FILETIME read {};
             ASSERT_TRUE(getFileTime(file, nullptr, nullptr, &read));
             closeHandle(file);
             EXPECT_EQ(fileTimeValue(read), fileTimeValue(written));
             struct stat st {};
             ASSERT_TRUE(statDeep("timed.txt", st));
             EXPECT_EQ(st.st_mtim.tv_sec, 1234567890);
         }},
        {"MoveFileExW",
         [&] {
             writeDeep("before.txt", "moved");
             ASSERT_TRUE(moveFileExW(deep(L"before.txt"), deep(L"after.txt"), 0)) << getLastError();
             EXPECT_FALSE(existsDeep("before.txt"));
             EXPECT_EQ(readDeep("after.txt"), "moved");
         }},
        {"DeleteFileW, RemoveDirectoryW, remove, the whole-tree removal",
         [&] {
             writeDeep("doomed.txt", "d");
             ASSERT_TRUE(deleteFileW(deep(L"doomed.txt")));
             EXPECT_FALSE(existsDeep("doomed.txt"));
             ASSERT_TRUE(createDirectoryW(deep(L"empty")));
             ASSERT_TRUE(removeDirectoryW(deep(L"empty")));
             EXPECT_FALSE(existsDeep("empty"));
             writeDeep("removed.txt", "r");
             // Returns 0 on success, as the C function remove does, where the calls around it
             // return true.
             ASSERT_EQ(removeEntry(narrow(L"removed.txt")), 0);
             EXPECT_FALSE(existsDeep("removed.txt"));
             ASSERT_TRUE(files().makeDirectories(narrow(L"tree\\x\\y"), 0755));
             // A file at the bottom makes the removal go down through x and y; removing just an
             // empty folder would not be enough.
             writeDeep("tree/x/y/leaf.txt", "l");
             ASSERT_TRUE(removeDirectoryTree(narrow(L"tree"))) << getLastError();
             EXPECT_FALSE(existsDeep("tree"));
         }},
        {"CreateSymbolicLinkW, reparse data, CreateHardLinkW, CreateFifoW, FileLinkInformation",
         [&] {
             ASSERT_TRUE(createDirectoryW(deep(L"pointed")));
             ASSERT_TRUE(createSymbolicLinkW(deep(L"link"), L"pointed", true)) << getLastError();
             // A link to a folder must show both bits, so that a caller walking a tree can tell it
             // from a real folder.
             EXPECT_EQ(getFileAttributesW(deep(L"link")) & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY),
                       FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY);
             FindData data;
             HANDLE search = findFirstFileExW(deep(L"link"), data, true);
             ASSERT_NE(search, INVALID_HANDLE_VALUE);
             findClose(search);
             EXPECT_EQ(data.reparseTag, IO_REPARSE_TAG_SYMLINK);
             EXPECT_NE(data.attributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
             // Opens the link itself. An ordinary open would follow it to the folder, which has no
             // target to read.
             HANDLE link = openReparsePoint(deep(L"link"));
             ASSERT_NE(link, INVALID_HANDLE_VALUE);
             uint32_t tag = 0;
             std::wstring target;
             ASSERT_TRUE(readReparseTarget(link, tag, target));
             closeHandle(link);
             // The target comes back as the relative text it was made with, not resolved to a full
             // path.
             EXPECT_EQ(target, L"pointed");

             writeDeep("original.txt", "o");
             ASSERT_TRUE(createHardLinkW(deep(L"second.txt"), deep(L"original.txt"))) << getLastError();
             HANDLE original = openForReading(deep(L"original.txt"));
             ASSERT_NE(original, INVALID_HANDLE_VALUE);
             // Links through an open handle instead of a source path, and returns an NTSTATUS, not
             // a bool with a last error.
             EXPECT_EQ(ntSetLinkInformation(original, deep(L"third.txt"), false), STATUS_SUCCESS);
             closeHandle(original);
             struct stat first {}, second {}, third {};
             ASSERT_TRUE(statDeep("original.txt", first));
             ASSERT_TRUE(statDeep("second.txt", second));
             ASSERT_TRUE(statDeep("third.txt", third));
             EXPECT_EQ(first.st_ino, second.st_ino);
             EXPECT_EQ(first.st_ino, third.st_ino);
             // One inode under original.txt, second.txt and third.txt, so the names share one file
             // and none is a copy.
             EXPECT_EQ(first.st_nlink, 3u);

             ASSERT_TRUE(createFifoW(deep(L"pipe")));
             struct stat pipe {};
             ASSERT_TRUE(statDeep("pipe", pipe));
             EXPECT_TRUE(S_ISFIFO(pipe.st_mode));
         }},
        {"FSCTL_SET_SPARSE, FSCTL_SET_ZERO_DATA, FSCTL_QUERY_ALLOCATED_RANGES",
         [&] {
             HANDLE file = createFileW(deep(L"sparse.bin"), GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW, 0);
             ASSERT_NE(file, INVALID_HANDLE_VALUE);
             const std::string block(1 << 16, 'x');
             uint32_t done = 0;
             // Two blocks of 64 KiB, at 0 and at 1 MiB, with a gap between them that is never
             // written.
             for (uint64_t offset : {0ull, 1ull << 20})
                 ASSERT_TRUE(writeFileAt(file, block.data(), static_cast<uint32_t>(block.size()), offset, &done));
             // Comes before the zeroing: on Windows the zeroed range of a file not marked sparse
             // is filled with zeros and keeps its space.
             ASSERT_TRUE(setSparse(file));
             ASSERT_TRUE(setZeroData(file, 0, 1 << 16));
             AllocatedRange ranges[4];
             uint32_t returned = 0;
             ASSERT_TRUE(queryAllocatedRanges(file, 0, 2 << 20, ranges, 4, &returned));
             closeHandle(file);
             // Counts bytes, not ranges: one range is an offset and a length of 8 bytes each. The
             // zeroed first block and the gap are gone from the answer, which leaves the block at
             // 1 MiB.
             ASSERT_EQ(returned, 16u);
             EXPECT_EQ(ranges[0].offset, 1u << 20);
             EXPECT_NE(getFileAttributesW(deep(L"sparse.bin")) & FILE_ATTRIBUTE_SPARSE_FILE, 0u);
         }},
        {"change notification",
         [&] {
             ManualResetEvent stop;
             DirectoryChangeNotification notification;
             // The watch has to be open before the file is written, or the change would come too
             // early to be noticed. Nothing sets stop, so it cannot end the wait.
             ASSERT_TRUE(notification.openWindowsFolder(toUtf8(deep_))) << getLastError();
             writeDeep("noticed.txt", "n");
             EXPECT_EQ(notification.wait(&stop, 10000), DirectoryChangeNotification::WaitResult::Notified);
         }},
        {"free space, compressed size, containment, C streams, gzip, delete on close",
         [&] {
             uint64_t free = 0, total = 0;
             ASSERT_TRUE(getDiskFreeSpaceExW(deep_, &free, &total, nullptr));
             EXPECT_GT(total, 0u);
             writeDeep("sized.bin", std::string(10000, 's'));
             // Only above zero, because the space used by 10,000 bytes depends on the file system
             // below.
             EXPECT_GT(getCompressedFileSizeW(deep(L"sized.bin"), nullptr), 0u);
             bool inside = false;
             // The outer folder is given without the long-path prefix and deep_ with it, so both
             // spellings have to lead to the same place.
             ASSERT_TRUE(folderContains(L"C:\\deep", deep_, inside));
             EXPECT_TRUE(inside);
             FILE* stream = openFileStream(narrow(L"stream.txt"), "w");
             ASSERT_NE(stream, nullptr);
             std::fputs("streamed", stream);
             // Closing writes out what stdio still buffers; readDeep would find the file empty
             // before that.
             std::fclose(stream);
             EXPECT_EQ(readDeep("stream.txt"), "streamed");
             auto gzip = GzipFileWriter::open(narrow(L"log.gz"), "wb");
             ASSERT_TRUE(gzip);
             ASSERT_TRUE(gzip->write("zipped", 6));
             EXPECT_EQ(gzip->close(), 0);
             EXPECT_TRUE(existsDeep("log.gz"));
             HANDLE marker = createFileW(deep(L"marker"), GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW,
                                         FILE_FLAG_DELETE_ON_CLOSE);
             ASSERT_NE(marker, INVALID_HANDLE_VALUE) << getLastError();
             EXPECT_TRUE(existsDeep("marker"));
             // Closing the only handle is what deletes the file, so it must still be there just
             // before.
             closeHandle(marker);
             EXPECT_FALSE(existsDeep("marker"));
         }},
    };
    // A failed ASSERT leaves only its own check, so the remaining cases still run; the trace names
    // the call that failed.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        c.check();
    }
}

// Links inside a long path lead where they lead in a short one; the last name is the entry itself for the calls
// that take a link as itself.
TEST_F(LongPaths, LinksOnTheWayAreFollowedAndAFinalLinkIsTheEntryItself)
{
    // A link half way down, to the folder below it: the long path through it names the same deep folder.
    const std::string via = (root_ / "drives" / "C" / "deep").string() + "/via";
    // The target is just the name of level 1 and resolves from the folder that holds the link.
    // Both paths are still short enough here for a plain symlink call.
    ASSERT_EQ(::symlink(levelName(1).c_str(), via.c_str()), 0);
    std::wstring throughLink = L"\\\\?\\C:\\deep\\via";
    // Starts at 2 because via already stands for level 1.
    for (int level = 2; level <= kLevels; ++level)
        throughLink += L"\\" + fromUtf8(levelName(level));
    writeDeep("target.txt", "t");
    HANDLE file = openForReading(throughLink + L"\\target.txt");
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << getLastError();
    closeHandle(file);

    // A final link to a file: its attributes are the link's, and deleting it removes the link only.
    {
        Fd folder(openDeep());
        ASSERT_EQ(::symlinkat("target.txt", folder.get(), "final"), 0);
    }
    // Compared without a mask: neither the directory bit nor an attribute of target.txt may show.
    EXPECT_EQ(getFileAttributesW(deep(L"final")), FILE_ATTRIBUTE_REPARSE_POINT);
    EXPECT_EQ(createFileW(deep(L"final"), GENERIC_READ, 0, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT) ==
                  INVALID_HANDLE_VALUE,
              false);
    ASSERT_TRUE(deleteFileW(deep(L"final")));
    EXPECT_FALSE(existsDeep("final"));
    EXPECT_EQ(readDeep("target.txt"), "t");
    // A final link to a folder: RemoveDirectoryW removes the link, never what it names.
    {
        Fd folder(openDeep());
        ASSERT_EQ(::mkdirat(folder.get(), "kept", 0755), 0);
        ASSERT_EQ(::symlinkat("kept", folder.get(), "folder-link"), 0);
    }
    // The folder kept is empty, so a call that followed the link could really have removed it, and
    // the last check would notice.
    ASSERT_TRUE(removeDirectoryW(deep(L"folder-link")));
    EXPECT_FALSE(existsDeep("folder-link"));
    EXPECT_TRUE(existsDeep("kept"));
}

// Just below and just past the kernel's limit, and just at and past Windows' own.
TEST_F(LongPaths, TheKernelsLimitIsNoBoundaryAndWindowsLimitIs)
{
    // Folders whose Linux paths are 4,094 to 4,097 bytes long.
    const std::string drive = (root_ / "drives" / "C").string();
    std::wstring folder = L"C:\\edge";
    // The Linux path of folder, lengthened together with it, since the lengths tested below are
    // those of the Linux path.
    std::string host = drive + "/edge";
    fs::create_directories(host);
    // Stops with host between 3,842 and 4,092 bytes. The last name is then at least 4,094 - 4,092
    // - 1 = 1 and at most 4,097 - 3,842 - 1 = 254 characters, so one valid name reaches each of
    // the four lengths, and host stays short enough for mkdir.
    while (host.size() + 1 + 250 < 4094 - 1) {
        const std::string name(250, 'e');
        host += "/" + name;
        folder += L"\\" + fromUtf8(name);
        ASSERT_EQ(::mkdir(host.c_str(), 0755), 0);
    }
    // The kernel's 4,096 include the closing null byte, so 4,094 and 4,095 fit in one system call
    // and 4,096 and 4,097 do not. The layer must treat them alike.
    for (size_t length = 4094; length <= 4097; ++length) {
        SCOPED_TRACE(length);
        const std::string name(length - host.size() - 1, 'n');
        const std::wstring path = folder + L"\\" + fromUtf8(name);
        ASSERT_TRUE(createDirectoryW(path)) << getLastError();
        EXPECT_EQ(getFileAttributesW(path) & FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_DIRECTORY);
        EXPECT_TRUE(contains(listed(folder + L"\\*"), fromUtf8(name)));
        EXPECT_TRUE(removeDirectoryW(path));
    }

    // A folder whose Windows path is 32,767 UTF-16 units is made; one unit more is refused.
    std::wstring windows = L"\\\\?\\C:\\edge";
    // Leaves room for a last name of 10 characters or more. From the 11 of the start, 130 folders
    // of 251 units each reach 32,641, so the last name has 125.
    while (windows.size() + 1 + 250 < kLongestWindowsPath - 10) {
        windows += L"\\" + std::wstring(250, L'w');
        ASSERT_TRUE(createDirectoryW(windows)) << windows.size() << " " << getLastError();
    }
    const std::wstring last = windows + L"\\" + std::wstring(kLongestWindowsPath - windows.size() - 1, L'z');
    ASSERT_EQ(last.size(), kLongestWindowsPath);
    EXPECT_TRUE(createDirectoryW(last)) << getLastError();
    // With one more character the name itself is only 126 long and valid, so the refusal can only
    // be about the whole path.
    EXPECT_FALSE(createDirectoryW(last + L"z"));
    EXPECT_EQ(getLastError(), ERROR_FILENAME_EXCED_RANGE);
    // A character beyond the basic plane counts two units.
    EXPECT_FALSE(createDirectoryW(last.substr(0, last.size() - 1) + L"\U0001F600"));
    // The wstring is still 32,767 elements long, as wchar_t has 32 bits on Linux, but in UTF-16 it
    // is 32,766 + 2 = 32,768 units. Checking size() alone would let it through.
    EXPECT_EQ(getLastError(), ERROR_FILENAME_EXCED_RANGE);
}

TEST_F(LongPaths, PastWindowsLimitEveryCallRefusesTheName)
{
    // The 5,031 units of deep_, a separator and 32,767 more make 37,799.
    const std::wstring tooLong = deep(std::wstring(kLongestWindowsPath, L'x'));
    const std::string narrowTooLong = toUtf8(tooLong);
    // True means the call succeeded, so calls that return a handle or attributes are compared with
    // their failure value first.
    struct Case {
        const char* call;
        std::function<bool()> attempt;
    };
    // Calls with two paths get deep_ as the other one. It exists, so a missing source cannot be
    // what makes them fail.
    const std::vector<Case> cases = {
        {"CreateFileW", [&] { return createFileW(tooLong, GENERIC_WRITE, 0, CREATE_NEW, 0) != INVALID_HANDLE_VALUE; }},
        {"CreateDirectoryW", [&] { return createDirectoryW(tooLong); }},
        {"GetFileAttributesW", [&] { return getFileAttributesW(tooLong) != INVALID_FILE_ATTRIBUTES; }},
        {"SetFileAttributesW", [&] { return setFileAttributesW(tooLong, FILE_ATTRIBUTE_HIDDEN); }},
        {"FindFirstFileExW",
         [&] {
             FindData data;
             return findFirstFileExW(tooLong, data, true) != INVALID_HANDLE_VALUE;
         }},
        {"DeleteFileW", [&] { return deleteFileW(tooLong); }},
        {"RemoveDirectoryW", [&] { return removeDirectoryW(tooLong); }},
        {"MoveFileExW", [&] { return moveFileExW(deep_, tooLong, 0); }},
        {"CreateSymbolicLinkW", [&] { return createSymbolicLinkW(tooLong, L"x", false); }},
        {"CreateHardLinkW", [&] { return createHardLinkW(tooLong, deep_); }},
        {"CreateFifoW", [&] { return createFifoW(tooLong); }},
        {"files().getStatus",
         [&] {
             FileStatus status;
             return files().getStatus(narrowTooLong, status);
         }},
        {"files().makeDirectories", [&] { return files().makeDirectories(narrowTooLong, 0755); }},
        {"removeDirectoryTree", [&] { return removeDirectoryTree(narrowTooLong); }},
        {"EncryptFileW", [&] { return encryptFileW(tooLong); }},
        {"AccessCheck",
         [&] {
             bool granted = false;
             return accessCheck(tooLong, GENERIC_READ, granted);
         }},
        {"GetDiskFreeSpaceExW", [&] { return getDiskFreeSpaceExW(tooLong, nullptr, nullptr, nullptr); }},
        {"change notification",
         [&] {
             DirectoryChangeNotification notification;
             return notification.openWindowsFolder(narrowTooLong);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        // Each case expects the same code, so one left over from the case before would hide a call
        // that fails without setting it.
        setLastError(0);
        EXPECT_FALSE(c.attempt());
        EXPECT_EQ(getLastError(), ERROR_FILENAME_EXCED_RANGE);
    }
    // Windows opens a folder as a handle only with FILE_FLAG_BACKUP_SEMANTICS.
    HANDLE folder = createFileW(deep_, GENERIC_READ, 0, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    ASSERT_NE(folder, INVALID_HANDLE_VALUE);
    // Kept out of the table because it needs an open handle and reports through its return value;
    // the status is translated to compare it with the same Win32 error.
    EXPECT_EQ(rtlNtStatusToDosError(ntSetLinkInformation(folder, tooLong, false)), ERROR_FILENAME_EXCED_RANGE);
    closeHandle(folder);
}

} // namespace
} // namespace platform
