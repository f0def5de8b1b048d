/*
 * Checks the base the other platform calls rest on: the per-thread last error and its errno
 * tables, the root folder taken from the environment, atomic file writes, injected faults and the
 * clock. Most of it runs under a fixture that gives each test its own root folder and clears the
 * faults before and after. The faults tests build on the others: faults come from setFault or from
 * faults.txt under the current root, and that file is mostly written with writeFileAtomically.
 */
#include "hostagents/platform/atomic_file.h"
#include "hostagents/platform/clock.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/platform_root.h"
#include "hostagents/platform/testing/fake_clock.h"
#include "hostagents/platform/win32_errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>
#include <vector>

namespace platform {
namespace {

TEST(LastError, IsPerThreadAndPreservedAcrossScopes)
{
    setLastError(ERROR_ACCESS_DENIED);
    errno = ENOENT;
    {
        // Keeps both the last error and errno and puts them back when the scope ends, so the two
        // zeroes written below must not be seen after it.
        ErrorPreserver keep;
        setLastError(0);
        errno = 0;
    }
    EXPECT_EQ(getLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(errno, ENOENT);

    uint32_t other = 99;
    // A new thread starts with its own last error of 0, not the one set above. The start value 99
    // shows that the thread did write, and the join makes reading the variable afterwards well
    // defined.
    std::thread([&] { other = getLastError(); }).join();
    EXPECT_EQ(other, 0u);
}

TEST(LastError, ErrnoTable)
{
    // One errno can have two answers, depending on whether a socket call or another call failed:
    // ECONNRESET gives ERROR_BROKEN_PIPE in one column and WSAECONNRESET in the other. Where the
    // table has no socket code, as for ENOENT, both columns agree. An errno unknown to the table,
    // here 4242, becomes ERROR_GEN_FAILURE in both.
    struct Case {
        int err;
        uint32_t win32;
        uint32_t wsa;
    } cases[] = {
        {0, 0, 0},
        {ENOENT, ERROR_FILE_NOT_FOUND, ERROR_FILE_NOT_FOUND},
        {EACCES, ERROR_ACCESS_DENIED, WSAEACCES},
        {EEXIST, ERROR_ALREADY_EXISTS, ERROR_ALREADY_EXISTS},
        {ENOSPC, ERROR_DISK_FULL, ERROR_DISK_FULL},
        {ECONNRESET, ERROR_BROKEN_PIPE, WSAECONNRESET},
        {ETIMEDOUT, ERROR_TIMEOUT, WSAETIMEDOUT},
        {ECONNREFUSED, ERROR_CONNECTION_REFUSED, WSAECONNREFUSED},
        {EADDRINUSE, ERROR_ALREADY_EXISTS, WSAEADDRINUSE},
        {4242, ERROR_GEN_FAILURE, ERROR_GEN_FAILURE},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(win32FromErrno(c.err), c.win32) << c.err;
        EXPECT_EQ(wsaFromErrno(c.err), c.wsa) << c.err;
    }
    EXPECT_EQ(errnoFromWsa(WSAECONNRESET), ECONNRESET);
    EXPECT_EQ(errnoFromWsa(WSAETIMEDOUT), ETIMEDOUT);
    // The call both stores the Windows code and returns it, so a caller can do both in one
    // statement.
    EXPECT_EQ(setLastErrorFromErrno(ENOTEMPTY), ERROR_DIR_NOT_EMPTY);
    EXPECT_EQ(getLastError(), ERROR_DIR_NOT_EMPTY);
}

class PlatformRootTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps parallel runs apart and the test name keeps the tests of one run
        // apart, so no test finds files of another. The folder is only named here, not made: tests
        // rely on the writes to create it.
        root_ =
            std::filesystem::temp_directory_path() / ("zur-platform-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(root_);
        ::setenv("ZUROZIRA_PLATFORM_ROOT", (root_.string() + "/").c_str(), 1);
        // Faults set through the API live in the process, not in the root folder, so removing the
        // folder would not end them.
        clearFaults();
    }
    void TearDown() override
    {
        ::unsetenv("ZUROZIRA_PLATFORM_ROOT");
        clearFaults();
        std::filesystem::remove_all(root_);
    }
    std::filesystem::path root_;
};

TEST_F(PlatformRootTest, RootComesFromEnvironmentOrDefault)
{
    // The variable was set with a slash at its end and root_ has none, so this also checks that
    // the slash is dropped. Otherwise joined paths would hold a double slash.
    EXPECT_EQ(platformRoot(), root_.string());
    EXPECT_EQ(platformPath("registry/HKLM.xml"), root_.string() + "/registry/HKLM.xml");
    ::unsetenv("ZUROZIRA_PLATFORM_ROOT");
    EXPECT_EQ(platformRoot(), kDefaultPlatformRoot);
}

// The variable is kept between calls: every way the environment changes must still be seen at the next call,
// as getenv sees it (the same text, at the same place).
TEST_F(PlatformRootTest, RootVariableFollowsEveryChangeOfTheEnvironment)
{
    // putenv puts this very buffer into the environment instead of copying it, so it must outlive
    // the test; a local array would leave the environment pointing at dead stack memory.
    static char putText[] = "ZUROZIRA_PLATFORM_ROOT=/x/put";
    const std::vector<std::pair<const char*, std::function<void()>>> steps = {
        {"as set up", [] {}},
        {"set again", [] { ::setenv("ZUROZIRA_PLATFORM_ROOT", "/x/one", 1); }},
        {"another variable added", [] { ::setenv("ZUR_ROOT_TEST_A", "a", 1); }},
        {"unset", [] { ::unsetenv("ZUROZIRA_PLATFORM_ROOT"); }},
        {"another added while unset", [] { ::setenv("ZUR_ROOT_TEST_B", "b", 1); }},
        {"put", [] { ::putenv(putText); }},
        {"a variable before it removed", [] { ::unsetenv("ZUR_ROOT_TEST_A"); }},
        {"set to an earlier value", [] { ::setenv("ZUROZIRA_PLATFORM_ROOT", "/x/one", 1); }},
        {"unset at last", [] { ::unsetenv("ZUROZIRA_PLATFORM_ROOT"); }},
    };
    // The steps depend on their order, as each starts from the environment the one before has
    // left. Adding or removing other variables can move the entries of the environment, which a
    // kept pointer has to survive.
    for (const auto& [what, change] : steps) {
        change();
        const char* expected = std::getenv("ZUROZIRA_PLATFORM_ROOT");
        // Comparing two const char* compares addresses, not text, so a kept copy with equal text
        // would fail here. When the variable is unset both sides are null.
        EXPECT_EQ(platformRootVariable(), expected) << what;
        // Works out the expected root independently: the default when unset, and without slashes
        // at the end. The size check keeps a bare "/" from becoming empty.
        std::string root = expected ? expected : kDefaultPlatformRoot;
        while (root.size() > 1 && root.back() == '/')
            root.pop_back();
        EXPECT_EQ(currentPlatformRoot(), root) << what;
        // Nothing has changed since the first call, so this one may be answered from what was kept
        // and must still agree.
        EXPECT_EQ(platformRootVariable(), expected) << what << ": asked twice";
    }
    ::unsetenv("ZUR_ROOT_TEST_B");
}

TEST_F(PlatformRootTest, AtomicWriteReplacesWholeFileWithMode)
{
    // Neither the root nor a/b exists yet, so the first write also has to make the folders on the
    // way.
    std::string path = platformPath("a/b/state.txt");
    ASSERT_EQ(writeFileAtomically(path, "first", 0600), 0);
    ASSERT_EQ(writeFileAtomically(path, "second version", 0600), 0);
    std::string text;
    ASSERT_TRUE(readWholeFile(path, text));
    EXPECT_EQ(text, "second version");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root_ / "a/b"), {}), 1);
    // A failed read is told by the return value, with the reason left in errno, so errno must be
    // checked before any other call.
    EXPECT_FALSE(readWholeFile(platformPath("missing"), text));
    EXPECT_EQ(errno, ENOENT);
}

// Writers of one path on several threads: each write lands whole or is replaced whole, never mixed with another.
TEST_F(PlatformRootTest, AtomicWritesOfOnePathFromThreadsNeverMix)
{
    const std::string path = platformPath("state.txt");
    std::vector<std::thread> writers;
    for (char mark : {'a', 'b', 'c', 'd'}) {
        writers.emplace_back([&path, mark] {
            // Lengths run from 4096 to 4145, so a shorter text written over a longer one in place
            // would leave a tail of another letter, and two writers sharing a temporary file would
            // mix theirs.
            for (int i = 0; i < 50; ++i)
                ASSERT_EQ(writeFileAtomically(path, std::string(4096 + i, mark), 0600), 0);
        });
    }
    for (std::thread& writer : writers)
        writer.join();
    std::string text;
    ASSERT_TRUE(readWholeFile(path, text));
    // The next check takes the first letter as the mark of the write that won, so the text must
    // not be empty.
    ASSERT_FALSE(text.empty());
    // Whichever thread wrote last, a whole write holds one letter only; any other letter means a
    // mix.
    EXPECT_EQ(text.find_first_not_of(text[0]), std::string::npos);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root_), {}), 1);
}

TEST_F(PlatformRootTest, StaleTemporaryFilesOfEndedWritersAreRemoved)
{
    // A process id that no longer runs: a child that has ended and been reaped.
    pid_t ended = ::fork();
    if (ended == 0)
        ::_exit(0);
    ASSERT_GT(ended, 0);
    // An ended child keeps its process id until it is waited for, so without this its files could
    // still count as those of a running writer.
    ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);

    const std::string folder = platformPath("config");
    // Named by the writer's process, with or without the number of the write.
    const std::string dead[] = {"connector.conf.tmp." + std::to_string(ended),
                                "connector.conf.tmp." + std::to_string(ended) + ".7"};
    // Each name lacks something a stale file needs: the first has no temporary ending, the next
    // two belong to this process and the fourth to process 1, both running. Then come an ending
    // that is no process id, one with a letter where the number of the write belongs, and a name
    // with nothing before ".tmp.".
    const std::string kept[] = {"connector.conf",
                                "connector.conf.tmp." + std::to_string(::getpid()),
                                "connector.conf.tmp." + std::to_string(::getpid()) + ".7",
                                "connector.conf.tmp.1",
                                "notes.tmp.x",
                                "notes.tmp." + std::to_string(ended) + ".x",
                                ".tmp." + std::to_string(ended)};
    for (const auto& name : dead)
        ASSERT_EQ(writeFileAtomically(folder + "/" + name, "half"), 0);
    for (const auto& name : kept)
        ASSERT_EQ(writeFileAtomically(folder + "/" + name, "x"), 0);

    EXPECT_EQ(removeStaleTemporaryFiles(folder), 2);
    for (const auto& name : dead)
        EXPECT_FALSE(std::filesystem::exists(folder + "/" + name)) << name;
    for (const auto& name : kept)
        EXPECT_TRUE(std::filesystem::exists(folder + "/" + name)) << name;
    // A folder that does not exist counts as having nothing to remove, not as a failure.
    EXPECT_EQ(removeStaleTemporaryFiles(platformPath("missing")), 0);
}

TEST_F(PlatformRootTest, AtomicWriteIntoUnwritableFolderFailsWithErrno)
{
    ASSERT_EQ(writeFileAtomically(platformPath("file"), "x"), 0);
    // A regular file where a folder is needed.
    EXPECT_EQ(writeFileAtomically(platformPath("file/child"), "x"), ENOTDIR);
}

TEST_F(PlatformRootTest, FaultsFromApiAndFileCountUses)
{
    // The last argument picks which use fails: with 2 the first passes, the second gives error 5,
    // and the third passes again because the fault is spent.
    setFault("CreateFile", 5, 2);
    EXPECT_FALSE(injectedFault("CreateFile"));
    EXPECT_EQ(injectedFault("CreateFile"), 5u);
    EXPECT_FALSE(injectedFault("CreateFile"));

    // The comment line is skipped, and a line without a count hits on both uses below instead of
    // once.
    ASSERT_EQ(writeFileAtomically(platformPath("faults.txt"), "# comment\nDeviceIoControl 21\n"), 0);
    EXPECT_EQ(injectedFault("DeviceIoControl"), 21u);
    EXPECT_EQ(injectedFault("DeviceIoControl"), 21u);
    // Emptying the file lifts the fault at the very next call, without a wait, because the write
    // goes through writeFileAtomically in this process.
    ASSERT_EQ(writeFileAtomically(platformPath("faults.txt"), ""), 0);
    EXPECT_FALSE(injectedFault("DeviceIoControl"));
}

// A name made at run time may come again from the same buffer holding another name: each counts its own uses.
TEST_F(PlatformRootTest, FaultUsesCountByNameWhereverItsTextIs)
{
    setFault("Alpha", 5, 2);
    std::string name = "Alpha";
    EXPECT_FALSE(injectedFault(name));
    // "Betas" is as long as "Alpha" and normally lands in the same buffer, so only the text tells
    // them apart. Its use must not count for Alpha: Alpha's next use is its second and fails with
    // 5.
    name.assign("Betas");
    EXPECT_FALSE(injectedFault(name));
    name.assign("Alpha");
    EXPECT_EQ(injectedFault(name), 5u);
    EXPECT_FALSE(injectedFault("Alpha"));
    // The view covers just "Alpha" with no terminator after it, so the name must be compared by
    // length; Alpha's fault is already spent.
    EXPECT_FALSE(injectedFault(std::string_view("AlphaBeta", 5)));
}

// Calls pass without reading the file while no fault is set; a file another process writes is still seen within
// a moment, and one under another root at once.
TEST_F(PlatformRootTest, FaultsWrittenByAnotherHandOrUnderAnotherRootAreSeen)
{
    EXPECT_FALSE(injectedFault("ReadFile"));
    std::filesystem::create_directories(root_);
    {
        // A plain stream stands for the other process: the write does not pass through
        // writeFileAtomically, so the layer has to notice the file by itself.
        std::ofstream file(platformPath("faults.txt"));
        file << "ReadFile 23\n";
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The line has no count, so the hit that ends this loop does not use the fault up and the
    // check below still gets 23. The deadline turns a fault that is never noticed into a failure
    // instead of a hang.
    while (!injectedFault("ReadFile") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(injectedFault("ReadFile"), 23u);
    // A fault written without an object is not applied to a call that names one.
    EXPECT_EQ(injectedFaultOn("ReadFile", "/any"), std::nullopt);

    const std::filesystem::path other = root_ / "other";
    std::filesystem::create_directories(other);
    {
        std::ofstream(other / "faults.txt") << "WriteFile 112\n";
    }
    // Empties the first root's file, so WriteFile has no fault until the variable points to the
    // other root, whose file was written before the switch.
    ASSERT_EQ(writeFileAtomically(platformPath("faults.txt"), ""), 0);
    EXPECT_FALSE(injectedFault("WriteFile"));
    ::setenv("ZUROZIRA_PLATFORM_ROOT", other.c_str(), 1);
    EXPECT_EQ(injectedFault("WriteFile"), 112u);
    EXPECT_FALSE(injectedFault("ReadFile"));
}

TEST_F(PlatformRootTest, FaultsOnOneObjectHitOnlyThatObject)
{
    // A path with a space: the object is the rest of the line.
    ASSERT_EQ(writeFileAtomically(platformPath("faults.txt"), "CreateFile 5 0 /data/bad one.txt\n"
                                                              "CreateFile 32 2 /data/second.txt\n"),
              0);
    EXPECT_FALSE(injectedFault("CreateFile")); // a call without an object is not hit
    EXPECT_FALSE(injectedFaultOn("CreateFile", "/data/good.txt"));
    // The object must match as a whole; a path that is only the beginning of it is not hit.
    EXPECT_FALSE(injectedFaultOn("CreateFile", "/data/bad"));
    // The count 0 on this line means that the fault is not used up, so both calls get 5. The other
    // line has count 2 and hits only on the second use.
    EXPECT_EQ(injectedFaultOn("CreateFile", "/data/bad one.txt"), 5u);
    EXPECT_EQ(injectedFaultOn("CreateFile", "/data/bad one.txt"), 5u);
    // Uses count per object.
    EXPECT_FALSE(injectedFaultOn("CreateFile", "/data/second.txt"));
    EXPECT_EQ(injectedFaultOn("CreateFile", "/data/second.txt"), 32u);
    EXPECT_FALSE(injectedFaultOn("CreateFile", "/data/second.txt"));
    EXPECT_FALSE(injectedFaultOn("ReadFile", "/data/bad one.txt"));
    ASSERT_EQ(writeFileAtomically(platformPath("faults.txt"), ""), 0);
}

TEST(FakeClock, SleepsAdvanceTimeAtOnce)
{
    // Read straight from std::chrono, so the check after the scope measures real time: the hour
    // slept on the fake clock must pass in under 30 seconds.
    auto before = std::chrono::steady_clock::now();
    {
        // Replaces the clock for as long as it lives, so it has a scope of its own and the real
        // clock can be checked after it.
        testing::FakeClock fake;
        int64_t start = steadyMs();
        int64_t wall = unixSeconds();
        sleepMs(3600 * 1000);
        EXPECT_EQ(steadyMs() - start, 3600 * 1000);
        EXPECT_EQ(unixSeconds() - wall, 3600);
        ASSERT_EQ(fake.sleeps().size(), 1u);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(30));
    // The real clock is back.
    EXPECT_GT(unixSeconds(), 1700000000);
}

} // namespace
} // namespace platform
