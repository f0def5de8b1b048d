/*
 * Runs one set of expectations about reads, atomic replacement, append streams, listings, modes
 * and error codes against two implementations of the same interface. The parameterised fixture
 * gives each test a temporary platform root, named in an environment variable, and creates a fake
 * as well when the parameter is true; the test bodies reach either one through the same accessor.
 * Injected faults are shared state set by name, so the fixture clears them before and after a
 * test. The tests at the end need real links, pipes and inodes, so they stand outside the
 * parameterised suite and build and remove their own root.
 */
#include "hostagents/platform/files.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/files_impl.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/testing/fake_files.h"
#include "hostagents/platform/win32_errors.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <fstream>
#include <iterator>
#include <memory>

namespace fs = std::filesystem;

namespace platform {
namespace {

// The same behaviours from the machine's file system (on a temporary platform root) and from the fake, so that
// tests written against the fake hold for the real thing.
class FilesTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        // The process id keeps test processes running side by side apart. Within one process the
        // path repeats from test to test, hence the removal before the folders are made.
        root_ = (fs::temp_directory_path() / ("zur-files-" + std::to_string(::getpid()))).string();
        fs::remove_all(root_);
        // Drive letters are folders under the root: C:\log.txt is root/drives/C/log.txt, so this
        // folder must exist before a test writes to C:\.
        fs::create_directories(root_ + "/drives/C");
        setenv("ZUROZIRA_PLATFORM_ROOT", root_.c_str(), 1);
        if (GetParam())
            fake_ = std::make_unique<FakeFiles>();
        clearFaults();
    }
    void TearDown() override
    {
        clearFaults();
        // The fake goes before the root and the variable do, so the next test starts without it
        // and decides afresh from its own parameter.
        fake_.reset();
        fs::remove_all(root_);
        unsetenv("ZUROZIRA_PLATFORM_ROOT");
    }

    // The qualified name is needed: a bare files() here would call this method again without end.
    Files& files() { return platform::files(); }

    // The call fails with the last error `code`, and errno says the same.
    static void expectFailure(bool result, uint32_t code)
    {
        EXPECT_FALSE(result);
        EXPECT_EQ(getLastError(), code);
        // Both "not found" codes map to ENOENT, so errno alone cannot tell a missing file from a
        // missing folder; only the last error can. Other codes go through errnoFromWsa.
        EXPECT_EQ(errno, code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? ENOENT : errnoFromWsa(code));
    }

    std::string root_;
    // Null in the Host runs.
    std::unique_ptr<FakeFiles> fake_;
};

TEST_P(FilesTest, WholeFilesAndFolders)
{
    ASSERT_TRUE(files().makeDirectories("C:\\a\\b", 0755));
    ASSERT_TRUE(files().makeDirectories("C:\\a\\b", 0755)); // there already
    // The text is 3 + 2 + 3 = 8 bytes. The size of 8 below and the equal content show that the
    // line ending is stored and read back untranslated.
    ASSERT_TRUE(files().writeFileAtomically("C:\\a\\b\\f.txt", "one\r\ntwo", 0600));
    ASSERT_TRUE(files().writeFileAtomically("C:\\a\\new\\g.txt", "g", 0644)); // the folder is made
    std::string content;
    ASSERT_TRUE(files().readFile("C:\\a\\b\\f.txt", content));
    EXPECT_EQ(content, "one\r\ntwo");

    FileStatus status;
    ASSERT_TRUE(files().getStatus("C:\\a\\b\\f.txt", status));
    EXPECT_TRUE(status.isRegular);
    EXPECT_FALSE(status.isDirectory);
    EXPECT_EQ(status.size, 8u);
    EXPECT_EQ(status.mode, 0600u);
    ASSERT_TRUE(files().getStatus("C:\\a\\b", status));
    EXPECT_TRUE(status.isDirectory);

    std::vector<FolderEntry> entries;
    ASSERT_TRUE(files().listFolder("C:\\a", entries));
    std::vector<std::string> names;
    for (const auto& e : entries)
        names.push_back(e.name + (e.isDirectory ? "/" : ""));
    // The order of a listing is not relied on. The exact comparison also shows that the listing
    // does not descend into b and has no "." or ".." entries.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"b/", "new/"}));

    ASSERT_TRUE(files().setMode("C:\\a\\b\\f.txt", 0640));
    // Before this the target held one byte with mode 0644. Afterwards it has 8 bytes and mode
    // 0640, so content and mode both came with the source.
    ASSERT_TRUE(files().rename("C:\\a\\b\\f.txt", "C:\\a\\new\\g.txt")); // replaces the target
    ASSERT_TRUE(files().getStatus("C:\\a\\new\\g.txt", status));
    EXPECT_EQ(status.mode, 0640u);
    EXPECT_EQ(status.size, 8u);
    expectFailure(files().getStatus("C:\\a\\b\\f.txt", status), ERROR_FILE_NOT_FOUND);
    ASSERT_TRUE(files().unlink("C:\\a\\new\\g.txt"));
    expectFailure(files().readFile("C:\\a\\new\\g.txt", content), ERROR_FILE_NOT_FOUND);
}

TEST_P(FilesTest, MissingFileAndMissingFolderAreToldApart)
{
    std::string content;
    FileStatus status;
    std::vector<FolderEntry> entries;
    expectFailure(files().readFile("C:\\none.txt", content), ERROR_FILE_NOT_FOUND);
    // The code depends on which part of the path is missing: the last component gives "file not
    // found", a folder before it gives "path not found".
    expectFailure(files().readFile("C:\\nofolder\\none.txt", content), ERROR_PATH_NOT_FOUND);
    expectFailure(files().getStatus("C:\\nofolder\\none.txt", status), ERROR_PATH_NOT_FOUND);
    // Here the missing folder is itself the last component and its parent exists, so the code is
    // the one for a missing file.
    expectFailure(files().listFolder("C:\\nofolder", entries), ERROR_FILE_NOT_FOUND);
    expectFailure(files().unlink("C:\\none.txt"), ERROR_FILE_NOT_FOUND);
    expectFailure(files().rename("C:\\none.txt", "C:\\other.txt"), ERROR_FILE_NOT_FOUND);
    expectFailure(files().setMode("C:\\none.txt", 0600), ERROR_FILE_NOT_FOUND);
    // The result is a stream pointer and not a bool, so the three checks of expectFailure are
    // written out.
    EXPECT_EQ(files().openAppend("C:\\nofolder\\log.txt", 0644), nullptr);
    EXPECT_EQ(getLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(errno, ENOENT);
}

TEST_P(FilesTest, AppendStreamCountsFromTheExistingSizeAndTakesTheMode)
{
    ASSERT_TRUE(files().writeFileAtomically("C:\\log.txt", "12345", 0600));
    auto stream = files().openAppend("C:\\log.txt", 0640);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->size(), 5u);
    ASSERT_TRUE(stream->write("ab", 2));
    ASSERT_TRUE(stream->write("c", 1));
    // The size counts what was there plus what this stream wrote, 5 + 2 + 1 = 8, and is already
    // right before the close.
    EXPECT_EQ(stream->size(), 8u);
    EXPECT_TRUE(stream->close());
    std::string content;
    ASSERT_TRUE(files().readFile("C:\\log.txt", content));
    EXPECT_EQ(content, "12345abc");
    FileStatus status;
    ASSERT_TRUE(files().getStatus("C:\\log.txt", status));
    // The file was created with 0600, so 0640 can only come from the openAppend call: the mode
    // applies to an existing file too.
    EXPECT_EQ(status.mode, 0640u);

    // A missing file is created when its folder exists, unlike the missing folder case above,
    // which gives a null stream.
    auto fresh = files().openAppend("C:\\fresh.txt", 0600);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->size(), 0u);
}

// Until its commit a write in pieces changes nothing anyone sees; dropped, it leaves the old file and no other behind.
TEST_P(FilesTest, AnAtomicWriteInPiecesReplacesItsTargetOnlyAtItsCommit)
{
    ASSERT_TRUE(files().writeFileAtomically("C:\\d\\f.txt", "old", 0644));
    std::string content;
    FileStatus status;
    {
        // The inner scope ends this write without a commit. Its effect is checked further down,
        // where the old content is still read and the folder holds a single entry.
        auto dropped = files().beginAtomicWrite("C:\\d\\f.txt", 0600);
        ASSERT_NE(dropped, nullptr);
        ASSERT_TRUE(dropped->write("never", 5));
    }
    auto write = files().beginAtomicWrite("C:\\d\\f.txt", 0600);
    ASSERT_NE(write, nullptr);
    ASSERT_TRUE(write->write("new ", 4));
    ASSERT_TRUE(write->write("content", 7));
    // Read between the last write and the commit: all the new bytes have been handed over, yet the
    // target still has its old content.
    ASSERT_TRUE(files().readFile("C:\\d\\f.txt", content));
    EXPECT_EQ(content, "old");
    ASSERT_TRUE(write->commit());
    ASSERT_TRUE(files().readFile("C:\\d\\f.txt", content));
    EXPECT_EQ(content, "new content");
    ASSERT_TRUE(files().getStatus("C:\\d\\f.txt", status));
    // The mode given to beginAtomicWrite replaces the old file's 0644 together with the content.
    EXPECT_EQ(status.mode, 0600u);
    std::vector<FolderEntry> entries;
    ASSERT_TRUE(files().listFolder("C:\\d", entries));
    ASSERT_EQ(entries.size(), 1u) << "no temporary file stays";

    auto failing = files().beginAtomicWrite("C:\\d\\f.txt", 0600);
    ASSERT_NE(failing, nullptr);
    ASSERT_TRUE(failing->write("lost", 4));
    // Set only after the write was begun and fed, so it is the commit that fails. Beginning a new
    // write checks the same fault point, as the second expectation shows.
    setFault("WriteFileAtomically", ERROR_DISK_FULL);
    expectFailure(failing->commit(), ERROR_DISK_FULL);
    expectFailure(files().beginAtomicWrite("C:\\d\\f.txt", 0600) != nullptr, ERROR_DISK_FULL);
    clearFaults();
    // The failed write is dropped before the folder is listed, because its temporary file need
    // only be gone once the object is.
    failing.reset();
    ASSERT_TRUE(files().readFile("C:\\d\\f.txt", content));
    EXPECT_EQ(content, "new content");
    ASSERT_TRUE(files().listFolder("C:\\d", entries));
    EXPECT_EQ(entries.size(), 1u);
}

// Every call fails at its own fault point with the injected code, and nothing is changed.
TEST_P(FilesTest, EveryCallHasAFaultPoint)
{
    ASSERT_TRUE(files().writeFileAtomically("C:\\f.txt", "x", 0644));
    // Opened before a fault is set, so that the AppendStreamWrite case fails in the write itself
    // and not for want of a stream.
    auto stream = files().openAppend("C:\\f.txt", 0644);
    ASSERT_NE(stream, nullptr);
    std::string content;
    FileStatus status;
    std::vector<FolderEntry> entries;
    struct Case {
        const char* point;
        // Wrapping the calls as bool lets those that return a pointer share the loop with the
        // others.
        std::function<bool()> call;
    };
    // The cases run in order on the same C:\f.txt, and each unfaulted call really takes effect, so
    // a new case must leave that file in place or restore it in the loop.
    const Case cases[] = {
        {"ReadWholeFile", [&] { return files().readFile("C:\\f.txt", content); }},
        {"WriteFileAtomically", [&] { return files().writeFileAtomically("C:\\f.txt", "y", 0644); }},
        {"OpenAppendStream", [&] { return files().openAppend("C:\\f.txt", 0644) != nullptr; }},
        {"AppendStreamWrite", [&] { return stream->write("y", 1); }},
        {"ListFolder", [&] { return files().listFolder("C:\\", entries); }},
        {"GetFileStatus", [&] { return files().getStatus("C:\\f.txt", status); }},
        {"RenameFile", [&] { return files().rename("C:\\f.txt", "C:\\g.txt"); }},
        {"UnlinkFile", [&] { return files().unlink("C:\\f.txt"); }},
        {"SetFileMode", [&] { return files().setMode("C:\\f.txt", 0600); }},
        {"MakeDirectories", [&] { return files().makeDirectories("C:\\d", 0755); }},
    };
    for (const Case& c : cases) {
        setFault(c.point, ERROR_ACCESS_DENIED);
        expectFailure(c.call(), ERROR_ACCESS_DENIED);
        clearFaults();
        // The same call must succeed once the fault is gone. For the rename and the unlink this
        // also shows that the failed attempt left f.txt where it was.
        EXPECT_TRUE(c.call()) << c.point;
        // The successful rename moved f.txt to g.txt; the next case unlinks f.txt, so it is moved
        // back.
        if (std::string(c.point) == "RenameFile") {
            ASSERT_TRUE(files().rename("C:\\g.txt", "C:\\f.txt"));
        }
        // The next case sets the mode of f.txt, so it has to exist again.
        if (std::string(c.point) == "UnlinkFile") {
            ASSERT_TRUE(files().writeFileAtomically("C:\\f.txt", "x", 0644));
        }
    }
}

// The parameter false runs a test against the file system and true against the fake; the name
// generator ends the test names in Host or Fake.
INSTANTIATE_TEST_SUITE_P(HostAndFake, FilesTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Fake" : "Host"; });

// A file that others could read is not narrowed in place: a reader that opened it before would read on. It is
// replaced, content kept, and what is appended reaches only the private file.
TEST(FilesHostTest, AppendingToAFileOthersCouldReachReplacesItInsteadOfNarrowingIt)
{
    const std::string root = (fs::temp_directory_path() / ("zur-files-wide-" + std::to_string(::getpid()))).string();
    fs::remove_all(root);
    fs::create_directories(root + "/drives/C");
    setenv("ZUROZIRA_PLATFORM_ROOT", root.c_str(), 1);
    const std::string file = root + "/drives/C/rman.log";
    // The two ways others could reach the file: a mode that lets them read it, or a second hard
    // link although the mode is already private.
    struct Case {
        const char* name;
        mode_t mode;
        bool secondName;
    } cases[] = {{"wider mode", 0644, false}, {"second name", 0600, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Making a hard link fails if the name is taken. Where there is nothing to remove, this
        // does nothing.
        fs::remove(root + "/drives/C/other");
        ASSERT_TRUE(files().writeFileAtomically("C:\\rman.log", "before ", c.mode));
        if (c.secondName)
            fs::create_hard_link(file, root + "/drives/C/other");
        // Opened before the append and read only after it, so the reader holds on to the inode
        // that existed first.
        std::ifstream reader(c.secondName ? root + "/drives/C/other" : file, std::ios::binary);
        ASSERT_TRUE(reader.is_open());

        auto stream = files().openAppend("C:\\rman.log", 0600);
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(stream->size(), 7u);
        ASSERT_TRUE(stream->write("password=x", 10));
        ASSERT_TRUE(stream->close());

        // Had the append gone to the same inode, the reader would now see 17 bytes. It sees the
        // first 7, so the new text went to another file.
        const std::string seen{std::istreambuf_iterator<char>(reader), std::istreambuf_iterator<char>()};
        EXPECT_EQ(seen, "before ");
        std::string content;
        ASSERT_TRUE(files().readFile("C:\\rman.log", content));
        EXPECT_EQ(content, "before password=x");
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        // The second name still belongs to the old inode, so the replacement has one link only.
        EXPECT_EQ(st.st_nlink, 1u);
    }
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root + "/drives/C"))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"other", "rman.log"})); // no temporary file left
    fs::remove_all(root);
    unsetenv("ZUROZIRA_PLATFORM_ROOT");
}

TEST(FilesHostTest, APipeUnderAFilesNameIsNoFileToReadAndHoldsNobody)
{
    const std::string root = (fs::temp_directory_path() / ("zur-files-pipe-" + std::to_string(::getpid()))).string();
    fs::remove_all(root);
    fs::create_directories(root + "/drives/C");
    setenv("ZUROZIRA_PLATFORM_ROOT", root.c_str(), 1);
    const std::string pipe = root + "/drives/C/state";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // Opening a pipe for reading normally blocks until a writer opens it, so the read runs on its
    // own thread where a wait can be noticed. The last error is fetched on that thread, directly
    // after the call.
    auto read = std::async(std::launch::async, [] {
        std::string content;
        const bool read = files().readFile("C:\\state", content);
        return std::make_pair(read, getLastError());
    });
    if (read.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        // A writer that comes and goes at once ends the read's wait, so that the failure shows instead of a hang.
        const int writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
        ::close(writer);
        ADD_FAILURE() << "the read waited for a writer of the pipe";
    }
    // By now the read has finished or has been released by the writer above, so this get does not
    // hang.
    const auto [readOk, error] = read.get();
    EXPECT_FALSE(readOk);
    EXPECT_EQ(error, static_cast<uint32_t>(ERROR_INVALID_PARAMETER));
    fs::remove_all(root);
    unsetenv("ZUROZIRA_PLATFORM_ROOT");
}

TEST(FilesHostTest, LinksAreListedAsThemselvesAndFollowedOnlyWhenAsked)
{
    std::string root = (fs::temp_directory_path() / ("zur-files-links-" + std::to_string(::getpid()))).string();
    fs::remove_all(root);
    fs::create_directories(root + "/drives/C/target");
    fs::create_directory_symlink(root + "/drives/C/target", root + "/drives/C/link");
    setenv("ZUROZIRA_PLATFORM_ROOT", root.c_str(), 1);
    // Uses the host implementation directly, as the links here exist only on the real file system.
    HostFiles host;
    std::vector<FolderEntry> entries;
    ASSERT_TRUE(host.listFolder("C:\\", entries));
    auto link = std::find_if(entries.begin(), entries.end(), [](const FolderEntry& e) { return e.name == "link"; });
    ASSERT_NE(link, entries.end());
    // The link points to a folder, yet its entry says link and not folder. Code that walks a tree
    // by isDirectory therefore does not step through links.
    EXPECT_TRUE(link->isLink);
    EXPECT_FALSE(link->isDirectory);
    FileStatus status;
    // The last argument chooses whether the link is followed: false describes the link itself,
    // true the folder it points to.
    ASSERT_TRUE(host.getStatus("C:\\link", status, false));
    EXPECT_TRUE(status.isLink);
    ASSERT_TRUE(host.getStatus("C:\\link", status, true));
    EXPECT_TRUE(status.isDirectory);
    fs::remove_all(root);
    unsetenv("ZUROZIRA_PLATFORM_ROOT");
}

} // namespace
} // namespace platform
