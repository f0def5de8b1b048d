/*
 * Checks the search for files that processes hold open for writing below given paths, in two ways.
 * OpenFilesTest starts real child processes and compares the result with lsof; the derived fixture
 * fills a fake handle table, where access masks, failures and a hanging name query can be chosen
 * freely. Both use a volume layout written below a temporary root, which maps drive letters and
 * mount folders to device names. findOpenFiles() resolves the requested paths to volumes, walks
 * the handles and appends the matches to the caller's list.
 */
#include "hostagents/zurozira/common/open_files.h"

#include "hostagents/platform/clock.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/path_mapping.h"
#include "hostagents/platform/testing/fake_clock.h"
#include "hostagents/platform/testing/fake_system_handles.h"
#include "hostagents/platform/testing/volume_fixture.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// This mask contains the bit 0x2, which the lsof test expects in grantedAccess of each file found;
// kRead lacks it, so handles with kRead must be left out.
constexpr uint32_t kWrite = 0x00120116;
constexpr uint32_t kRead = 0x00120089;

class OpenFilesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        platform::clearFaults();
        // A fatal failure here keeps the test body from running, since the searches depend on this
        // layout.
        ASSERT_TRUE(platform::testing::writeVolumeFixture(root_.path()));
        for (const char* folder : {"drives/C/data", "drives/C/logs", "drives/E/data", "drives/C/Agent/config"})
            fs::create_directories(root_.path() / folder);
        ConnectorConfig::instance()->setConfigDirectory("C:\\Agent\\config");
        // Saved before the level is changed, because the logger is shared by the whole process and
        // TearDown() has to restore it.
        savedThreshold_ = TalvoroLogger::instance()->threshold(LogChannel::GENERIC);
        TalvoroLogger::instance()->setLevel(LogChannel::GENERIC, LogLevel::WARN, true);
    }
    void TearDown() override
    {
        // The children would sleep for 1000 seconds and keep their files open. Waiting after the
        // kill also reaps them, so that no zombies remain.
        for (pid_t child : children_) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
        TalvoroLogger::instance()->setLevel(LogChannel::GENERIC, savedThreshold_, true);
        ConnectorConfig::instance()->setConfigDirectory("");
        platform::clearFaults();
    }

    void configure(const std::string& lines)
    {
        // Opening truncates the file, so each call replaces the whole configuration and an empty
        // string clears it.
        std::ofstream(root_.path() / "drives/C/Agent/config/connector.conf") << lines;
    }

    // A child ("sleep.exe") holding each file open on descriptors 3, 4 ...: "w:" opens for appending, "r:" reads.
    pid_t holdFiles(const std::vector<std::string>& files)
    {
        std::string script;
        // The fourth argument becomes $0 in the script, so the file paths added later start at $1.
        // The empty third one is replaced by the script once that is complete.
        std::vector<std::string> args{"/bin/sh", "-c", "", "sh"};
        int fd = 3;
        for (const std::string& spec : files) {
            std::string path = (root_.path() / spec.substr(2)).string();
            // Creates the file if it is missing, as a redirection for reading would fail
            // otherwise; append mode leaves existing content alone.
            std::ofstream(path, std::ios::app).flush();
            // For a first file "w:..." args holds 4 entries, which gives exec 3>>"$1"; a second
            // one with "r:" gives exec 4<"$2". Passing the paths as arguments spares them any
            // quoting. A shell need only accept one-digit descriptors here, so keep a list to
            // seven files, 3 to 9.
            script += "exec " + std::to_string(fd++) + (spec[0] == 'w' ? ">>" : "<") + "\"$" +
                      std::to_string(args.size() - 3) + "\"; ";
            args.push_back(path);
        }
        // The final exec replaces the shell with sleep, which keeps the pid returned by fork() and
        // inherits the open descriptors.
        args[2] = script + "exec sleep 1000";
        pid_t child = ::fork();
        if (child == 0) {
            std::vector<char*> argv;
            for (auto& arg : args)
                argv.push_back(arg.data());
            argv.push_back(nullptr);
            ::execv("/bin/sh", argv.data());
            ::_exit(127);
        }
        children_.push_back(child);
        // Ready once it runs sleep with every descriptor open.
        for (int i = 0; i < 3000; ++i) {
            std::error_code ignored;
            // The descriptors are opened in order, so when the last one exists the others do too.
            // The error_code overloads keep a /proc entry that is not there yet from throwing.
            bool open = fs::exists("/proc/" + std::to_string(child) + "/fd/" + std::to_string(fd - 1), ignored);
            auto exe = fs::read_symlink("/proc/" + std::to_string(child) + "/exe", ignored);
            // The shell already has the files open before it turns into sleep, so the program name
            // must be checked as well, or the search could see the wrong process name.
            if (open && exe.filename() == "sleep")
                return child;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Reached after about 30 seconds (3000 rounds of 10 ms). The child is already in
        // children_, so TearDown() still ends it.
        ADD_FAILURE() << "the child did not open its files";
        return child;
    }

    // The child's files as lsof reports them: those open for writing ("w" or "u") below the root.
    std::set<std::string> lsofWriters(pid_t child)
    {
        std::set<std::string> paths;
        // With -F, lsof prints one field per line, marked by its first letter. A file open for
        // writing comes as f3, then aw, then n and the path, so the access mode is known before
        // the name arrives.
        std::string command = "lsof -w -F pfan -p " + std::to_string(child) + " 2>/dev/null";
        FILE* pipe = ::popen(command.c_str(), "r");
        if (!pipe)
            return paths;
        char line[4096];
        bool writing = false;
        // lsof reports resolved paths, so the root must be resolved too. The slash at the end
        // keeps a sibling folder whose name merely starts the same from matching.
        const std::string base = fs::canonical(root_.path()).string() + "/";
        while (std::fgets(line, sizeof line, pipe)) {
            std::string text(line);
            if (!text.empty() && text.back() == '\n')
                text.pop_back();
            // A new descriptor forgets the previous one's mode, so a file without an access line
            // is not taken for a writer.
            if (text[0] == 'f')
                writing = false;
            else if (text[0] == 'a')
                writing = text.find_first_of("wu") != std::string::npos;
            else if (text[0] == 'n' && writing && text.compare(1, base.size(), base) == 0)
                paths.insert(text.substr(1));
        }
        ::pclose(pipe);
        return paths;
    }

    // The real search covers the whole machine, so files of unrelated processes are filtered out
    // before exact comparisons.
    static std::vector<OpenFileInfo> ofProcess(const std::vector<OpenFileInfo>& found, pid_t pid)
    {
        std::vector<OpenFileInfo> mine;
        for (const auto& info : found)
            if (info.processId == static_cast<uint32_t>(pid))
                mine.push_back(info);
        return mine;
    }

    core_testing::TempPlatformRoot root_{"openfiles"};
    core_testing::LogCapture log_;
    std::vector<pid_t> children_;
    // This value is what TearDown() restores if SetUp() stops before saving the real one.
    int savedThreshold_ = LogLevel::DEBUG;
};

TEST_F(OpenFilesTest, WritersBelowTheRequestedPathsAreFoundAsLsofSeesThem)
{
    // Four of the six files should be found: r.txt is open only for reading, and other.log lies on
    // C: but below none of the requested folders.
    pid_t child = holdFiles({"w:drives/E/data/w.log", "r:drives/E/data/r.txt", "w:drives/C/mnt/vol1/m.log",
                             "w:drives/C/logs/l.log", "w:drives/C/data/c.log", "w:drives/C/other.log"});
    OpenFiles openFiles;
    std::vector<OpenFileInfo> found(1);
    found[0].filePath = L"earlier";
    ASSERT_TRUE(openFiles.findOpenFiles({L"C:\\data", L"C:\\logs", L"C:\\mnt\\vol1\\", L"E:\\"}, found));
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found[0].filePath, L"earlier"); // appended after what was there

    std::set<std::wstring> paths;
    std::set<std::string> hostPaths;
    for (const auto& info : ofProcess(found, child)) {
        EXPECT_EQ(info.processName, L"sleep.exe");
        EXPECT_NE(info.grantedAccess & 0x2, 0u);
        paths.insert(info.filePath);
        // Mapped back to the host and resolved, so that a file reached through the mount folder
        // compares equal to the path lsof prints.
        hostPaths.insert(fs::canonical(platform::hostPath(info.filePath)).string());
    }
    // E: is \Device\HarddiskVolume10: its file never passes for one of HarddiskVolume1 (C:).
    EXPECT_EQ(paths, (std::set<std::wstring>{L"E:\\data\\w.log", L"C:\\mnt\\vol1\\m.log", L"C:\\logs\\l.log",
                                             L"C:\\data\\c.log"}));
    std::set<std::string> expected = lsofWriters(child);
    expected.erase(fs::canonical(root_.path() / "drives/C/other.log").string()); // not below a requested path
    EXPECT_EQ(hostPaths, expected);
    // Looks at the entries of all processes, not only the child's.
    for (const auto& info : found)
        EXPECT_EQ(info.filePath.find(L"other.log"), std::wstring::npos);
}

TEST_F(OpenFilesTest, IgnoredProcessesAndUnresolvablePaths)
{
    pid_t child = holdFiles({"w:drives/C/data/c.log"});
    // The empty entry, the space and the different case must not matter: the child is reported as
    // sleep.exe.
    configure("IgnoreProcess=a,, SLEEP.exe\n");
    {
        OpenFiles openFiles;
        std::vector<OpenFileInfo> found;
        ASSERT_TRUE(openFiles.findOpenFiles({L"C:\\"}, found));
        EXPECT_TRUE(ofProcess(found, child).empty());
    }
    configure("");
    // A network share and a drive letter without a volume cannot be resolved. One such path fails
    // the whole call, although C:\data beside it is fine, and the two entries already in the list
    // stay as they were.
    for (const wchar_t* path : {L"\\\\server\\share\\x", L"Q:\\data"}) {
        OpenFiles openFiles;
        std::vector<OpenFileInfo> found(2);
        EXPECT_FALSE(openFiles.findOpenFiles({L"C:\\data", path}, found));
        EXPECT_EQ(found.size(), 2u);
        EXPECT_NE(log_.text().find("OpenFiles: Failed to get device name or mount point for path " +
                                   std::string(path, path + std::wcslen(path))),
                  std::string::npos);
    }
}

class OpenFilesFakeTableTest : public OpenFilesTest {
protected:
    platform::testing::FakeSystemHandles table_;
};

TEST_F(OpenFilesFakeTableTest, WhatTheSearchKeepsAndSkips)
{
    table_.addProcess(100, L"app.exe");
    table_.addProcess(200, L"LSASS.EXE");
    table_.addProcess(300, L""); // started after the snapshot: no name, not excluded
    // 400 has exited: it is in the table but cannot be opened.
    const std::wstring e = L"\\Device\\HarddiskVolume10\\";
    // Of the eleven handles three are kept. The others drop out for read-only access, System
    // Volume Information (except its Dedup folder), type Event, another volume (C: is
    // HarddiskVolume1, whose name begins that of HarddiskVolume10), the excluded LSASS.EXE in any
    // case, or a process that cannot be opened.
    table_.addHandle(100, 4, kWrite, L"File", e + L"data\\db.mdf");
    table_.addHandle(100, 8, kRead, L"File", e + L"data\\read.only");
    table_.addHandle(100, 12, kWrite, L"File", e + L"System Volume Information\\tracking.log");
    table_.addHandle(100, 16, kWrite, L"File", e + L"System Volume Information\\Dedup\\chunk.dat");
    table_.addHandle(100, 20, kWrite, L"Event", L"");
    table_.addHandle(100, 24, kWrite, L"Event", L"");
    table_.addHandle(100, 28, kWrite, L"File", L"\\Device\\HarddiskVolume1\\data\\c.log");
    table_.addHandle(100, 32, kWrite, L"File", L"\\Device\\HarddiskVolume1\\data\\c.log:stream");
    table_.addHandle(200, 4, kWrite, L"File", e + L"data\\secrets");
    table_.addHandle(300, 4, kWrite, L"File", e + L"late.log");
    table_.addHandle(400, 4, kWrite, L"File", e + L"gone.log");

    OpenFiles openFiles;
    std::vector<OpenFileInfo> found;
    ASSERT_TRUE(openFiles.findOpenFiles({L"E:\\"}, found));
    std::vector<std::pair<uint32_t, std::wstring>> seen;
    for (const auto& info : found)
        seen.emplace_back(info.processId, info.processName + L"|" + info.filePath);
    EXPECT_EQ(seen, (std::vector<std::pair<uint32_t, std::wstring>>{
                        {100, L"app.exe|E:\\data\\db.mdf"},
                        {100, L"app.exe|E:\\System Volume Information\\Dedup\\chunk.dat"},
                        {300, L"|E:\\late.log"}}));
    EXPECT_EQ(table_.typeQueries(), 2);     // once per type: File, then Event
    EXPECT_EQ(table_.processesOpened(), 2); // 100 and 300; lsass.exe is never opened, 400 cannot be
    // The duplicated handles must all be closed again once the search returns.
    EXPECT_EQ(table_.openHandles(), 0u);

    // A second search reuses the learnt types and appends.
    ASSERT_TRUE(openFiles.findOpenFiles({L"E:\\data"}, found));
    // Three from the first search plus db.mdf; the other two files lie outside E:\data.
    EXPECT_EQ(found.size(), 4u);
    EXPECT_EQ(found.back().filePath, L"E:\\data\\db.mdf");
    EXPECT_EQ(table_.typeQueries(), 2);

    // No paths: the table is still walked, nothing is found.
    std::vector<OpenFileInfo> none;
    EXPECT_TRUE(openFiles.findOpenFiles({}, none));
    EXPECT_TRUE(none.empty());
}

// Separates failures that end the search from one it survives. Without the handle list, the ntdll
// functions or the volume it returns false, while a failed process snapshot only costs the process
// names.
TEST_F(OpenFilesFakeTableTest, FailuresOfTheKernelCalls)
{
    table_.addProcess(100, L"app.exe");
    table_.addHandle(100, 4, kWrite, L"File", L"\\Device\\HarddiskVolume10\\x.log");

    table_.handlesStatus = 0xC0000022;
    {
        OpenFiles openFiles;
        std::vector<OpenFileInfo> found(1);
        EXPECT_FALSE(openFiles.findOpenFiles({L"E:\\"}, found));
        // The caller's list is left as it was when the search fails.
        EXPECT_EQ(found.size(), 1u);
        EXPECT_NE(log_.text().find("OpenFiles: Getting list of system handles failed: 0xc0000022"), std::string::npos);
    }
    table_.handlesStatus = 0;
    table_.snapshotFails = true;
    {
        OpenFiles openFiles;
        std::vector<OpenFileInfo> found;
        EXPECT_TRUE(openFiles.findOpenFiles({L"E:\\"}, found));
        ASSERT_EQ(found.size(), 1u);
        // The file is still reported, only with an empty process name.
        EXPECT_EQ(found[0].processName, L"");
        EXPECT_NE(log_.text().find("OpenFiles: CreateToolhelp32Snapshot failed: "), std::string::npos);
    }
    table_.snapshotFails = false;
    platform::setFault("GetProcAddress", 127);
    {
        OpenFiles openFiles;
        std::vector<OpenFileInfo> found;
        EXPECT_FALSE(openFiles.findOpenFiles({L"E:\\"}, found));
        EXPECT_NE(log_.text().find("OpenFiles: ntdll.dll is not loaded"), std::string::npos);
    }
    // Removes the GetProcAddress fault, which would otherwise end the search before it opens a
    // volume.
    platform::clearFaults();
    platform::setFault("CreateFile", 5);
    {
        OpenFiles openFiles;
        std::vector<OpenFileInfo> found;
        EXPECT_FALSE(openFiles.findOpenFiles({L"E:\\"}, found));
        EXPECT_NE(log_.text().find("OpenFiles: Failed to open volume E:\\ (\\\\?\\Volume{0e0e0e0e"), std::string::npos);
    }
    EXPECT_EQ(table_.openHandles(), 0u);
}

TEST_F(OpenFilesFakeTableTest, NameQueryThatHangsIsAbandonedAndTheSearchGoesOn)
{
    platform::testing::FakeClock clock;
    table_.addProcess(100, L"app.exe");
    const std::wstring e = L"\\Device\\HarddiskVolume10\\";
    table_.addHandle(100, 4, kWrite, L"File", e + L"pipe-like");
    table_.addHandle(100, 8, kWrite, L"File", e + L"after.log");
    table_.holdName(e + L"pipe-like");

    OpenFiles openFiles;
    std::vector<OpenFileInfo> found;
    // Runs on its own thread, because the call blocks on the held name until the fake clock is
    // moved. Until join() returns, found belongs to that thread.
    std::thread search([&] { EXPECT_TRUE(openFiles.findOpenFiles({L"E:\\"}, found)); });
    // The name query must be known to hang before the clock moves, or the time could pass before
    // the wait has begun.
    table_.waitUntilHeld();
    // Takes the search past its time limit without any real waiting.
    clock.advance(std::chrono::milliseconds(1001));
    search.join();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].filePath, L"E:\\after.log");
    EXPECT_EQ(table_.openHandles(), 1u); // the abandoned worker still holds its duplicate

    // Released, the abandoned worker closes its handle and ends by itself.
    table_.releaseHeldNames();
    // The worker finishes on its own thread and nothing joins it, so the handle count is polled,
    // for about 10 seconds at most.
    for (int i = 0; i < 1000 && table_.openHandles() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(table_.openHandles(), 0u);
    found.clear();
    EXPECT_TRUE(openFiles.findOpenFiles({L"E:\\"}, found));
    // With the name released, pipe-like answers as well, so a new search finds both files: giving
    // up on a handle once does not exclude it later.
    EXPECT_EQ(found.size(), 2u);
}

} // namespace
