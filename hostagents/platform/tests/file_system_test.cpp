/*
 * Runs the layer's calls on paths, handles, listings, times and copies against a real folder tree.
 * The fixture points ZUROZIRA_PLATFORM_ROOT at a scratch folder with the drives C and E, so a case
 * is set up and inspected by host path (C/d/a) and run by Windows path (C:\d\a). Most tests walk a
 * table of cases, often with an error of 0 standing for success. Where two calls can describe the
 * same file, such as a listing and an open handle, their answers are compared with each other and
 * with the host's own status.
 */
#include "hostagents/platform/file_system.h"

#include "hostagents/platform/anonymous_pipe.h"
#include "hostagents/platform/file_information.h"
#include "hostagents/platform/file_io.h"
#include "hostagents/platform/file_streams.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/testing/file_system_identity.h"
#include "hostagents/platform/testing/page_cache.h"
#include "hostagents/platform/testing/volume_fixture.h"
#include "hostagents/platform/unix_file_time.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/win32_errors.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <fcntl.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace platform {
namespace {

// Hidden and system have no place in the mode: they are kept beside the file and read back by every listing, so
// a folder the agent hides stays hidden; read-only still goes through the owner's write permission.
TEST(FileSystem, SetFileAttributesKeepsTheBitsTheModeCannotHold)
{
    // This test builds a root of its own and sets the same environment variable as the fixture
    // further down, so it has to take both away again itself.
    std::string root = (fs::temp_directory_path() / ("zur-fs-" + std::to_string(::getpid()))).string();
    fs::remove_all(root);
    fs::create_directories(root + "/drives/C/state");
    setenv("ZUROZIRA_PLATFORM_ROOT", root.c_str(), 1);

    const std::wstring folder = L"C:\\state";
    uint32_t before = getFileAttributesW(folder);
    ASSERT_NE(before, INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(before & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM), 0u);
    // The earlier attributes are passed along because the call states the whole set, not just the
    // bits to add.
    ASSERT_TRUE(setFileAttributesW(folder, before | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
    uint32_t after = getFileAttributesW(folder);
    EXPECT_EQ(after & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
    EXPECT_NE(after & FILE_ATTRIBUTE_DIRECTORY, 0u);

    // The system bit is left out here and must go, while hidden stays and read-only joins it. This
    // shows that a new call replaces the kept bits rather than adding to them.
    ASSERT_TRUE(setFileAttributesW(folder, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY));
    after = getFileAttributesW(folder);
    EXPECT_EQ(after & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_READONLY),
              FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY);

    // Read-only took the owner's write permission from the folder. It is given back before the
    // tree is removed, since deleting anything inside a folder needs it.
    fs::permissions(root + "/drives/C/state", fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(root);
    unsetenv("ZUROZIRA_PLATFORM_ROOT");
}

} // namespace
} // namespace platform

namespace {

class FileSystemTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The path is the same for every test of the process, so the tests rely on SetUp and
        // TearDown to start from an empty tree.
        root_ = fs::temp_directory_path() / ("zur-filesystem-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "drives" / "C" / "d");
        // E is a second volume, needed for the move that must be refused between drives. Both
        // drives are folders of the same scratch tree.
        fs::create_directories(root_ / "drives" / "E");
        ::setenv("ZUROZIRA_PLATFORM_ROOT", root_.c_str(), 1);
        // A fatal failure in SetUp keeps the test's body from running, so no test works on drives
        // that were not described.
        ASSERT_TRUE(platform::testing::writeVolumeFixture(root_));
    }
    void TearDown() override
    {
        // Some tests set a fault and do not clear it; left in place it could fail a call in the
        // next test.
        platform::clearFaults();
        fs::remove_all(root_);
        ::unsetenv("ZUROZIRA_PLATFORM_ROOT");
    }
    fs::path host(const std::string& relative) const { return root_ / "drives" / relative; }
    // Truncates a file that is already there and keeps its identity, so handles and hard links to
    // it see the new text. The stream closes within the statement, before any following call
    // looks.
    void write(const std::string& relative, const std::string& text) { std::ofstream(host(relative)) << text; }
    // A missing file reads as an empty string, so a test that cares about the difference checks
    // for existence as well.
    std::string read(const std::string& relative) const
    {
        std::ifstream in(host(relative));
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    fs::path root_;
};

TEST_F(FileSystemTest, MoveFileExRenamesWithoutReplacing)
{
    write("C/d/a", "a");
    write("C/d/b", "b");
    struct Case {
        const wchar_t* from;
        const wchar_t* to;
        uint32_t flags;
        uint32_t error; // 0: moved
    };
    // The order matters: the four refused moves need a in place, and the last one, which succeeds,
    // uses it up. The refused ones also show that a failure leaves the source where it was.
    const Case cases[] = {
        {L"C:\\d\\a", L"C:\\d\\b", 0, platform::ERROR_ALREADY_EXISTS},
        {L"C:\\d\\a", L"C:\\d\\c", 4, platform::ERROR_INVALID_PARAMETER},
        {L"C:\\d\\missing", L"C:\\d\\c", 0, platform::ERROR_FILE_NOT_FOUND},
        {L"C:\\d\\a", L"E:\\a", 0, platform::ERROR_NOT_SAME_DEVICE},
        {L"C:\\d\\a", L"C:\\d\\c", 0, 0},
    };
    for (const Case& c : cases) {
        // Reset so that a code left by the case before cannot pass for this one's.
        platform::setLastError(0);
        EXPECT_EQ(platform::moveFileExW(c.from, c.to, c.flags), c.error == 0) << c.error;
        if (c.error != 0) {
            EXPECT_EQ(platform::getLastError(), c.error);
        }
    }
    // The first case named b as its target without permission to replace it, so its text must be
    // the old one.
    EXPECT_EQ(read("C/d/b"), "b");
    EXPECT_EQ(read("C/d/c"), "a");
    EXPECT_FALSE(fs::exists(host("C/d/a")));
    // c exists and e does not, so without the fault this move would have nothing to refuse.
    platform::setFault("MoveFileExW", platform::ERROR_ACCESS_DENIED);
    EXPECT_FALSE(platform::moveFileExW(L"C:\\d\\c", L"C:\\d\\e", 0));
    EXPECT_EQ(platform::getLastError(), platform::ERROR_ACCESS_DENIED);
}

TEST_F(FileSystemTest, MoveFileExReplacesAFileNobodyHoldsFromDeletion)
{
    fs::create_directories(host("C/d/folder"));
    // All bits set, which is no share mode used here. Zero could not serve as the mark, because it
    // is a real mode: share nothing.
    constexpr uint32_t kNotHeld = ~0u;
    struct Case {
        const char* what;
        uint32_t share; // of an open of the target held during the move
        const char* target;
        const wchar_t* windowsTarget;
        uint32_t error; // 0: replaced
    };
    const Case cases[] = {
        {"not held", kNotHeld, "C/d/b", L"C:\\d\\b", 0},
        {"held sharing deletion", platform::kShareAll, "C/d/b", L"C:\\d\\b", 0},
        {"held without sharing deletion", platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE, "C/d/b",
         L"C:\\d\\b", platform::ERROR_SHARING_VIOLATION},
        {"a folder", kNotHeld, "C/d/folder", L"C:\\d\\folder", platform::ERROR_ACCESS_DENIED},
        {"missing", kNotHeld, "C/d/none", L"C:\\d\\none", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Written anew each round, since a move that succeeds takes the source away.
        write("C/d/a", "a");
        platform::HANDLE held = platform::INVALID_HANDLE_VALUE;
        if (c.share != kNotHeld) {
            write(c.target, "b");
            // The holder asks only for reading; what decides the case is whether its share mode
            // includes deletion. Replacing a file counts as deleting the old one.
            held = platform::createFileW(c.windowsTarget, platform::GENERIC_READ, c.share, platform::OPEN_EXISTING, 0);
            ASSERT_NE(held, platform::INVALID_HANDLE_VALUE);
        }
        platform::setLastError(0);
        EXPECT_EQ(platform::moveFileExW(L"C:\\d\\a", c.windowsTarget, platform::MOVEFILE_REPLACE_EXISTING),
                  c.error == 0);
        if (c.error == 0) {
            EXPECT_EQ(read(c.target), "a");
            EXPECT_FALSE(fs::exists(host("C/d/a")));
        } else {
            // A refused move must leave the source with its text, so that the caller can try again
            // or report without loss.
            EXPECT_EQ(platform::getLastError(), c.error);
            EXPECT_EQ(read("C/d/a"), "a");
        }
        // Closed only after the checks: the share mode has to be in force during the move.
        if (held != platform::INVALID_HANDLE_VALUE)
            platform::closeHandle(held);
    }
    // The folder was the target of a refused move and must still be a folder, not a file that took
    // its name.
    EXPECT_TRUE(fs::is_directory(host("C/d/folder")));
}

TEST_F(FileSystemTest, AFileHeldWithoutWriteSharingIsNotOpenedForWritingNorTruncated)
{
    using platform::FILE_SHARE_READ;
    using platform::FILE_SHARE_WRITE;
    using platform::GENERIC_READ;
    using platform::GENERIC_WRITE;
    // Describes two opens of one file, the first still held when the second comes. The outcome
    // hangs on what the first one shares and what the second one wants to do.
    struct Case {
        uint32_t heldAccess, heldShare;  // the open that holds the file
        uint32_t access, disposition;    // a second open
        uint32_t error;                  // 0: it opens
    };
    const Case cases[] = {
        // Without FILE_SHARE_WRITE nothing else writes or truncates it, whatever the holder's own access.
        {GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, GENERIC_WRITE, platform::OPEN_EXISTING,
         platform::ERROR_SHARING_VIOLATION},
        {GENERIC_READ, FILE_SHARE_READ, GENERIC_READ | GENERIC_WRITE, platform::OPEN_ALWAYS,
         platform::ERROR_SHARING_VIOLATION},
        {GENERIC_WRITE, 0, GENERIC_WRITE, platform::CREATE_ALWAYS, platform::ERROR_SHARING_VIOLATION},
        {GENERIC_READ, FILE_SHARE_READ, GENERIC_WRITE, platform::TRUNCATE_EXISTING, platform::ERROR_SHARING_VIOLATION},
        // Reading it is another matter.
        {GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, GENERIC_READ, platform::OPEN_EXISTING, 0},
        // A holder that shares writing lets others write.
        {GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, GENERIC_WRITE, platform::CREATE_ALWAYS, 0},
        {GENERIC_READ, platform::kShareAll, GENERIC_READ | GENERIC_WRITE, platform::OPEN_EXISTING, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.heldShare) + " " + std::to_string(c.disposition));
        // Rewritten each round before the hold, because the rounds that create or truncate leave
        // the file empty.
        write("C/d/held", "held");
        platform::HANDLE held =
            platform::createFileW(L"C:\\d\\held", c.heldAccess, c.heldShare, platform::OPEN_EXISTING, 0);
        ASSERT_NE(held, platform::INVALID_HANDLE_VALUE);
        platform::setLastError(0);
        // The second open shares everything, so its own share mode cannot clash with the holder's
        // access. A refusal can then come only from what the holder does not share.
        platform::HANDLE second =
            platform::createFileW(L"C:\\d\\held", c.access, platform::kShareAll, c.disposition, 0);
        EXPECT_EQ(second != platform::INVALID_HANDLE_VALUE, c.error == 0);
        if (c.error != 0) {
            EXPECT_EQ(platform::getLastError(), c.error);
            // Matters most for CREATE_ALWAYS and TRUNCATE_EXISTING: the conflict must be found
            // before the file is cut, or a refused open would still destroy the content.
            EXPECT_EQ(read("C/d/held"), "held");
        } else {
            platform::closeHandle(second);
        }
        // From here on the same access and disposition must succeed, which shows that the refusal
        // was tied to the open handle and not to the file.
        platform::closeHandle(held);
        // Once the holder has closed it, it opens for writing again.
        second = platform::createFileW(L"C:\\d\\held", c.access, platform::kShareAll, c.disposition, 0);
        EXPECT_NE(second, platform::INVALID_HANDLE_VALUE) << platform::getLastError();
        platform::closeHandle(second);
    }
}

TEST_F(FileSystemTest, AFileHeldWithoutDeleteSharingIsNotDeleted)
{
    struct Case {
        uint32_t share;
        bool deleted;
    };
    // Of these modes only kShareAll includes the sharing of deletion. Sharing both reading and
    // writing is not enough.
    const Case cases[] = {
        {platform::FILE_SHARE_READ, false},
        {0, false},
        {platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE, false},
        {platform::kShareAll, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.share);
        write("C/d/held", "held");
        platform::HANDLE held = platform::createFileW(L"C:\\d\\held", platform::GENERIC_READ | platform::GENERIC_WRITE,
                                                      c.share, platform::OPEN_EXISTING, 0);
        ASSERT_NE(held, platform::INVALID_HANDLE_VALUE);
        // Several holders may share reading.
        platform::HANDLE reader = platform::createFileW(L"C:\\d\\held", platform::GENERIC_READ, c.share | 1,
                                                        platform::OPEN_EXISTING, 0);
        // Holds even for the case with share mode 0: the first holder shares nothing, yet another
        // open for reading gets in. From here two handles stand against the deletion.
        EXPECT_NE(reader, platform::INVALID_HANDLE_VALUE);
        platform::setLastError(0);
        // In the sharing case the name goes while both handles are still open; otherwise the
        // content must be untouched.
        EXPECT_EQ(platform::deleteFileW(L"C:\\d\\held"), c.deleted);
        if (!c.deleted) {
            EXPECT_EQ(platform::getLastError(), platform::ERROR_SHARING_VIOLATION);
            EXPECT_EQ(read("C/d/held"), "held");
        }
        platform::closeHandle(reader);
        platform::closeHandle(held);
        // Once every holder has closed it, it goes.
        EXPECT_EQ(platform::deleteFileW(L"C:\\d\\held"), !c.deleted);
        // Gone in all cases by now. Where the first deletion worked, the second finds no file and
        // must fail, which is why the line above expects the opposite of c.deleted.
        EXPECT_FALSE(fs::exists(host("C/d/held")));
    }
}

// Deleting names of one file at once is no sharing conflict: Windows' own delete shares deletion with every other,
// so a copy that removes two hard links of a file in two threads must see both go.
TEST_F(FileSystemTest, NamesOfOneFileDeletedAtOnceAllGo)
{
    constexpr int kNames = 8;
    for (int round = 0; round < 100; ++round) {
        // Each round needs a new file0, since the round before removed all eight names. The other
        // seven are hard links, so all names lead to one file and any lock taken on the file is
        // shared between the threads.
        write("C/d/file0", "linked");
        for (int name = 1; name < kNames; ++name)
            fs::create_hard_link(host("C/d/file0"), host("C/d/file" + std::to_string(name)));
        // A starting line for the threads: each one counts itself in and spins until all eight
        // have arrived, so that the deletions overlap. Without it the first could be finished
        // before the last is created, and the rounds would test little.
        std::atomic<int> ready{0};
        // Sized before the threads start, and each thread writes just the element of its own name,
        // so no lock is needed. The joins make the values visible to the check.
        std::vector<uint32_t> errors(kNames, 0);
        std::vector<std::thread> deleters;
        for (int name = 0; name < kNames; ++name)
            deleters.emplace_back([&, name] {
                ready.fetch_add(1);
                while (ready.load() < kNames) {}
                if (!platform::deleteFileW(L"C:\\d\\file" + std::to_wstring(name)))
                    errors[name] = platform::getLastError();
            });
        for (std::thread& deleter : deleters)
            deleter.join();
        // Fatal on purpose: a name left over from a failed round would make the creation of links
        // in the next round throw, and hide the real error.
        ASSERT_EQ(errors, std::vector<uint32_t>(kNames, 0)) << "round " << round;
    }
    EXPECT_TRUE(fs::is_empty(host("C/d")));
}

TEST_F(FileSystemTest, RemoveDirectoryRemovesALinkToAFolderButNotWhatItNames)
{
    fs::create_directories(host("C/d/folder"));
    write("C/d/folder/kept", "kept");
    write("C/d/file", "file");
    fs::create_directory_symlink(host("C/d/folder"), host("C/d/folder link"));
    fs::create_symlink(host("C/d/file"), host("C/d/file link"));

    EXPECT_TRUE(platform::removeDirectoryW(L"C:\\d\\folder link"));
    // Asks about the link itself. A plain exists would follow it to a folder that is supposed to
    // remain.
    EXPECT_FALSE(fs::exists(fs::symlink_status(host("C/d/folder link"))));
    EXPECT_EQ(read("C/d/folder/kept"), "kept");

    // The link leads to a file, so it is no folder for this call. It is refused with
    // ERROR_DIRECTORY and must survive.
    EXPECT_FALSE(platform::removeDirectoryW(L"C:\\d\\file link"));
    EXPECT_EQ(platform::getLastError(), platform::ERROR_DIRECTORY);
    EXPECT_TRUE(fs::is_symlink(host("C/d/file link")));
}

TEST_F(FileSystemTest, SpecialFilesAreListedAsTheirReparsePointsAndOpenWithoutWaiting)
{
    fs::create_directories(host("C/d/s"));
    ASSERT_EQ(::mkfifo(host("C/d/s/pipe").c_str(), 0640), 0);
    // Binding a Unix socket creates its file, and the file stays after the helper process has
    // ended. That leaves a socket with nobody behind it, which is all the listing needs.
    ASSERT_EQ(std::system(("python3 -c \"import socket; socket.socket(socket.AF_UNIX).bind('" +
                           host("C/d/s/sock").string() + "')\"")
                              .c_str()),
              0);
    std::map<std::wstring, uint32_t> tags;
    platform::FindData data;
    // The search hands out its first entry together with the handle, so the loop below looks at
    // data before it asks for the next one.
    platform::HANDLE search = platform::findFirstFileExW(L"C:\\d\\s\\*", data, true);
    ASSERT_NE(search, platform::INVALID_HANDLE_VALUE);
    do {
        // The two dot entries are plain folders and would fail the check for a reparse point.
        if (data.name != L"." && data.name != L"..") {
            EXPECT_NE(data.attributes & platform::FILE_ATTRIBUTE_REPARSE_POINT, 0u);
            tags[data.name] = data.reparseTag;
        }
    } while (platform::findNextFileW(search, data));
    platform::findClose(search);
    // Comparing whole maps shows two things at once: each special file has its own tag, and
    // nothing else was listed.
    EXPECT_EQ(tags, (std::map<std::wstring, uint32_t>{{L"pipe", platform::IO_REPARSE_TAG_LX_FIFO},
                                                       {L"sock", platform::IO_REPARSE_TAG_AF_UNIX}}));

    // The pipe itself, as Windows opens a reparse point: for its metadata only (no access at all), or, asked for
    // reading, at once although nobody writes into it.
    for (uint32_t access : {0u, platform::GENERIC_READ}) {
        platform::HANDLE pipe = platform::createFileW(L"C:\\d\\s\\pipe", access, 0, platform::OPEN_EXISTING,
                                                      platform::FILE_FLAG_OPEN_REPARSE_POINT |
                                                          platform::FILE_FLAG_BACKUP_SEMANTICS);
        ASSERT_NE(pipe, platform::INVALID_HANDLE_VALUE) << access;
        platform::ByHandleFileInformation information;
        // A handle opened with no access at all must still answer for the metadata, and describe
        // the pipe as a reparse point just as the listing did.
        EXPECT_TRUE(platform::getFileInformationByHandle(pipe, information));
        EXPECT_NE(information.attributes & platform::FILE_ATTRIBUTE_REPARSE_POINT, 0u);
        platform::closeHandle(pipe);
    }

    // Seen from both sides: the host must find a real pipe under the name, and a second creation
    // must not take over or replace the first.
    EXPECT_TRUE(platform::createFifoW(L"C:\\d\\made"));
    EXPECT_TRUE(fs::is_fifo(host("C/d/made")));
    EXPECT_FALSE(platform::createFifoW(L"C:\\d\\made"));
    EXPECT_EQ(platform::getLastError(), platform::ERROR_ALREADY_EXISTS);
}

// A small file opened for a sequential read is asked of the disk whole at the open, so that the opener's first read
// finds it in memory; one opened for its metadata alone is not read in.
TEST_F(FileSystemTest, ASmallFileOpenedForASequentialReadIsReadAheadWholeAtTheOpen)
{
    // 64 KiB is 16 pages of 4096 bytes, small enough for the layer to ask for the file whole.
    const size_t size = 64 * 1024;
    write("C/d/small", std::string(size, 'x'));
    write("C/d/attributes", std::string(size, 'y'));
    // Asked of the system rather than assumed, since the expected number of pages is the size
    // divided by it.
    const size_t pageSize = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    // The pages of the file in memory, after those there were are let go of (when asked to) first.
    auto residentPages = [&](const std::string& name, bool drop) {
        if (drop)
            platform::testing::dropCachedPages(host("C/d/" + name));
        return platform::testing::cachedPages(host("C/d/" + name));
    };
    // Some file systems hold on to their pages, and then nothing could be told from a count. The
    // files were just written, so without this drop their pages would be in memory already.
    if (residentPages("small", true) != 0 || residentPages("attributes", true) != 0)
        GTEST_SKIP() << "the file system of " << root_ << " keeps its pages in memory when told to let them go";
    platform::HANDLE attributes =
        platform::createFileW(L"C:\\d\\attributes", platform::FILE_READ_ATTRIBUTES, platform::FILE_SHARE_READ,
                              platform::OPEN_EXISTING, platform::FILE_FLAG_SEQUENTIAL_SCAN);
    ASSERT_NE(attributes, platform::INVALID_HANDLE_VALUE);
    platform::HANDLE file = platform::createFileW(L"C:\\d\\small", platform::GENERIC_READ, platform::FILE_SHARE_READ,
                                                  platform::OPEN_EXISTING, platform::FILE_FLAG_SEQUENTIAL_SCAN);
    ASSERT_NE(file, platform::INVALID_HANDLE_VALUE);
    // Nothing reads the files here: pages come in only because an open asked for them (the read itself takes as
    // long as the disk does). A read of the metadata's file, asked first, would have ended by the time the second
    // one has.
    const long all = static_cast<long>(size / pageSize);
    // The read runs in the background, so the count is polled, for up to 30000 pauses of a
    // millisecond. The polls pass false: dropping the pages here would undo what is being waited
    // for.
    for (int i = 0; i < 30000 && residentPages("small", false) != all; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(residentPages("small", false), all);
    // The same flag was given for a sequential scan, but with access to the attributes only, so
    // not a single page may have come in.
    EXPECT_EQ(residentPages("attributes", false), 0);
    platform::closeHandle(file);
    platform::closeHandle(attributes);
}

// An entry whose status cannot be read (here: its folder may be listed but not searched by the caller) stays in its
// listing with the error, and asked for by its name it answers that error, not "not found". The length of its path
// is no such reason: an entry past the kernel's path limit is read like any other.
// A listing describes each entry as it hands it out: what it lists are the names its folder held when it started,
// less those gone since, and a walk that keeps a listing open in each of many folders does not run out of
// descriptors for it.
TEST_F(FileSystemTest, AListingGivesTheNamesItsFolderHeldAtItsStartAndHoldsFewFoldersOpen)
{
    constexpr int kFolders = 100;
    // What each folder's listing must give in the end, the two dot entries included. One removed
    // name is taken out for the first folder further down.
    const std::set<std::wstring> held = {L".", L"..", L"f1", L"f2", L"f3", L"f4"};
    for (int i = 0; i < kFolders; ++i) {
        fs::create_directories(host("C/d/w/" + std::to_string(i)));
        for (const char* name : {"f1", "f2", "f3", "f4"})
            write("C/d/w/" + std::to_string(i) + "/" + name, name);
    }
    // Opening /proc/self/fd for the count takes a descriptor itself. It is counted in each call
    // alike, so it cancels out when two counts are compared.
    auto openDescriptors = [] {
        return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
    };
    // The layer's own lasting descriptors (its watch of the volumes file) are made by a first call.
    ASSERT_NE(platform::getFileAttributesW(L"C:\\d\\w"), platform::INVALID_FILE_ATTRIBUTES);
    const auto before = openDescriptors();
    std::vector<platform::HANDLE> searches;
    // One set per folder, filled across both loops, so that a name handed out twice is caught by
    // the insertion.
    std::vector<std::set<std::wstring>> listed(kFolders);
    for (int i = 0; i < kFolders; ++i) {
        platform::FindData data;
        platform::HANDLE search = platform::findFirstFileExW(L"C:\\d\\w\\" + std::to_wstring(i) + L"\\*", data, true);
        ASSERT_NE(search, platform::INVALID_HANDLE_VALUE) << platform::getLastError();
        listed[i].insert(data.name);
        searches.push_back(search);
    }
    // A hundred listings are open at this point. With at most 70 descriptors more than before, at
    // least 30 of them hold none, so the number does not grow one for one.
    EXPECT_LE(openDescriptors() - before, 70) << "every open listing held its folder open";

    // In the first folder, a name made after the listing started, and one removed before it was handed out.
    write("C/d/w/0/late", "late");
    // Chooses a name that has not been handed out yet: f2 if the search began with f1, else f1.
    // Removing one already given would prove nothing, as it would rightly be in the set.
    const std::wstring removed = listed[0].count(L"f1") ? L"f2" : L"f1";
    fs::remove(host("C/d/w/0/" + platform::toUtf8(removed)));
    // Continues all the searches after the folders were disturbed. The late name is not in the
    // expected set, so listing it would fail the comparison.
    for (int i = 0; i < kFolders; ++i) {
        platform::FindData data;
        while (platform::findNextFileW(searches[i], data)) {
            EXPECT_EQ(data.statusError, 0u) << platform::toUtf8(data.name);
            EXPECT_TRUE(listed[i].insert(data.name).second) << "listed twice: " << platform::toUtf8(data.name);
        }
        // The loop also ends when a call fails, so the code is checked to tell the true end from
        // an error.
        EXPECT_EQ(platform::getLastError(), platform::ERROR_NO_MORE_FILES);
        platform::findClose(searches[i]);
        std::set<std::wstring> expected = held;
        if (i == 0)
            expected.erase(removed);
        EXPECT_EQ(listed[i], expected) << "folder " << i;
    }
    // Closing the searches must return each descriptor they took, including those opened again to
    // continue a listing.
    EXPECT_EQ(openDescriptors(), before);
}

TEST_F(FileSystemTest, AnEntryWhoseStatusCannotBeReadIsListedWithItsError)
{
    // The test needs a caller whom permissions bind, and switching to another user takes root.
    if (::geteuid() != 0)
        GTEST_SKIP() << "acting as another user needs root";
    fs::create_directories(host("C/d/closed"));
    std::ofstream(host("C/d/closed/inside.txt")) << "x";
    // This replaces the whole mode. Others may read the folder but not search it: they can list
    // the name inside.txt, yet any look at the entry itself is denied.
    fs::permissions(host("C/d/closed"), fs::perms::owner_all | fs::perms::others_read);
    // A failed ASSERT inside the lambda leaves the lambda only; the rest of the test still runs.
    platform::testing::runWithFileSystemIdentity(platform::testing::kNobody, platform::testing::kNobody, [] {
        platform::FindData data;
        platform::HANDLE search = platform::findFirstFileExW(L"C:\\d\\closed\\*", data, true);
        ASSERT_NE(search, platform::INVALID_HANDLE_VALUE) << platform::getLastError();
        bool listed = false;
        do {
            if (data.name == L"inside.txt") {
                listed = true;
                // The error travels with the entry instead of ending the listing.
                EXPECT_EQ(data.statusError, platform::ERROR_ACCESS_DENIED);
            }
        } while (platform::findNextFileW(search, data));
        platform::findClose(search);
        EXPECT_TRUE(listed) << "an entry is never dropped for a status that cannot be read";
        // Asked for by its name there is nothing else to hand out, so here the same error becomes
        // the result of the call.
        EXPECT_EQ(platform::findFirstFileExW(L"C:\\d\\closed\\inside.txt", data, true), platform::INVALID_HANDLE_VALUE);
        EXPECT_EQ(platform::getLastError(), platform::ERROR_ACCESS_DENIED);
    });

    // Folders of 250 characters: the one inside the sixteenth is past the kernel's path limit.
    const std::string name(250, 'd');
    // Deeper than the fixture's own clean-up reaches: removed here, however the test ends.
    std::shared_ptr<void> cleanUp(nullptr,
                                  [&](void*) { std::system(("rm -rf '" + host("C/d").string() + "/" + name + "'").c_str()); });
    // Made one folder at a time from the one before (no shell's cd goes that deep).
    ASSERT_EQ(std::system(("python3 -c \"import os; os.chdir('" + host("C/d").string() + "')\nfor i in range(17): os.mkdir('" +
                           name + "'); os.chdir('" + name + "')\"")
                              .c_str()),
              0);
    // Each level adds 251 bytes, the name and its separator. Sixteen make 4016 below C/d and the
    // seventeenth makes 4267, beyond the kernel's limit of 4096 for one path.
    std::wstring folder = L"C:\\d";
    for (int i = 0; i < 16; ++i)
        folder += L"\\" + std::wstring(name.begin(), name.end());
    platform::FindData data;
    platform::HANDLE search = platform::findFirstFileExW(folder + L"\\*", data, true);
    ASSERT_NE(search, platform::INVALID_HANDLE_VALUE) << platform::getLastError();
    bool listed = false;
    do {
        // The entry found here is the seventeenth folder. It must come with no error and with its
        // true attributes, so its status cannot have been read through one long path.
        if (data.name == std::wstring(name.begin(), name.end())) {
            listed = true;
            EXPECT_EQ(data.statusError, 0u);
            EXPECT_NE(data.attributes & platform::FILE_ATTRIBUTE_DIRECTORY, 0u);
        }
    } while (platform::findNextFileW(search, data));
    platform::findClose(search);
    EXPECT_TRUE(listed);
    const std::wstring deep = folder + L"\\" + std::wstring(name.begin(), name.end());
    // The same folder again, now named in the request itself, which takes the lookup by name past
    // the limit too.
    search = platform::findFirstFileExW(deep, data, true);
    ASSERT_NE(search, platform::INVALID_HANDLE_VALUE) << platform::getLastError();
    platform::findClose(search);
    EXPECT_NE(data.attributes & platform::FILE_ATTRIBUTE_DIRECTORY, 0u);
}

TEST_F(FileSystemTest, FolderContainsKnowsAPlaceByItsIdentity)
{
    fs::create_directories(host("C/d/a/b"));
    // A second road to the same folder. Comparing paths as text would fail on it; comparing the
    // folders' identities does not.
    fs::create_directory_symlink(host("C/d/a"), host("C/d/alias"));
    // A folder contains itself, and a link counts as the folder it names: alias contains a\b
    // because alias and a are one place. The relation has a direction, so a\b does not contain a.
    const struct {
        const wchar_t* outer;
        const wchar_t* inner;
        bool contains;
    } cases[] = {
        {L"C:\\d", L"C:\\d\\a\\b", true},    {L"C:\\d\\a", L"C:\\d\\a", true},
        {L"C:\\d\\a\\b", L"C:\\d\\a", false}, {L"C:\\d\\alias", L"C:\\d\\a\\b", true},
        {L"C:\\d\\a", L"C:\\d\\alias\\b", true}, {L"E:\\", L"C:\\d", false},
        {L"C:\\", L"C:\\d\\a", true},
    };
    for (const auto& c : cases) {
        // Starts as the opposite of the expected answer, so a call that succeeds without storing
        // one is caught.
        bool contains = !c.contains;
        EXPECT_TRUE(platform::folderContains(c.outer, c.inner, contains));
        EXPECT_EQ(contains, c.contains) << platform::toUtf8(c.outer) << " / " << platform::toUtf8(c.inner);
    }
    // With a missing folder the question has no answer. The call must report that by failing, and
    // the caller must not read contains.
    bool contains = true;
    EXPECT_FALSE(platform::folderContains(L"C:\\d", L"C:\\d\\missing", contains)) << "unknown is no answer";
    EXPECT_EQ(platform::getLastError(), platform::ERROR_FILE_NOT_FOUND);
}

} // namespace

namespace {

// The listing and an open handle read the same entry by different roads (a descriptor opened for the path only and
// one opened for reading, each listing the xattrs once): they agree on every field they share.
TEST_F(FileSystemTest, AListingAndAHandleTellTheSameOfEachEntry)
{
    write("C/d/plain", "plain");
    write("C/d/marked", "marked");
    {
        // Scoped so that the stream is closed, and its data in the file, before anything is
        // listed. Seeking to 1 MiB and writing 3 bytes gives a size of 1048579 with a hole in
        // front.
        std::ofstream sparse(host("C/d/holes"));
        sparse.seekp(1 << 20);
        sparse << "end";
    }
    {
        // A hole in a file of a few blocks, and a file of a few blocks without one.
        std::ofstream sparse(host("C/d/smallholes"));
        sparse.seekp(8192);
        sparse << "end";
    }
    // Three full blocks and 7 bytes, 12295 in all. The last block is only partly used, and that
    // must not be mistaken for a hole or the reverse.
    write("C/d/dense", std::string(3 * 4096 + 7, 'd'));
    write("C/d/readonly", "readonly");
    // Without the owner's write permission the entry reads as read-only.
    ASSERT_EQ(::chmod(host("C/d/readonly").c_str(), 0444), 0);
    fs::create_directories(host("C/d/folder"));
    fs::create_symlink("plain", host("C/d/link"));
    write("C/d/noted", "noted");
    // The listing has no field for this attribute, so the entry must say that its status alone
    // does not tell everything: statusOnly is expected to be false.
    ASSERT_EQ(::setxattr(host("C/d/noted").c_str(), "user.note", "n", 1, 0), 0);
    write("C/d/acl", "acl");
    // Set outright so that the mode does not depend on the process's umask.
    ASSERT_EQ(::chmod(host("C/d/acl").c_str(), 0644), 0);
    // An ACL whose mask keeps the mode as it was: only the xattr tells of it.
    const uint8_t acl[] = {2, 0, 0, 0, 1, 0, 6, 0, 0xff, 0xff, 0xff, 0xff, 2, 0, 4, 0, 0xfe, 0xff, 0, 0,
                           4, 0, 4, 0, 0xff, 0xff, 0xff, 0xff, 0x10, 0, 4, 0, 0xff, 0xff, 0xff, 0xff,
                           0x20, 0, 4, 0, 0xff, 0xff, 0xff, 0xff};
    ASSERT_EQ(::setxattr(host("C/d/acl").c_str(), "system.posix_acl_access", acl, sizeof acl, 0), 0);
    // Gives plain a second name, so the comparison of link counts further down sees a 2 and not
    // just ones.
    ASSERT_EQ(::link(host("C/d/plain").c_str(), host("C/d/plain2").c_str()), 0);
    platform::HANDLE marked = platform::createFileW(L"C:\\d\\marked", platform::GENERIC_READ | platform::GENERIC_WRITE,
                                                    0, platform::OPEN_EXISTING, 0);
    ASSERT_NE(marked, platform::INVALID_HANDLE_VALUE);
    const FILETIME created = makeFileTime(130000000000000000ull);
    // Only the creation time is passed. The null pointers leave the other two times as they are.
    ASSERT_TRUE(platform::setFileTime(marked, &created, nullptr, nullptr));
    ASSERT_TRUE(platform::setFileShortNameW(marked, L"MARKED~1.TXT"));
    platform::closeHandle(marked);
    ASSERT_TRUE(platform::setFileAttributesW(L"C:\\d\\marked", platform::FILE_ATTRIBUTE_HIDDEN));

    // One row per entry of the folder with what is special about it. The fields that all entries
    // share are compared with the host in the loop instead of being listed here.
    struct Expected {
        const wchar_t* name;
        uint32_t attribute; // one bit the entry must carry
        uint64_t creation;  // 0: from the file system
        bool statusOnly;    // its xattrs add nothing to the listing's fields
    };
    const Expected cases[] = {
        {L"plain", platform::FILE_ATTRIBUTE_NORMAL, 0, true},
        {L"marked", platform::FILE_ATTRIBUTE_HIDDEN, 130000000000000000ull, true},
        {L"holes", platform::FILE_ATTRIBUTE_SPARSE_FILE, 0, true},
        {L"smallholes", platform::FILE_ATTRIBUTE_SPARSE_FILE, 0, true},
        {L"dense", platform::FILE_ATTRIBUTE_NORMAL, 0, true},
        {L"readonly", platform::FILE_ATTRIBUTE_READONLY, 0, true},
        {L"folder", platform::FILE_ATTRIBUTE_DIRECTORY, 0, true},
        {L"link", platform::FILE_ATTRIBUTE_REPARSE_POINT, 0, true},
        {L"noted", platform::FILE_ATTRIBUTE_NORMAL, 0, false},
        {L"acl", platform::FILE_ATTRIBUTE_NORMAL, 0, false},
    };
    // Checked twice: in a folder of plain files, and once most of its files carry xattrs (as a copy's targets all
    // carry their creation time), where the listing soon reads its regular files through descriptors.
    for (bool mostMarked : {false, true}) {
        SCOPED_TRACE(mostMarked ? "most files marked" : "few files marked");
        // Runs in the second pass only. Forty more files, each with a stored creation time,
        // outnumber the entries without one, and the expected values of the table must hold
        // unchanged.
        for (int i = 0; mostMarked && i < 40; ++i) {
            const std::string name = "C/d/m" + std::to_string(i);
            write(name, "m");
            ASSERT_EQ(::setxattr(host(name).c_str(), "user.zurozira.creation_time", "\1\2\3\4\5\6\7\10", 8, 0), 0);
        }
        // The whole folder listed (entries by the folder's own account of their kind) and each entry by its name.
        std::map<std::wstring, platform::FindData> all;
        platform::FindData entry;
        platform::HANDLE folder = platform::findFirstFileExW(L"C:\\d\\*", entry, true);
        ASSERT_NE(folder, platform::INVALID_HANDLE_VALUE);
        do
            all[entry.name] = entry;
        while (platform::findNextFileW(folder, entry));
        platform::findClose(folder);
        for (const Expected& c : cases) {
            SCOPED_TRACE(std::string(c.name, c.name + std::wcslen(c.name)));
            const std::wstring path = std::wstring(L"C:\\d\\") + c.name;
            // The search by full name yields a single entry, so the handle can be closed at once
            // and the data used afterwards.
            platform::FindData listed;
            platform::HANDLE search = platform::findFirstFileExW(path, listed, true);
            ASSERT_NE(search, platform::INVALID_HANDLE_VALUE);
            platform::findClose(search);
            ASSERT_TRUE(all.count(c.name));
            const platform::FindData& inFolder = all[c.name];
            EXPECT_EQ(inFolder.attributes, listed.attributes);
            EXPECT_EQ(inFolder.creationTime, listed.creationTime);
            EXPECT_EQ(inFolder.lastWriteTime, listed.lastWriteTime);
            EXPECT_EQ(inFolder.size, listed.size);
            EXPECT_EQ(inFolder.alternateName, listed.alternateName);
            // Checked for both ways of listing, since a caller relies on this flag to skip a
            // further look at the file.
            EXPECT_EQ(inFolder.statusOnly, c.statusOnly);
            EXPECT_EQ(listed.statusOnly, c.statusOnly);
            struct stat st {};
            // Uses lstat so that the link is compared as itself and not as the file it points to.
            ASSERT_EQ(::lstat(host("C/d/" + platform::toUtf8(c.name)).c_str(), &st), 0);
            EXPECT_EQ(inFolder.mode, st.st_mode);
            EXPECT_EQ(inFolder.ownerId, st.st_uid);
            EXPECT_EQ(inFolder.groupId, st.st_gid);
            EXPECT_EQ(inFolder.linkCount, st.st_nlink);
            // The reparse flag keeps the link from being followed, and the backup flag is what
            // lets a folder be opened. With both, one call serves for all the entries.
            platform::HANDLE handle =
                platform::createFileW(path, platform::GENERIC_READ, 0, platform::OPEN_EXISTING,
                                      platform::FILE_FLAG_BACKUP_SEMANTICS | platform::FILE_FLAG_OPEN_REPARSE_POINT);
            ASSERT_NE(handle, platform::INVALID_HANDLE_VALUE);
            platform::ByHandleFileInformation information;
            ASSERT_TRUE(platform::getFileInformationByHandle(handle, information));
            FILETIME byTime{};
            ASSERT_TRUE(platform::getFileTime(handle, &byTime, nullptr, nullptr));
            platform::closeHandle(handle);

            EXPECT_NE(listed.attributes & c.attribute, 0u);
            EXPECT_EQ(listed.attributes, information.attributes);
            EXPECT_EQ(listed.creationTime, information.creationTime);
            // The creation time is read by two calls on the same handle, and once more by the
            // listing above; all must agree.
            EXPECT_EQ(information.creationTime, fileTimeValue(byTime));
            EXPECT_EQ(listed.lastWriteTime, information.lastWriteTime);
            EXPECT_EQ(listed.size, information.size);
            if (c.creation != 0) {
                EXPECT_EQ(information.creationTime, c.creation);
            }
        }
    }
    // The loop compares short names only with each other, where two empty ones would pass. Here
    // the stored value itself is checked.
    platform::FindData listed;
    platform::HANDLE search = platform::findFirstFileExW(L"C:\\d\\marked", listed, true);
    ASSERT_NE(search, platform::INVALID_HANDLE_VALUE);
    platform::findClose(search);
    EXPECT_EQ(listed.alternateName, L"MARKED~1.TXT");
}

// A file written before 1970 keeps its time through the setter, the status and every reader, as one after it does.
TEST_F(FileSystemTest, TimesBeforeAndAfterNineteenSeventyAreSetAndReadBackAsTheyAre)
{
    struct Case {
        const char* name;
        int64_t unixSeconds;
        long nanoseconds;
    };
    // The nanoseconds are multiples of 100, the step of a file time, so nothing is lost on the way
    // there and back. The second row is a single step before 1970: second -1 and 999999900
    // nanoseconds forward from it.
    const Case cases[] = {
        {"1910", -1893456000, 0},
        {"1969-12-31 23:59:59.9999999", -1, 999999900},
        {"1970", 0, 0},
        {"2024", 1704067200, 123456700},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Second row: (-1 + 11644473600) * 10000000 + 9999999 = 116444735999999999, one less than
        // the file time of 1970. The seconds are added while still signed and are positive after
        // that, so the cast is exact.
        const uint64_t fileTime =
            static_cast<uint64_t>(c.unixSeconds + platform::kSecondsFrom1601To1970) * 10000000ull + c.nanoseconds / 100;
        write("C/d/old", "old");
        platform::HANDLE file = platform::createFileW(L"C:\\d\\old", platform::GENERIC_READ | platform::GENERIC_WRITE,
                                                      0, platform::OPEN_EXISTING, 0);
        ASSERT_NE(file, platform::INVALID_HANDLE_VALUE);
        const FILETIME wanted = makeFileTime(fileTime);
        // All three times get the same value, so a reader that mixed them up would go unnoticed
        // here, but one that mishandles the sign would not.
        ASSERT_TRUE(platform::setFileTime(file, &wanted, &wanted, &wanted));
        FILETIME created{}, accessed{}, written{};
        ASSERT_TRUE(platform::getFileTime(file, &created, &accessed, &written));
        platform::ByHandleFileInformation information;
        ASSERT_TRUE(platform::getFileInformationByHandle(file, information));
        platform::closeHandle(file);

        struct stat st {};
        ASSERT_EQ(::stat(host("C/d/old").c_str(), &st), 0);
        // The host must hold the negative second itself, with the nanoseconds counted forward from
        // it. A conversion that rounds toward zero would give second 0 here.
        EXPECT_EQ(st.st_mtim.tv_sec, c.unixSeconds);
        EXPECT_EQ(st.st_mtim.tv_nsec, c.nanoseconds);
        EXPECT_EQ(fileTimeValue(created), fileTime);
        EXPECT_EQ(fileTimeValue(accessed), fileTime);
        EXPECT_EQ(fileTimeValue(written), fileTime);
        EXPECT_EQ(information.creationTime, fileTime);
        EXPECT_EQ(information.lastAccessTime, fileTime);
        EXPECT_EQ(information.lastWriteTime, fileTime);
        // The third reader: after the handle's times and its information, the listing by path must
        // give the same three values.
        platform::FindData listed;
        platform::HANDLE search = platform::findFirstFileExW(L"C:\\d\\old", listed, true);
        ASSERT_NE(search, platform::INVALID_HANDLE_VALUE);
        platform::findClose(search);
        EXPECT_EQ(listed.creationTime, fileTime);
        EXPECT_EQ(listed.lastAccessTime, fileTime);
        EXPECT_EQ(listed.lastWriteTime, fileTime);
    }
}

TEST(UnixFileTime, TimesAFileTimeCannotSayAreHeldAtItsEnds)
{
    EXPECT_EQ(platform::fileTimeOfUnixTime(0, 0), platform::kFileTimeOf1970);
    EXPECT_EQ(platform::fileTimeOfUnixTime(-platform::kSecondsFrom1601To1970, 0), 0u);
    // One nanosecond before 1601. An unsigned file time has no value for it, so it is held at 0
    // and does not wrap round to a huge one.
    EXPECT_EQ(platform::fileTimeOfUnixTime(-platform::kSecondsFrom1601To1970 - 1, 999999999), 0u);
    // The extreme seconds would overflow if they were scaled to 100-nanosecond steps first, so the
    // limits have to be applied before the multiplication.
    EXPECT_EQ(platform::fileTimeOfUnixTime(INT64_MIN, 0), 0u);
    EXPECT_EQ(platform::fileTimeOfUnixTime(INT64_MAX, 999999999), platform::kLatestFileTime);
    // One step before 1970 must come back as second -1 with 999999900 nanoseconds: the nanoseconds
    // of a timespec are not negative.
    const struct timespec before = platform::timespecOfFileTime(platform::kFileTimeOf1970 - 1);
    EXPECT_EQ(before.tv_sec, -1);
    EXPECT_EQ(before.tv_nsec, 999999900);
    // The latest file time has to survive the way to a timespec and back, which shows that the
    // upper limit itself is still converted exactly.
    const struct timespec last = platform::timespecOfFileTime(platform::kLatestFileTime);
    EXPECT_EQ(platform::fileTimeOfUnixTime(last.tv_sec, static_cast<uint32_t>(last.tv_nsec)), platform::kLatestFileTime);
}

// A read scope answers from its one look while it lasts, and only for its own descriptor; afresh once it ends.
// What a caller kept of an earlier listing, each entry marked (the system bit) so that a kept entry shows where it
// was taken.
class MarkedListing : public platform::KeptListing {
public:
    explicit MarkedListing(const std::vector<platform::FindData>& entries)
    {
        // Takes each entry by value, so the mark goes into the kept copy and the caller's list
        // stays as it was.
        for (platform::FindData entry : entries) {
            entry.attributes |= platform::FILE_ATTRIBUTE_SYSTEM;
            kept_[entry.name] = entry;
        }
    }
    bool holds(const std::wstring& name) const override { return kept_.count(name) != 0; }
    // Answers true only if the name is known and its stamp shows no change; data is then the
    // marked copy. On false, data is untouched and the listing has to describe the entry itself.
    bool keptAs(const std::wstring& name, const platform::FileChangeStamp& stamp, platform::FindData& data) const override
    {
        auto found = kept_.find(name);
        if (found == kept_.end() || !found->second.stamp.sameChange(stamp))
            return false;
        data = found->second;
        return true;
    }

private:
    std::map<std::wstring, platform::FindData> kept_;
};

// Holds nothing, so listFolderKeeping has to describe each entry from the file system. It serves
// to make the first listing, from which MarkedListing is then built.
struct NothingKept : platform::KeptListing {
    bool holds(const std::wstring&) const override { return false; }
    bool keptAs(const std::wstring&, const platform::FileChangeStamp&, platform::FindData&) const override { return false; }
};

// Makes a listing independent of the order in which the folder gave its entries. A name listed
// twice would collapse into one here, and the count checked by the caller would not show it.
std::map<std::wstring, platform::FindData> byName(const std::vector<platform::FindData>& entries)
{
    std::map<std::wstring, platform::FindData> named;
    for (const platform::FindData& entry : entries)
        named[entry.name] = entry;
    return named;
}

TEST_F(FileSystemTest, AKeptListingIsTakenOnlyWhereNothingOfTheEntryMoved)
{
    fs::create_directories(host("C/d/k/folder"));
    for (const char* name : {"same", "xattr", "content", "mode"})
        write(std::string("C/d/k/") + name, "text");
    fs::create_symlink("same", host("C/d/k/link"));
    platform::HANDLE marked = platform::createFileW(L"C:\\d\\k\\xattr", platform::GENERIC_READ | platform::GENERIC_WRITE, 0, platform::OPEN_EXISTING, 0);
    ASSERT_NE(marked, platform::INVALID_HANDLE_VALUE);
    const FILETIME created = makeFileTime(130000000000000000ull);
    // Gives this file a stored creation time, so that a listing which skipped the attributes would
    // be seen by its value.
    ASSERT_TRUE(platform::setFileTime(marked, &created, nullptr, nullptr));
    platform::closeHandle(marked);

    std::vector<platform::FindData> first;
    ASSERT_TRUE(platform::listFolderKeeping(L"C:\\d\\k", NothingKept(), first));
    const std::map<std::wstring, platform::FindData> described = byName(first);
    // Four files, the folder and the link.
    ASSERT_EQ(described.size(), 6u); // no "." or ".."
    EXPECT_EQ(described.at(L"xattr").creationTime, 130000000000000000ull);
    const MarkedListing kept(first);

    // Each change that a listing would show moves the stamp: an xattr alone, the content, the mode.
    ASSERT_TRUE(platform::setFileAttributesW(L"C:\\d\\k\\xattr", platform::FILE_ATTRIBUTE_HIDDEN));
    // The new text has the same 4 bytes of length, so the size cannot give the change away.
    write("C/d/k/content", "TEXT");
    ASSERT_EQ(::chmod(host("C/d/k/mode").c_str(), 0600), 0);
    std::vector<platform::FindData> again;
    ASSERT_TRUE(platform::listFolderKeeping(L"C:\\d\\k", kept, again));
    const std::map<std::wstring, platform::FindData> listed = byName(again);
    ASSERT_EQ(listed.size(), 6u);
    // In the order of the names below. The link was not changed, yet it is expected without the
    // mark: it is described afresh and not taken from what was kept.
    const bool takenAsKept[] = {true, true, false, false, false, false};
    const wchar_t* names[] = {L"same", L"folder", L"xattr", L"content", L"mode", L"link"};
    for (size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(platform::toUtf8(names[i]));
        const platform::FindData& entry = listed.at(names[i]);
        // None of these entries has the system bit on the host, so finding it means that the entry
        // came out of the kept copy.
        EXPECT_EQ((entry.attributes & platform::FILE_ATTRIBUTE_SYSTEM) != 0, takenAsKept[i]);
        EXPECT_EQ(entry.name, names[i]);
    }
    // The change made after the first listing has to be visible, which a wrongly kept entry would
    // hide.
    EXPECT_TRUE(listed.at(L"xattr").attributes & platform::FILE_ATTRIBUTE_HIDDEN);
    EXPECT_EQ(listed.at(L"mode").mode & 0777, 0600u);
    // A kept entry still carries this listing's status.
    struct stat now {};
    ASSERT_EQ(::stat(host("C/d/k/same").c_str(), &now), 0);
    EXPECT_EQ(listed.at(L"same").stamp.fileIndex, now.st_ino);
    EXPECT_EQ(listed.at(L"same").size, 4u);

    std::vector<platform::FindData> none;
    // The folder to list is itself missing, so the error speaks of the path and not of a file.
    EXPECT_FALSE(platform::listFolderKeeping(L"C:\\d\\missing", kept, none));
    EXPECT_EQ(platform::getLastError(), platform::ERROR_PATH_NOT_FOUND);
}

TEST_F(FileSystemTest, AKernelCopyMovesJustTheRangeAndStopsWhereTheSourceEnds)
{
    std::string data(3 << 20, '\0');
    // Varied bytes rather than zeros, so that a part left as a hole or taken from a shifted place
    // shows in the comparison.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>((i * 2654435761u) >> 13);
    write("C/d/source", data);
    // Shares nothing, so both handles of a round must be closed before the next round opens the
    // files again.
    auto open = [](const wchar_t* path, uint32_t access, uint32_t disposition, uint32_t flags) {
        return platform::createFileW(path, access, 0, disposition, flags);
    };
    struct Case {
        const char* name;
        uint32_t flags; // both files
        uint64_t offset, length, copied;
    };
    // The first row takes 1.5 MiB starting at 1 MiB, from the middle of the 3 MiB source. The
    // second asks for 4 MiB from offset 2 MiB, where only 1 MiB is left: the call succeeds and
    // reports the shorter count.
    const Case cases[] = {
        {"a middle range", 0, 1 << 20, 3 << 19, 3 << 19},
        {"past the source's end", 0, 2 << 20, 4 << 20, 1 << 20},
        {"unbuffered handles", platform::FILE_FLAG_NO_BUFFERING, 0, 3 << 20, 3 << 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::HANDLE in = open(L"C:\\d\\source", platform::GENERIC_READ, platform::OPEN_EXISTING, c.flags);
        // CREATE_ALWAYS empties the target of the round before; otherwise its old length would
        // spoil the check of the size.
        platform::HANDLE out = open(L"C:\\d\\target", platform::GENERIC_READ | platform::GENERIC_WRITE, platform::CREATE_ALWAYS, c.flags);
        ASSERT_NE(in, platform::INVALID_HANDLE_VALUE);
        ASSERT_NE(out, platform::INVALID_HANDLE_VALUE);
        uint64_t copied = 0;
        EXPECT_TRUE(platform::copyFileRange(in, out, c.offset, c.length, &copied));
        EXPECT_EQ(copied, c.copied);
        platform::closeHandle(in);
        platform::closeHandle(out);
        const std::string target = read("C/d/target");
        // The range lands at the same offset in the target as in the source. In the first row that
        // makes 1 MiB + 1.5 MiB = 2.5 MiB, and the part in front, which was not copied, reads as
        // zeros.
        ASSERT_EQ(target.size(), c.offset + c.copied);
        EXPECT_EQ(target.substr(0, c.offset), std::string(c.offset, '\0'));
        EXPECT_TRUE(target.compare(c.offset, c.copied, data, c.offset, c.copied) == 0);
    }

    platform::setFault("CopyFileRange", platform::ERROR_NOT_SUPPORTED);
    platform::HANDLE in = open(L"C:\\d\\source", platform::GENERIC_READ, platform::OPEN_EXISTING, 0);
    platform::HANDLE out = open(L"C:\\d\\target", platform::GENERIC_READ | platform::GENERIC_WRITE, platform::CREATE_ALWAYS, 0);
    // Starts at 1 so that the failing call must set it to 0 itself. A caller that falls back to
    // another way of copying can then trust the count.
    uint64_t copied = 1;
    EXPECT_FALSE(platform::copyFileRange(in, out, 0, 4096, &copied));
    EXPECT_EQ(platform::getLastError(), platform::ERROR_NOT_SUPPORTED);
    EXPECT_EQ(copied, 0u);
    platform::closeHandle(in);
    platform::closeHandle(out);
    // The open emptied the target and the refused copy must not have put anything in it.
    EXPECT_EQ(read("C/d/target"), "");
}

TEST_F(FileSystemTest, StartingWriteBackIsAHintThatChangesNoByteAndNoError)
{
    write("C/d/written", "");
    platform::HANDLE file = platform::createFileW(L"C:\\d\\written", platform::GENERIC_READ | platform::GENERIC_WRITE,
                                                  0, platform::OPEN_EXISTING, 0);
    // A named stream of the same file. The write-back call must accept a handle to it as well,
    // though it is not the file's main content.
    platform::HANDLE stream = platform::createFileW(L"C:\\d\\written:side", platform::GENERIC_WRITE, 0,
                                                    platform::CREATE_ALWAYS, 0);
    platform::HANDLE readEnd = nullptr, writeEnd = nullptr;
    ASSERT_NE(file, platform::INVALID_HANDLE_VALUE);
    ASSERT_NE(stream, platform::INVALID_HANDLE_VALUE);
    ASSERT_TRUE(platform::createPipe(&readEnd, &writeEnd, 0));
    const std::string data(40000, 'w');
    uint32_t wrote = 0;
    ASSERT_TRUE(platform::writeFile(file, data.data(), static_cast<uint32_t>(data.size()), &wrote));
    ASSERT_TRUE(platform::writeFile(stream, "side", 4, &wrote));
    struct Case {
        const char* name;
        platform::HANDLE handle;
        uint64_t offset, length;
    };
    // The third row would wrap: 1 + UINT64_MAX is 0 in 64 bits. The rows after it go from an empty
    // range to handles that have no such thing as write-back.
    const Case cases[] = {
        {"what was written", file, 0, data.size()},
        {"a range past the end", file, 1 << 20, 1 << 20},
        {"a range past what an offset holds", file, 1, UINT64_MAX},
        {"nothing", file, 0, 0},
        {"a named stream", stream, 0, 4},
        {"a pipe", writeEnd, 0, 4096},
        {"no handle", platform::INVALID_HANDLE_VALUE, 0, 4096},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set to a code of its own before each call. The call reports nothing, so it must also
        // leave the last error as the caller had it, even for a handle that is not valid.
        platform::setLastError(platform::ERROR_MORE_DATA);
        platform::startWriteBack(c.handle, c.offset, c.length);
        EXPECT_EQ(platform::getLastError(), platform::ERROR_MORE_DATA);
    }
    platform::closeHandle(stream);
    platform::closeHandle(file);
    platform::closeHandle(readEnd);
    platform::closeHandle(writeEnd);
    // Neither the main content nor, below, the named stream may have changed. The two are checked
    // apart, so bytes that ended up in the wrong one would show.
    EXPECT_EQ(read("C/d/written"), data);
    platform::HANDLE side = platform::createFileW(L"C:\\d\\written:side", platform::GENERIC_READ, 0,
                                                  platform::OPEN_EXISTING, 0);
    ASSERT_NE(side, platform::INVALID_HANDLE_VALUE);
    char back[8] = {};
    uint32_t got = 0;
    EXPECT_TRUE(platform::readFile(side, back, sizeof back, &got));
    EXPECT_EQ(std::string(back, got), "side");
    platform::closeHandle(side);
}

TEST_F(FileSystemTest, AReadScopeLooksOnceAndOnlyWhileItLasts)
{
    write("C/d/scoped", "scoped");
    write("C/d/other", "other");
    platform::HANDLE file = platform::createFileW(L"C:\\d\\scoped", platform::GENERIC_READ, 0,
                                                  platform::OPEN_EXISTING, 0);
    platform::HANDLE other = platform::createFileW(L"C:\\d\\other", platform::GENERIC_READ, 0,
                                                   platform::OPEN_EXISTING, 0);
    ASSERT_NE(file, platform::INVALID_HANDLE_VALUE);
    ASSERT_NE(other, platform::INVALID_HANDLE_VALUE);
    // Returns how many bytes the list of streams takes. An added named stream makes the list
    // longer, so comparing two counts tells whether the new stream was seen.
    auto streamsOf = [](platform::HANDLE handle) {
        std::vector<uint8_t> buffer(4096);
        uint32_t returned = 0;
        EXPECT_EQ(platform::ntQueryStreamInformation(handle, buffer.data(), static_cast<uint32_t>(buffer.size()),
                                                     &returned),
                  0u);
        return returned;
    };
    // Taken before the scope exists, as the measure for a file without named streams.
    const uint32_t plain = streamsOf(file);
    {
        platform::HandleReadScope scope(file);
        platform::ByHandleFileInformation information;
        // The first question inside the scope. What it read about the file is what the later ones
        // in the scope have to be answered from.
        ASSERT_TRUE(platform::getFileInformationByHandle(file, information));
        // Adds a stream to both files through the host, behind the layer's back, while the scope
        // covers only one of them.
        ASSERT_EQ(::setxattr(host("C/d/scoped").c_str(), "user.zurozira.stream.s", "x", 1, 0), 0);
        ASSERT_EQ(::setxattr(host("C/d/other").c_str(), "user.zurozira.stream.s", "x", 1, 0), 0);
        // The old answer is the right one here: within the scope the file keeps looking as it did
        // at the first question, while the other handle, just below, already shows its new stream.
        EXPECT_EQ(streamsOf(file), plain);
        EXPECT_GT(streamsOf(other), plain);
    }
    // The scope has ended, so the same handle has to look again and now finds the stream.
    EXPECT_GT(streamsOf(file), plain);
    platform::closeHandle(file);
    platform::closeHandle(other);
}

TEST_F(FileSystemTest, AReadScopeGivenItsOpensStatusAnswersAsTheFileWasOpened)
{
    write("C/d/opened", "12345");
    platform::DescriptorStatx opened;
    platform::HANDLE file = platform::createFileW(L"C:\\d\\opened", platform::GENERIC_READ, platform::kShareAll,
                                                  platform::OPEN_EXISTING, 0, &opened);
    ASSERT_NE(file, platform::INVALID_HANDLE_VALUE);
    // A nonzero mask means that the open filled in the status. The tests below rely on 0 meaning
    // that there is none.
    ASSERT_NE(opened.asked, 0u);
    struct stat st {};
    ASSERT_EQ(::stat(host("C/d/opened").c_str(), &st), 0);
    EXPECT_EQ(opened.status.stx_ino, st.st_ino);
    EXPECT_EQ(opened.status.stx_size, 5u);
    // Grown by another writer after the open: a scope given the open's status answers for the file as opened, one
    // without it for the file as it is.
    std::ofstream(host("C/d/opened"), std::ios::app) << "6789";
    {
        // With the open's status handed over, the size stays at the 5 bytes of the moment of
        // opening, although the file has 9 by now.
        platform::HandleReadScope scope(file, &opened);
        platform::ByHandleFileInformation information;
        ASSERT_TRUE(platform::getFileInformationByHandle(file, information));
        EXPECT_EQ(information.size, 5u);
        EXPECT_EQ(information.fileIndex, st.st_ino);
        platform::FileChangeStamp stamp;
        // The change stamp must come from the same status as the information. Otherwise the two
        // would describe different moments of one file.
        ASSERT_TRUE(platform::getFileChangeStamp(file, stamp));
        EXPECT_EQ(stamp.size, 5u);
    }
    // Two ways that must agree on 5 + 4 = 9 bytes: no scope at all, and a scope without the open's
    // status. The optional keeps the scope alive to the end of the round.
    for (bool scoped : {false, true}) {
        std::optional<platform::HandleReadScope> scope;
        if (scoped)
            scope.emplace(file);
        platform::ByHandleFileInformation information;
        ASSERT_TRUE(platform::getFileInformationByHandle(file, information));
        EXPECT_EQ(information.size, 9u) << scoped;
    }
    platform::closeHandle(file);

    // Opens whose status no longer holds, or that read none of a file: they give none, and a scope given that reads
    // the file itself.
    write("C/d/kept", "12345");
    struct Case {
        const wchar_t* path;
        uint32_t disposition;
        uint64_t size; // of the file once open
    };
    // Each of these opens makes, empties or addresses something other than the plain existing
    // file, so a status read on the way would not fit what the handle then shows. C:\d\opened, for
    // one, goes from 9 bytes to 0.
    const Case cases[] = {
        {L"C:\\d\\made", platform::CREATE_NEW, 0},
        {L"C:\\d\\opened", platform::CREATE_ALWAYS, 0},
        {L"C:\\d\\kept", platform::TRUNCATE_EXISTING, 0},
        {L"C:\\d\\kept:side", platform::OPEN_ALWAYS, 0},
    };
    for (const Case& c : cases) {
        platform::DescriptorStatx none;
        // All bits set beforehand, so that the open has to clear the mask itself and cannot pass
        // by leaving it alone.
        none.asked = ~0u;
        platform::HANDLE handle = platform::createFileW(c.path, platform::GENERIC_READ | platform::GENERIC_WRITE,
                                                        platform::kShareAll, c.disposition, 0, &none);
        ASSERT_NE(handle, platform::INVALID_HANDLE_VALUE) << platform::toUtf8(c.path);
        EXPECT_EQ(none.asked, 0u) << platform::toUtf8(c.path);
        // A scope given an empty status must not answer from it, but read the file through the
        // handle.
        platform::HandleReadScope scope(handle, &none);
        platform::ByHandleFileInformation information;
        ASSERT_TRUE(platform::getFileInformationByHandle(handle, information));
        EXPECT_EQ(information.size, c.size) << platform::toUtf8(c.path);
        platform::closeHandle(handle);
    }
}

} // namespace
