/*
 * Checks which files a log collector picks on a Windows host, how it backs up event logs and what
 * its diagnostics file holds. hostPath maps Windows paths into the tree of the test's own root, so
 * a test writes files there, calls the collector and compares the paths or contents that come
 * back. The list tests use a collector whose diagnostic step merely counts its runs and writes a
 * fixed text; the last test bypasses that override and runs the real step against shell scripts.
 * The fixture switches to UTC before a test body runs, because the date windows are built from UTC
 * moments.
 */
#include "hostagents/zurozira/jobs/aux/log_collector.h"

#include "hostagents/platform/event_log.h"
#include "hostagents/platform/path_mapping.h"
#include "hostagents/platform/platform_root.h"
#include "hostagents/platform/system_folders.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr const char* kInstallDir = "C:\\Program Files\\Talvoro";
constexpr const char* kLogCollectorLogDir = "C:\\Program Files\\Talvoro\\log";
constexpr const char* kTmpDataDir = "C:\\Program Files\\Talvoro\\tmpdata";

// Milliseconds since 1970 of a UTC moment (the tests run in UTC, so local time is the same).
uint64_t utcMs(int year, int month, int day, int hour = 0, int minute = 0, int second = 0)
{
    // The tm fields count years from 1900 and months from 0, so January 2024 becomes 124 and 0.
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // timegm reads the fields as UTC whatever TZ says. The added 999 puts the moment in the last
    // millisecond of its second: utcMs(2024, 1, 2) is 1704153600999.
    return static_cast<uint64_t>(timegm(&tm)) * 1000 + 999;
}

// Creates the missing folders and truncates a file already there; the tests that plant stale
// copies and the repeated fixture rely on both.
void writeFile(const std::string& windowsPath, const std::string& content)
{
    const std::string host = platform::hostPath(windowsPath);
    fs::create_directories(fs::path(host).parent_path());
    std::ofstream(host, std::ios::binary) << content;
}

// Takes a host path, unlike writeFile, so callers map a Windows path first. A file that cannot be
// opened reads as an empty string, the same as an empty file.
std::string readFile(const std::string& hostPath)
{
    std::ifstream in(hostPath, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string inLog(const std::string& name) { return std::string(kLogCollectorLogDir) + "\\" + name; }

// The collector with its diagnostics standing in: diag.log is written as the real run writes it, without tools.
class QuietCollector : public LogCollector {
public:
    QuietCollector() : LogCollector(Folders{kLogCollectorLogDir, kInstallDir, kTmpDataDir}) {}
    void runDiagnosticCommands(const std::string& outputPath) override
    {
        // The count tells listAgentLogs, which has to run the diagnostics once, from
        // listAllAgentLogs, which must not run them.
        ++diagnosticRuns;
        // This text differs from that of a planted diag.log, so an unwanted run would also show in
        // the file.
        writeFile(outputPath, "fresh");
    }
    int diagnosticRuns = 0;
};

// gtest builds a new fixture object per test, so the root and the saved time zone belong to a
// single test.
class LogCollectorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The text is copied at once, since the pointer from getenv may become invalid when setenv
        // changes the variable.
        const char* tz = std::getenv("TZ");
        savedTz_ = tz ? tz : "";
        // An unset TZ and an empty one are different settings, which the saved text alone cannot
        // tell apart.
        hadTz_ = tz != nullptr;
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    void TearDown() override
    {
        // TZ belongs to the whole process, so it is put back for the tests that follow. The tzset
        // after either branch makes the C library take up the restored zone.
        if (hadTz_)
            ::setenv("TZ", savedTz_.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

    // The log folder of a host that has run for a while.
    void writeFixture()
    {
        // The names carry the edge cases: ebrservice.log.3 is absent while ebrservice.log.4
        // exists, one rotated log is compressed, and unrelated.txt fits no family. A file's
        // content is its own name, so none of these logs is empty.
        for (const char* name :
             {"ZurOzira.log", "ZurOzira-20240101000000.log", "ZurOzira-20240105000000.log.gz",
              "ZurOzira-20240110120000.log", "rman.log", "rman.log.1", "rman.log.2", "cbt.log", "cbt.log.1",
              "cbt.log.2", "vssrestore.log", "upgrade.log", "source.json", "ebrservice.log", "ebrservice.log.1",
              "ebrservice.log.2", "ebrservice.log.4", "Setup Log 2024-01-05 #001.txt",
              "Setup Log 2024-01-12 #001.txt", "VMMGetVirtualMachine.log", "unrelated.txt"})
            writeFile(inLog(name), name);
        writeFile(std::string(kInstallDir) + "\\custom_apps\\app.xml", "<app/>");
        // This file, like other.xml below, shares a folder with a listed file and must itself stay
        // out of the lists.
        writeFile(std::string(kInstallDir) + "\\custom_apps\\notes.txt", "x");
        writeFile(std::string(kTmpDataDir) + "\\DAGInfo.xml", "<dag/>");
        writeFile(std::string(kTmpDataDir) + "\\other.xml", "<other/>");
    }

    // The names listed, sorted (the order of a folder scan is the file system's).
    static std::vector<std::string> names(const std::vector<std::string>& paths)
    {
        // A path without a backslash stays whole, because rfind then gives npos and npos + 1 wraps
        // to 0.
        std::vector<std::string> out;
        for (const std::string& path : paths)
            out.push_back(path.substr(path.rfind('\\') + 1));
        std::sort(out.begin(), out.end());
        return out;
    }

    core_testing::TempPlatformRoot root_{"log-collector"};
    std::string savedTz_;
    bool hadTz_ = false;
};

// Without a start date the count decides which ZurOzira logs are taken. With one, the time stamps
// in the names decide instead: from 2 to 20 January a count of 1 still brings two rotated logs.
TEST_F(LogCollectorTest, AgentSideListFollowsCountAndDateWindow)
{
    // What every case lists besides the logs chosen by count or date.
    const std::vector<std::string> fixed = {"app.xml", "vssrestore.log", "upgrade.log", "source.json", "diag.log",
                                            "VMMGetVirtualMachine.log", "DAGInfo.xml", "rman.log", "cbt.log"};
    // The current ZurOzira log uses one place of the count, so 3 leaves two for 20240110120000 and
    // 20240105000000. The rman and cbt families list their unnumbered log regardless and spend the
    // count on numbered ones, so 1 brings rman.log.2. For ebrservice the unnumbered log takes the
    // first place, so 1 brings nothing more.
    struct Case {
        const char* what;
        int32_t maxAgentLogs;
        // A 0 here or in end stands for no date. For 2 January to 5 January 08:00, the log stamped
        // 20240105000000 is inside and 20240110120000 is outside; as the newest rotated log is
        // outside, the current log is left out as well.
        uint64_t start;
        uint64_t end;
        std::vector<const char*> removed; // files taken out of the fixture first
        std::vector<const char*> added;
        std::vector<std::string> chosen; // besides the fixed files
    } cases[] = {
        {"default request: the current log fills the count of 1",
         1, 0, 0, {}, {},
         {"ZurOzira.log", "rman.log.2", "cbt.log.2", "ebrservice.log", "Setup Log 2024-01-05 #001.txt",
          "Setup Log 2024-01-12 #001.txt"}},
        {"a count of 3: the current log and the two newest rotated logs of each family",
         3, 0, 0, {}, {},
         {"ZurOzira.log", "ZurOzira-20240110120000.log", "ZurOzira-20240105000000.log.gz", "rman.log.2",
          "rman.log.1", "cbt.log.2", "cbt.log.1", "ebrservice.log", "ebrservice.log.1", "ebrservice.log.2",
          "Setup Log 2024-01-05 #001.txt", "Setup Log 2024-01-12 #001.txt"}},
        {"maxagentlogs 0: no rotated log and no ebrservice.log",
         0, 0, 0, {}, {},
         {"ZurOzira.log", "Setup Log 2024-01-05 #001.txt", "Setup Log 2024-01-12 #001.txt"}},
        {"a negative count: every rotated log, ebrservice copies up to the first one missing",
         -1, 0, 0, {}, {},
         {"ZurOzira.log", "ZurOzira-20240110120000.log", "ZurOzira-20240105000000.log.gz",
          "ZurOzira-20240101000000.log", "rman.log.2", "rman.log.1", "cbt.log.2", "cbt.log.1", "ebrservice.log",
          "ebrservice.log.1", "ebrservice.log.2", "Setup Log 2024-01-05 #001.txt", "Setup Log 2024-01-12 #001.txt"}},
        {"a start date after every rotated log's name: the current log only",
         1, utcMs(2024, 2, 1), 0, {}, {},
         {"ZurOzira.log", "rman.log.2", "cbt.log.2", "ebrservice.log"}},
        {"a start and end window before the newest rotated log; a setup log of the end day is inside",
         1, utcMs(2024, 1, 2), utcMs(2024, 1, 5, 8, 0, 0), {}, {},
         {"ZurOzira-20240105000000.log.gz", "rman.log.2", "cbt.log.2", "ebrservice.log",
          "Setup Log 2024-01-05 #001.txt"}},
        {"a window that holds the newest rotated log brings the current log",
         1, utcMs(2024, 1, 2), utcMs(2024, 1, 20), {}, {},
         {"ZurOzira.log", "ZurOzira-20240105000000.log.gz", "ZurOzira-20240110120000.log", "rman.log.2",
          "cbt.log.2", "ebrservice.log", "Setup Log 2024-01-05 #001.txt", "Setup Log 2024-01-12 #001.txt"}},
        {"a custom-application log as the last candidate with both dates keeps the current log off",
         1, utcMs(2024, 1, 2), utcMs(2024, 1, 20), {}, {"customapp-sap.log"},
         {"ZurOzira-20240105000000.log.gz", "ZurOzira-20240110120000.log", "rman.log.2", "cbt.log.2",
          "ebrservice.log", "Setup Log 2024-01-05 #001.txt", "Setup Log 2024-01-12 #001.txt"}},
        {"with a start date alone a custom-application log is always taken",
         1, utcMs(2024, 1, 2), 0, {}, {"customapp-sap.log"},
         {"ZurOzira.log", "ZurOzira-20240105000000.log.gz", "ZurOzira-20240110120000.log", "customapp-sap.log",
          "rman.log.2", "cbt.log.2", "ebrservice.log", "Setup Log 2024-01-05 #001.txt",
          "Setup Log 2024-01-12 #001.txt"}},
        {"a start date without rotated logs: the current log",
         1, utcMs(2024, 1, 2), utcMs(2024, 1, 3),
         {"ZurOzira-20240101000000.log", "ZurOzira-20240105000000.log.gz", "ZurOzira-20240110120000.log"}, {},
         {"ZurOzira.log", "rman.log.2", "cbt.log.2", "ebrservice.log"}},
        {"an end date alone changes nothing: count rule, every setup log",
         1, 0, utcMs(2024, 1, 2), {}, {},
         {"ZurOzira.log", "rman.log.2", "cbt.log.2", "ebrservice.log", "Setup Log 2024-01-05 #001.txt",
          "Setup Log 2024-01-12 #001.txt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The log, custom_apps and tmpdata folders lie under the install folder, so this one
        // removal clears everything the previous case left, its diag.log included.
        fs::remove_all(platform::hostPath(std::string(kInstallDir)));
        writeFixture();
        for (const char* name : c.removed)
            fs::remove(platform::hostPath(inLog(name)));
        for (const char* name : c.added)
            writeFile(inLog(name), name);

        // A new collector for the case starts its run count at 0, so the check for 1 below speaks
        // for this case alone.
        QuietCollector collector;
        // The call has to replace the list, not append to it: a surviving entry would pass through
        // names unchanged and break the comparison.
        std::vector<std::string> out = {"left over"};
        collector.listAgentLogs(out, c.maxAgentLogs, c.start, c.end);

        std::vector<std::string> expected = c.chosen;
        expected.insert(expected.end(), fixed.begin(), fixed.end());
        // Both sides are sorted but keep duplicates, so a file listed twice fails the case.
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(expected, names(out));
        EXPECT_EQ(1, collector.diagnosticRuns);
        // Searching backwards from position 0 can match at the start alone, so this is a prefix
        // test: the collector has to return Windows paths, not mapped host paths.
        for (const std::string& path : out)
            EXPECT_EQ(0u, path.rfind("C:\\", 0)) << path;
    }
}

// The count is shared by both folders. With 1 there is a single place for a numbered rman log, and
// rman.log.9 of the second folder takes it, while that folder's unnumbered log is listed besides.
TEST_F(LogCollectorTest, RmanLogsOfTheSystemDriveFolderJoinTheFamily)
{
    writeFixture();
    writeFile("C:\\tal_tmp\\log\\rman.log", "other rman");
    writeFile("C:\\tal_tmp\\log\\rman.log.9", "newest by path");
    QuietCollector collector;
    std::vector<std::string> out;
    collector.listAgentLogs(out, 1, 0, 0);
    EXPECT_NE(std::find(out.begin(), out.end(), "C:\\tal_tmp\\log\\rman.log"), out.end());
    // Sorted by whole path, "C:\Program Files" sorts before "C:\tal_tmp": the newest is the system drive's.
    EXPECT_NE(std::find(out.begin(), out.end(), "C:\\tal_tmp\\log\\rman.log.9"), out.end());
    // A count kept per folder would bring this log in as well.
    EXPECT_EQ(std::find(out.begin(), out.end(), inLog("rman.log.2")), out.end());
}

// The full list takes the logs as they are on disk: diag.log is not rewritten, and
// ebrservice.log.4 is listed in spite of the gap at 3. source.json and the XML files from the
// other folders stay out.
TEST_F(LogCollectorTest, AllAgentLogsSendsAnOldDiagLogAsItIs)
{
    writeFixture();
    writeFile(inLog("diag.log"), "from an earlier transfer");
    QuietCollector collector;
    std::vector<std::string> out;
    collector.listAllAgentLogs(out);
    EXPECT_EQ(0, collector.diagnosticRuns);
    EXPECT_EQ("from an earlier transfer", readFile(platform::hostPath(inLog("diag.log"))));
    // These names must be written in byte order, since only the other side is sorted: capitals
    // come before small letters, and '-' before '.', which puts the dated ZurOzira logs ahead of
    // ZurOzira.log.
    const std::vector<std::string> expected = {
        "Setup Log 2024-01-05 #001.txt", "Setup Log 2024-01-12 #001.txt", "VMMGetVirtualMachine.log",
        "ZurOzira-20240101000000.log", "ZurOzira-20240105000000.log.gz", "ZurOzira-20240110120000.log",
        "ZurOzira.log", "cbt.log", "cbt.log.1", "cbt.log.2", "diag.log", "ebrservice.log", "ebrservice.log.1",
        "ebrservice.log.2", "ebrservice.log.4", "rman.log", "rman.log.1", "rman.log.2", "upgrade.log",
        "vssrestore.log"};
    EXPECT_EQ(expected, names(out));
}

// The search has two stages: the error reporting folders count only when the log folder yields no
// usable dump. Both stages run here on the same files, with one dump removed in between.
TEST_F(LogCollectorTest, DumpsInTheLogFolderHideTheErrorReportingFolders)
{
    writeFile(inLog("ZurOzira.exe.1234.dmp"), "dump");
    // A dump of zero bytes is not listed. It is still there at the second call, so it also shows
    // that an empty dump does not hold back the second stage.
    writeFile(inLog("empty.dmp"), "");
    writeFile(inLog("notes.txt"), "x");
    writeFile("C:\\Windows\\PCHEALTH\\ErrorRep\\UserDumps\\ZurOzira.exe.77.hdmp", "user dump");
    writeFile("C:\\Windows\\PCHEALTH\\ErrorRep\\UserDumps\\other.exe.77.dmp", "not ours");
    // A report here is told apart by the name of its folder, since both files are called
    // report.mdmp; in UserDumps the file name itself decides.
    writeFile("C:\\ProgramData\\Microsoft\\Windows\\WER\\ReportQueue\\AppCrash_ZurOzira.exe_1\\report.mdmp", "wer");
    writeFile("C:\\ProgramData\\Microsoft\\Windows\\WER\\ReportQueue\\AppCrash_other.exe_1\\report.mdmp", "other");

    QuietCollector collector;
    std::vector<std::string> out;
    collector.getCoreFiles(out);
    EXPECT_EQ(std::vector<std::string>{inLog("ZurOzira.exe.1234.dmp")}, out);

    fs::remove(platform::hostPath(inLog("ZurOzira.exe.1234.dmp")));
    // Emptied so that the second comparison sees the results of the second search alone.
    out.clear();
    collector.getCoreFiles(out);
    // The order between the two reporting folders is left open, so the result is sorted before it
    // is compared.
    std::sort(out.begin(), out.end());
    const std::vector<std::string> expected = {
        "C:\\ProgramData\\Microsoft\\Windows\\WER\\ReportQueue\\AppCrash_ZurOzira.exe_1\\report.mdmp",
        "C:\\Windows\\PCHEALTH\\ErrorRep\\UserDumps\\ZurOzira.exe.77.hdmp"};
    EXPECT_EQ(expected, out);
}

TEST_F(LogCollectorTest, EventLogBackupIsACopyInTheAgentsOwnTempFolder)
{
    fs::create_directories(platform::platformPath("eventlog"));
    // The explicit length of 5 keeps the leading NUL byte; built from the bare literal, the string
    // would end there and be empty.
    std::ofstream(platform::platformPath("eventlog/Application.evt"), std::ios::binary) << std::string("\0evt\1", 5);

    QuietCollector collector;
    // A copy left by an earlier transfer is replaced.
    writeFile("C:\\Windows\\Temp\\TalvoroEventLog-Application.evt", "stale");
    const std::string path = collector.backupEventLog("Application");
    EXPECT_EQ("C:\\Windows\\Temp\\TalvoroEventLog-Application.evt", path);
    EXPECT_EQ(std::string("\0evt\1", 5), readFile(platform::hostPath(path)));
    struct stat st {};
    // A failed stat would leave nothing worth checking in st, so the test stops here instead of
    // going on.
    ASSERT_EQ(0, ::stat(platform::hostPath(std::string("C:\\Windows\\Temp")).c_str(), &st));
    // The mask 07777 covers setuid, setgid and sticky besides the access bits, so the mode has to
    // be exactly 0700: access for the owner alone.
    EXPECT_EQ(0700u, st.st_mode & 07777);
    ASSERT_EQ(0, ::stat(platform::hostPath(path).c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);

    // No such log, and a backup that may not write over a file: no path.
    EXPECT_EQ("", collector.backupEventLog("System"));
    // A name with a path in it is refused even though a log called Application exists.
    EXPECT_EQ("", collector.backupEventLog("..\\Application"));
    platform::EventLogHandle log = platform::openEventLogW(L"", L"Application");
    ASSERT_NE(nullptr, log);
    // The handle is open and the target is still there from the backup above, so the refusal is
    // due to the existing file.
    EXPECT_FALSE(platform::backupEventLogW(log, L"C:\\Windows\\Temp\\TalvoroEventLog-Application.evt"));
    EXPECT_TRUE(platform::closeEventLog(log));
}

TEST_F(LogCollectorTest, EventLogBackupRefusesALinkPlantedInItsPlace)
{
    fs::create_directories(platform::platformPath("eventlog"));
    std::ofstream(platform::platformPath("eventlog/System.evt")) << "events";
    // The link is made in the host's file system, so its target has to be a host path, not a
    // Windows one.
    const std::string victim = platform::hostPath(std::string("C:\\victim.txt"));
    writeFile("C:\\victim.txt", "keep me");
    std::wstring temp;
    ASSERT_TRUE(platform::getTempPathW(temp));
    platform::EventLogHandle log = platform::openEventLogW(L"", L"System");
    ASSERT_NE(nullptr, log);
    // create_symlink throws if the folder is missing, so C:\Windows\Temp has to exist by now; the
    // test does not create it itself.
    fs::create_symlink(victim, platform::hostPath(std::string("C:\\Windows\\Temp\\planted.evt")));
    EXPECT_FALSE(platform::backupEventLogW(log, L"C:\\Windows\\Temp\\planted.evt"));
    platform::closeEventLog(log);
    // Checked apart from the return value: a write through the link would change this file even if
    // the call then reported failure.
    EXPECT_EQ("keep me", readFile(victim));
}

// Fake tools first on the tool path: the root's tools/ folder.
class DiagnosticCommandsTest : public LogCollectorTest {
protected:
    // Writes the body behind a shell header, so a test describes a tool by its output and exit
    // code alone.
    void tool(const std::string& name, const std::string& script)
    {
        const std::string path = platform::platformPath("tools/" + name);
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path) << "#!/bin/sh\n" << script;
        // Without the execute bit the script could not be started as a program.
        fs::permissions(path, fs::perms::owner_all);
    }
};

// The tools differ in how they end: one fails, one hangs for one of its queries, one is missing.
// The expected text at the end shows which of them get a section.
TEST_F(DiagnosticCommandsTest, DiagLogHoldsOneSectionPerToolThatExited)
{
    const std::string scriptCopy = platform::platformPath("script-seen");
    // Exit code 3 shows that a tool that fails still gets its section. $2 is the whole text after
    // /C, passed as one argument, and the CRLF line ends have to arrive in the file as plain
    // newlines.
    tool("CMD.EXE", "printf 'cmd %s\\r\\nline two\\r\\n' \"$2\"; exit 3\n");
    // "fltmc.exe" is found as "fltmc"; its output is UTF-16LE.
    tool("fltmc", "if [ -n \"$1\" ]; then printf 'I\\000n\\000s\\000t\\000\\r\\000\\n\\000'; else printf 'F\\000\\351\\000\\n\\000'; fi\n");
    // "list writers" sleeps for 30 seconds, past the limit set below, and so has no section in the
    // expected text; the other two queries answer at once.
    tool("vssadmin", "if [ \"$2\" = writers ]; then sleep 30; fi; echo \"vss $2\"\n");
    // The stand-in reads the script by its Windows path, as the tool would.
    tool("diskshadow", "printf '%s\\n' \"$2\" > '" + scriptCopy + "'\n" +
                           "cat \"$(printf '%s' \"$2\" | sed -e 's|^C:|" + platform::platformRoot() +
                           "/drives/C|' -e 's|\\\\|/|g')\"\n");
    // driverquery is missing altogether.

    QuietCollector collector;
    // Has to be set before the run, which would otherwise wait longer for the sleeping tool.
    collector.setDiagnosticTimeLimit(1);
    const std::string diag = inLog("diag.log");
    writeFile(diag, "old content");
    // The qualified name bypasses the virtual override, so the real commands run instead of the
    // fixed text being written.
    collector.LogCollector::runDiagnosticCommands(diag);

    // The diskshadow script saved the path it was given. An empty text means that it did not run,
    // and the checks below would have nothing to go on.
    const std::string scriptPath = readFile(scriptCopy);
    ASSERT_FALSE(scriptPath.empty());
    // Cuts off the newline that the script's printf put after the path.
    const std::string script = scriptPath.substr(0, scriptPath.size() - 1);
    EXPECT_EQ(0u, script.rfind("C:\\Windows\\Temp\\", 0)) << script;
    // The script file has to exist while diskshadow runs, because the fake prints its contents,
    // and has to be gone once the run is over.
    EXPECT_FALSE(fs::exists(platform::hostPath(script))) << "the script file stays behind";

    const std::string rule(76, '=');
    // The output keeps its own final newline, so "Inst\n" ends up with three newlines and two
    // blank lines separate it from the next section.
    auto section = [&](const std::string& command, const std::string& output) {
        return "Output from " + command + "\n" + rule + "\n" + output + "\n\n";
    };
    std::string expected;
    for (const char* query : {"QFE get HotFixID,InstalledOn,InstalledBy", "DISKDRIVE", "VOLUME", "SERVICE"}) {
        const std::string words = std::string("echo Nothing | wmic.exe ") + query;
        expected += section("CMD.EXE /C " + words, "cmd " + words + "\nline two\n");
    }
    // The tool wrote the bytes 46 00 E9 00 0A 00; read as UTF-16LE they are F, U+00E9 and a
    // newline, and U+00E9 becomes C3 A9 in UTF-8.
    expected += section("fltmc.exe", "F\xc3\xa9\n");
    expected += section("fltmc.exe instances", "Inst\n");
    expected += section("vssadmin.exe list providers", "vss providers\n");
    expected += section("vssadmin.exe list shadowstorage", "vss shadowstorage\n");
    // This is the text of the script file itself, printed back by the fake.
    expected += section("diskshadow.exe /s " + script, "list writers metadata\n");
    // Comparing the whole file also proves that the old content is gone, that the sections come in
    // this order, and that neither driverquery nor "list writers" left one.
    EXPECT_EQ(expected, readFile(platform::hostPath(diag)));
}

} // namespace
