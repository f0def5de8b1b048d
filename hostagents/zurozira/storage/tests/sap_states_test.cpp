// The SAP operations of the storage-management job, run whole on a socket session as the appliance sees them: the
// configuration through a recording powershell first on the tool path, the restore through scripts of the test's
// at the installation's script paths. Both fakes write a marker line, their arguments one a line, the
// JovPassword of their environment and each line of their standard input ("stdin:<line>") to one file, and the
// command lines of every process of the host while they run (what ps shows) to another, and exit with the code the
// case gives.
#include "hostagents/zurozira/storage/sap_states.h"

#include "hostagents/zurozira/common/running_children.h"
#include "hostagents/zurozira/common/testing/fake_tool_runs.h"
#include "hostagents/zurozira/common/testing/gated_clock.h"
#include "hostagents/zurozira/storage/tests/storage_job_test_host.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace storage_job_testing;
using Runs = std::vector<std::vector<std::string>>;

constexpr const char* kInstall = backup_testing::TestInstallation::kInstallDir;
// Differs from the folder the fixture had, so that the configuration test can see it being created
// when it is missing.
constexpr const char* kSapLogDir = "C:\\Program Files\\Talvoro\\log";
// Script paths are kept in Windows form, as they appear in the log and on the powershell command
// line. Files are put there through platform::hostPath, which maps them under the job's root.
const std::string kConfigScript = std::string(kInstall) + "\\tal_scripts\\sap\\configurePrerequisites.ps1";
const std::string kCleanupScript = std::string(kInstall) + "\\tal_scripts\\sap\\cleanup-jov.ps1";
const std::string kHanaScript = std::string(kInstall) + "\\tal_scripts\\saphana\\automation\\Restore\\restore.sh";

std::string sapRequest(const std::string& opcode, const std::string& attributes, const std::string& arguments)
{
    return "<storagemgmt opcode=\"" + opcode + "\" " + attributes + ">" + arguments + "</storagemgmt>";
}

// An empty scriptError means that the attribute is absent altogether, as for a script that could
// not start or was ended by the time limit. Otherwise it stands between opcode and value, where
// the whole-string comparison expects it.
std::string sapReply(const std::string& opcode, const std::string& value, const std::string& scriptError = "")
{
    if (scriptError.empty())
        return reply(opcode, value);
    return document("<storagemgmt opcode=\"" + opcode + "\" scripterror=\"" + scriptError + "\" value=\"" + value +
                    "\"/>");
}

// The powershell arguments of a configuration script, with what the fake records of its environment and input.
std::vector<std::string> powershellRun(const std::string& script, std::vector<std::string> parameters,
                                       const std::vector<std::string>& input = {})
{
    // The order follows what writeFake records: arguments, then the environment, then the input
    // lines. The marker is left out.
    std::vector<std::string> run = {"-ExecutionPolicy", "Bypass", "-File", script};
    run.insert(run.end(), parameters.begin(), parameters.end());
    // The configuration is expected to leave JovPassword out of the environment in every case;
    // where it is given, it arrives as an input line instead.
    run.push_back("JovPassword=unset");
    for (const std::string& line : input)
        run.push_back("stdin:" + line);
    return run;
}

// Whether the appliance's end of the link has something to read.
bool hasUnread(int fd)
{
    // A timeout of 0 makes poll answer at once, and nothing is read, so the reply stays in the
    // socket for the test to collect.
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN) != 0;
}

// Real time for short waits; a wait of a second or more passes at once and is recorded, with whether the reply
// had been sent when it began.
class LongWaitClock : public platform::Clock {
public:
    // Constructing the clock installs it for the whole process and destroying it takes it out
    // again, so one object at a time should be in use.
    LongWaitClock() { platform::setClock(this); }
    ~LongWaitClock() override { platform::setClock(nullptr); }
    std::chrono::system_clock::time_point now() override
    {
        // The skipped time is added to both the wall clock and the steady clock, so a deadline
        // computed from either one sees a skipped wait as having passed.
        return std::chrono::system_clock::now() + std::chrono::milliseconds(skippedMs_.load());
    }
    std::chrono::steady_clock::time_point steadyNow() override
    {
        return std::chrono::steady_clock::now() + std::chrono::milliseconds(skippedMs_.load());
    }
    void sleepFor(std::chrono::milliseconds duration) override
    {
        // Short waits, such as those between polls of a running script, have to be real because
        // the script runs in real time; 999 ms is slept, 1000 ms is skipped.
        if (duration < std::chrono::seconds(1)) {
            std::this_thread::sleep_for(duration);
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Asked when the wait begins, before the time jumps, so the flag tells whether the
            // reply was out by then. With no question set the flag is false.
            waits_.push_back({duration.count(), replied && replied()});
        }
        // A wait of 60000 ms moves both clocks a minute ahead and returns at once.
        skippedMs_ += duration.count();
    }
    // Returns a copy taken under the lock, so the caller can compare it while the session thread
    // may still add waits.
    std::vector<std::pair<int64_t, bool>> waits()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return waits_;
    }
    void clearWaits()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        waits_.clear();
    }

    // Asked on the session thread, which alone sets it.
    std::function<bool()> replied;

private:
    // Atomic because both clocks are read without taking the mutex, which guards the list of waits
    // only.
    std::atomic<int64_t> skippedMs_{0};
    std::mutex mutex_;
    std::vector<std::pair<int64_t, bool>> waits_;
};

class SapStatesTest : public StorageJobTest {
protected:
    void SetUp() override
    {
        // The log folder and PATH belong to the whole process, so both are saved here and put back
        // in TearDown, or later tests would run with this fixture's values.
        savedLogDir_ = InstallationPaths::instance()->logDir;
        InstallationPaths::instance()->logDir = kSapLogDir;
        const char* path = std::getenv("PATH");
        savedPath_ = path != nullptr ? path : "";
    }
    void TearDown() override
    {
        ::setenv("PATH", savedPath_.c_str(), 1);
        InstallationPaths::instance()->logDir = savedLogDir_;
        StorageJobTest::TearDown();
    }

    // A new job on a fresh platform root whose tool path starts with a folder of the test's.
    void makeSapJob()
    {
        // The job has to come first: tools() is mapped through the root this call makes, and a
        // path taken earlier would lie under the root of the job before.
        makeJob({});
        // PATH is rebuilt for each job from the saved value, so the folders of earlier jobs do not
        // pile up in it. The saved part stays at the end because the fakes themselves need tools
        // such as tr and sleep.
        fs::create_directories(tools());
        ::setenv("PATH", (tools().string() + ":" + savedPath_).c_str(), 1);
    }

    fs::path tools() const { return platform::hostPath(std::string("C:\\zur-test-tools")); }
    // Shared by all fakes of one job, so the absence of this file proves that neither powershell
    // nor a restore script ran.
    fs::path record() const { return tools() / "runs"; }
    fs::path processList() const { return tools() / "processes"; }
    std::string processListText() const
    {
        std::ifstream in(processList());
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // A fake at `file` that records its run under `marker`, runs `body` and exits with `exitCode`.
    void writeFake(const fs::path& file, const std::string& marker, int exitCode, const std::string& body = "")
    {
        // The folders of a script path may not exist yet under a fresh root.
        fs::create_directories(file.parent_path());
        // Each argument is printed on its own line, so "2 3" stays visible as one. The
        // ${JovPassword-unset} form says unset for a missing variable only, not for an empty one.
        // Input is read to its end, so the launcher has to close it or the fake waits on. The body
        // runs after all this, so a body that does not return still leaves a complete record.
        std::ofstream(file) << "#!/bin/sh\n"
                            << "{ echo '" << marker << "'; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; "
                            << "printf 'JovPassword=%s\\n' \"${JovPassword-unset}\"; "
                            << "while IFS= read -r l; do printf 'stdin:%s\\n' \"$l\"; done; } >> '"
                            << record().string() << "'\n"
                            << "for f in /proc/[0-9]*/cmdline; do tr '\\000' ' ' < \"$f\"; echo; done 2>/dev/null >> '"
                            << processList().string() << "'\n"
                            << body << "\nexit " << exitCode << "\n";
        // Set after the file is written and closed, since a new file is not executable. A test
        // that wants a script that cannot start removes the right again afterwards.
        fs::permissions(file, fs::perms::owner_all);
    }
    void writePowershell(int exitCode, const std::string& body = "")
    {
        // Named as the job launches it and placed in the first folder of PATH, so it is found
        // ahead of any other.
        writeFake(tools() / "powershell.exe", "[powershell]", exitCode, body);
    }
    void writeRestoreScript(const std::string& windowsPath, const std::string& marker, int exitCode,
                            const std::string& body = "")
    {
        writeFake(platform::hostPath(windowsPath), marker, exitCode, body);
    }

    // The marker separates the runs of different fakes in the shared record; each run is the list
    // of lines that followed its marker.
    Runs runs(const std::string& marker) const { return common_testing::recordedToolRuns(record(), marker); }

    // In place of the fixture's fast clock: the restore's minute after its reply passes at once.
    LongWaitClock longWaits_;
    std::string savedLogDir_;
    std::string savedPath_;
};

TEST_F(SapStatesTest, TheConfigurationRunsPowershellWithTheScriptAndEachParameterAsTwoArguments)
{
    struct Row {
        const char* name;
        std::string request;
        int exitCode;
        std::vector<std::string> run;
        std::string reply;
    };
    // A parameter with a value arrives as one argument, B="2 3" as -B:2 3, so a value such as
    // -Injected cannot pass for a switch. An empty value takes two arguments, -E and an empty one.
    // Of several attributes the first by name counts, capitals before small letters: Zulu and
    // Alpha give Alpha, b and C give C.
    const Row rows[] = {
        {"sqlserver with two parameters",
         sapRequest("sap-config", "apptype=\"sqlserver\"", "<arguments A=\"1\"/><arguments B=\"2 3\"/>"), 0,
         powershellRun(kConfigScript, {"-A:1", "-B:2 3"}), sapReply("sap-config", "OK")},
        {"filesystem reads the password on its input",
         sapRequest("sap-config", "apptype=\"filesystem\"", "<arguments JovPassword=\"s\"/>"), 0,
         powershellRun(kConfigScript, {}, {"JovPassword=s"}), sapReply("sap-config", "OK")},
        {"the clean-up whatever the kind",
         sapRequest("sap-config", "apptype=\"oracle\" optiontype=\"cleanup\"", "<arguments A=\"1\"/>"), 0,
         powershellRun(kCleanupScript, {"-A:1"}), sapReply("sap-config", "OK")},
        {"the clean-up also for a kind with a script",
         sapRequest("sap-config", "apptype=\"sqlserver\" optiontype=\"cleanup\"", ""), 0,
         powershellRun(kCleanupScript, {}), sapReply("sap-config", "OK")},
        {"the first attribute by name; an element without any skipped; an empty value kept",
         sapRequest("sap-config", "apptype=\"sqlserver\"",
                    "<arguments Zulu=\"z\" Alpha=\"a\"/><arguments/><arguments E=\"\"/><arguments b=\"x\" C=\"\"/>"),
         0, powershellRun(kConfigScript, {"-Alpha:a", "-E", "", "-C", ""}), sapReply("sap-config", "OK")},
        {"values that look like more parameters, switches or commands stay one value",
         sapRequest("sap-config", "apptype=\"sqlserver\"",
                    "<arguments A=\"1 -B 2\"/><arguments C=\"x; Remove-Item C:\\ &amp; &quot;y&quot;\"/>"
                    "<arguments D=\"-Injected\"/><arguments E=\"-\"/>"),
         0, powershellRun(kConfigScript, {"-A:1 -B 2", "-C:x; Remove-Item C:\\ & \"y\"", "-D:-Injected", "-E:-"}),
         sapReply("sap-config", "OK")},
        {"an exit code other than 0", sapRequest("sap-config", "apptype=\"sqlserver\"", ""), 3,
         powershellRun(kConfigScript, {}), sapReply("sap-config", "failed", "3")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh root for each row gives a fresh record, so exactly one run is expected in it.
        makeSapJob();
        writePowershell(row.exitCode);
        EXPECT_EQ(Lines{row.reply}, runMade(row.request));
        EXPECT_EQ(Runs{row.run}, runs("[powershell]"));
        // The quit value follows from the expected reply: 0 where it contains "OK" with its
        // quotes, 1 for the script that exits with 3 and is answered with scripterror 3.
        EXPECT_EQ(std::vector<int>{row.reply.find("\"OK\"") != std::string::npos ? 0 : 1}, controller_->quits);
        // The launched process must have been collected and struck from the list of running
        // children by the time the reply is out.
        EXPECT_EQ(0u, runningChildCount());
    }
    // The log folder is made when it is missing.
    EXPECT_TRUE(fs::is_directory(platform::hostPath(std::string(kSapLogDir))));
}

TEST_F(SapStatesTest, AConfigurationThatNamesNoScriptFailsBeforeAnythingRuns)
{
    // Four cases, the last one a single string split over two lines: a kind without a script, no
    // kind at all, and a kind and a clean-up option in the wrong case. Both names are therefore
    // matched exactly.
    for (const char* attributes : {"apptype=\"oracle\"", "", "apptype=\"SQLServer\"", "apptype=\"oracle\" "
                                                                                       "optiontype=\"Cleanup\""}) {
        SCOPED_TRACE(attributes);
        makeSapJob();
        // A working powershell is in place, so the missing record below shows that it was not
        // launched rather than not found.
        writePowershell(0);
        EXPECT_EQ(Lines{sapReply("sap-config", "failed", "5731")},
                  runMade(sapRequest("sap-config", attributes, "<arguments A=\"1\"/>")));
        EXPECT_FALSE(fs::exists(record()));
        EXPECT_EQ(std::vector<int>{1}, controller_->quits);
    }
}

TEST_F(SapStatesTest, TheRestoreRunsTheScriptOfItsKindWithNameValueArguments)
{
    struct Row {
        const char* appType;
        const char* script;
    };
    // Four kinds share the same folder pattern with their own name in it; filesystem has a
    // different script directly under automation.
    const Row rows[] = {
        {"hana", "\\tal_scripts\\saphana\\automation\\Restore\\restore.sh"},
        {"sybase", "\\tal_scripts\\sybase\\automation\\Restore\\restore.sh"},
        {"sybaseiq", "\\tal_scripts\\sybaseiq\\automation\\Restore\\restore.sh"},
        {"maxdb", "\\tal_scripts\\maxdb\\automation\\Restore\\restore.sh"},
        {"filesystem", "\\tal_scripts\\filesystem\\automation\\configurePrerequisites.sh"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.appType);
        makeSapJob();
        // Every script is there; only the one of the kind may run.
        for (const Row& other : rows)
            writeRestoreScript(std::string(kInstall) + other.script, std::string("[") + other.appType + "]", 0);
        // Here each parameter is one Name=value argument without a dash, and a value with spaces
        // or quotes stays whole. JovPassword is third in the request but comes last in the record,
        // because it travels in the environment and not among the arguments.
        EXPECT_EQ(Lines{sapReply("sap-restore", "OK")},
                  runMade(sapRequest("sap-restore", std::string("apptype=\"") + row.appType + "\"",
                                     "<arguments A=\"1\"/><arguments B=\"2 3\"/><arguments JovPassword=\"s\"/>"
                                     "<arguments C=\"-x &quot;y&quot;\"/>")));
        EXPECT_EQ((Runs{{"A=1", "B=2 3", "C=-x \"y\"", "JovPassword=s"}}),
                  runs(std::string("[") + row.appType + "]"));
        std::ifstream in(record());
        // Each marker starts with a bracket and none of the parameters holds one, so a count of 1
        // means that a single script ran, whichever kind it belonged to.
        EXPECT_EQ(1, std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '['));
        EXPECT_EQ(std::vector<int>{0}, controller_->quits);
        EXPECT_EQ(0u, runningChildCount());
    }
}

TEST_F(SapStatesTest, TheRestoreAnswersTheScriptsExitCodeOrThatItIsMissing)
{
    struct Row {
        const char* name;
        const char* appType;
        bool scriptThere;
        int exitCode;
        std::string reply;
    };
    // A script's own exit code becomes scripterror, here 2. A script that is not there gives 5733,
    // whether its file is absent, the kind has no folder or the kind is empty.
    const Row rows[] = {
        {"exit 2", "hana", true, 2, sapReply("sap-restore", "failed", "2")},
        {"no script", "hana", false, 0, sapReply("sap-restore", "failed", "5733")},
        {"a kind without a script folder", "oracle", false, 0, sapReply("sap-restore", "failed", "5733")},
        {"no kind", "", false, 0, sapReply("sap-restore", "failed", "5733")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The checks below look for the message about the absent file, so text from an earlier row
        // must not remain.
        log_.clear();
        makeSapJob();
        if (row.scriptThere)
            writeRestoreScript(kHanaScript, "[restore]", row.exitCode);
        EXPECT_EQ(Lines{row.reply}, runMade(sapRequest("sap-restore", std::string("apptype=\"") + row.appType + "\"",
                                                       "<arguments A=\"1\"/>")));
        EXPECT_EQ(row.scriptThere ? 1u : 0u, runs("[restore]").size());
        EXPECT_EQ(std::vector<int>{1}, controller_->quits);
        if (!row.scriptThere) {
            // The message has to name the full path that was tried, starting at the installation
            // folder, even when the kind is empty.
            EXPECT_NE(std::string::npos, log_.text().find("SAP Restore script " + std::string(kInstall) +
                                                          "\\tal_scripts\\"))
                << log_.text();
            EXPECT_NE(std::string::npos, log_.text().find("file does not exists")) << log_.text();
        }
    }
}

TEST_F(SapStatesTest, ARestoreScriptThatCannotStartFailsWithoutAnExitCode)
{
    makeSapJob();
    writeRestoreScript(kHanaScript, "[restore]", 0);
    // The script exists, so the check for a missing file passes, but without the right to execute
    // it cannot be launched. The failure therefore carries no scripterror, neither 5733 nor an
    // exit code.
    fs::permissions(platform::hostPath(kHanaScript), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(Lines{sapReply("sap-restore", "failed")}, runMade(sapRequest("sap-restore", "apptype=\"hana\"", "")));
    EXPECT_NE(std::string::npos,
              log_.text().find("SapRestore::sapRestore - Sap Restore script " + kHanaScript + " failed to start"))
        << log_.text();
    EXPECT_EQ(0u, runningChildCount());
}

TEST_F(SapStatesTest, ParameterNamesOtherThanLettersDigitsAndUnderscoreRunNothing)
{
    for (const char* opcode : {"sap-config", "sap-restore"}) {
        // A hyphen, a dot and a letter outside ASCII are each refused. In the last case A-b is the
        // name that counts, as it sorts before Z, and the valid A=1 ahead of it does not save the
        // request.
        for (const char* argument : {"<arguments my-name=\"x\"/>", "<arguments a.b=\"x\"/>", "<arguments \xC3\xA9=\"x\"/>",
                                     "<arguments A=\"1\"/><arguments Z=\"1\" A-b=\"2\"/>"}) {
            SCOPED_TRACE(std::string(opcode) + " " + argument);
            log_.clear();
            makeSapJob();
            writePowershell(0);
            writeRestoreScript(kHanaScript, "[restore]", 0);
            // Each opcode gets a kind whose script exists, so that the name of the parameter is
            // the one reason left to fail.
            const char* kind = std::string(opcode) == "sap-config" ? "apptype=\"sqlserver\"" : "apptype=\"hana\"";
            EXPECT_EQ(Lines{sapReply(opcode, "failed")}, runMade(sapRequest(opcode, kind, argument)));
            // Both fakes write to the same record, so this one check covers powershell and the
            // restore script.
            EXPECT_FALSE(fs::exists(record()));
            EXPECT_NE(std::string::npos, log_.text().find("is not letters, digits and _ only")) << log_.text();
        }
    }
}

TEST_F(SapStatesTest, SecretParametersShowAsStarsInTheLogAndTheLaunchLineHasNoParameters)
{
    // The names mix capitals, small letters and different endings, while SID is an ordinary
    // parameter that has to stay readable.
    const std::string arguments = "<arguments TARGET_DBUSER_PASSWD=\"v-target-1\"/><arguments JovPassword=\"v-jov-2\"/>"
                                  "<arguments CHAPPassword=\"v-chap-3\"/><arguments UTILITYDB_PASSWD=\"v-util-4\"/>"
                                  "<arguments db_secret_key=\"v-key-5\"/><arguments SID=\"HDB\"/>";
    // Each value is unique text, so finding one anywhere in the log or the process list points to
    // the parameter that leaked.
    const char* secrets[] = {"v-target-1", "v-jov-2", "v-chap-3", "v-util-4", "v-key-5"};
    struct Row {
        const char* opcode;
        const char* attributes;
        // Seven stars for the configuration and six for the restore. The line break that follows
        // fixes the number, which does not vary with the value: v-jov-2 and v-target-1 differ in
        // length but show alike.
        const char* stars;
        std::string launchLine;
        const char* method;
        const char* marker;
        std::vector<std::string> run; // what the script saw: its arguments, environment and input
    };
    // The configuration hands over all five secrets on standard input. The restore does so for
    // four of them and puts JovPassword in the environment. In both cases SID is the only
    // parameter among the arguments.
    const Row rows[] = {
        {"sap-config", "apptype=\"sqlserver\"", "=*******\n",
         "Launched Sap DB config script powershell.exe -ExecutionPolicy Bypass -File \"" + kConfigScript +
             "\"  with arguments pid ",
         "SapConfig::sapConfig", "[powershell]",
         powershellRun(kConfigScript, {"-SID:HDB"},
                       {"TARGET_DBUSER_PASSWD=v-target-1", "JovPassword=v-jov-2", "CHAPPassword=v-chap-3",
                        "UTILITYDB_PASSWD=v-util-4", "db_secret_key=v-key-5"})},
        {"sap-restore", "apptype=\"hana\"", "=******\n", "Launched Sap Restore script " + kHanaScript +
                                                              " with arguments pid ",
         "SapRestore::sapRestore", "[restore]",
         // The restore's password in its environment, as its scripts take it.
         {"SID=HDB", "JovPassword=v-jov-2", "stdin:TARGET_DBUSER_PASSWD=v-target-1", "stdin:CHAPPassword=v-chap-3",
          "stdin:UTILITYDB_PASSWD=v-util-4", "stdin:db_secret_key=v-key-5"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.opcode);
        log_.clear();
        makeSapJob();
        // The body prints a line so that the test can also see the script's output arrive in the
        // log.
        writePowershell(0, "echo script output line");
        writeRestoreScript(kHanaScript, "[restore]", 0, "echo script output line");
        EXPECT_EQ(Lines{sapReply(row.opcode, "OK")}, runMade(sapRequest(row.opcode, row.attributes, arguments)));
        const std::string text = log_.text();
        for (const char* secret : secrets)
            EXPECT_EQ(std::string::npos, text.find(secret)) << secret << " in\n" << text;
        for (const char* name : {"TARGET_DBUSER_PASSWD", "JovPassword", "CHAPPassword", "UTILITYDB_PASSWD",
                                 "db_secret_key"})
            EXPECT_NE(std::string::npos,
                      text.find(std::string(row.method) + ": Adding Sap DB params " + name + row.stars))
                << name << " in\n"
                << text;
        EXPECT_NE(std::string::npos, text.find(std::string(row.method) + ": Adding Sap DB params SID=HDB\n")) << text;
        // The expected line runs straight from the script to "with arguments pid ", which leaves
        // no room for a parameter, not even a starred one.
        EXPECT_NE(std::string::npos, text.find(row.launchLine)) << text;
        EXPECT_NE(std::string::npos, text.find("script output line")) << text;
        EXPECT_NE(std::string::npos, text.find("completed successfully. Exit code: 0")) << text;
        // The secrets still reach the script, and no process of the host showed one on its command line while it
        // ran.
        EXPECT_EQ(Runs{row.run}, runs(row.marker));
        // The fake takes this list itself while it runs, so its own command line and that of its
        // launcher are in it. The search for HDB proves that the list is not empty and does show
        // arguments; without it the search for secrets could pass on nothing.
        const std::string processes = processListText();
        EXPECT_NE(std::string::npos, processes.find("HDB")) << processes; // the script's own command line is there
        for (const char* secret : secrets)
            EXPECT_EQ(std::string::npos, processes.find(secret)) << secret << " in\n" << processes;
    }
}

// A secret that a line break would split is refused before anything runs, as a name that is no parameter's is.
TEST_F(SapStatesTest, ASecretWithALineBreakRunsNothing)
{
    for (const char* opcode : {"sap-config", "sap-restore"}) {
        SCOPED_TRACE(opcode);
        log_.clear();
        makeSapJob();
        writePowershell(0);
        writeRestoreScript(kHanaScript, "[restore]", 0);
        const char* kind = std::string(opcode) == "sap-config" ? "apptype=\"sqlserver\"" : "apptype=\"hana\"";
        // The break is written as a character reference because an XML parser turns a literal line
        // break in an attribute into a space. Passed on as it is, the value would reach the
        // script's input as two lines, the second reading SID=two.
        EXPECT_EQ(Lines{sapReply(opcode, "failed")},
                  runMade(sapRequest(opcode, kind, "<arguments CHAPPassword=\"one&#10;SID=two\"/>")));
        EXPECT_FALSE(fs::exists(record()));
        EXPECT_NE(std::string::npos, log_.text().find("Sap DB param CHAPPassword holds a line break")) << log_.text();
    }
}

TEST_F(SapStatesTest, TheRestoreJobEndsAMinuteAfterItsReply)
{
    // The minute's wait follows a failed restore as well as a successful one.
    for (const bool scriptThere : {true, false}) {
        SCOPED_TRACE(scriptThere ? "a script" : "no script");
        makeSapJob();
        if (scriptThere)
            writeRestoreScript(kHanaScript, "[restore]", 0);
        longWaits_.clearWaits();
        // Set once the job exists, because the question needs the socket of the current link. It
        // is cleared after the run so that no later wait asks it.
        longWaits_.replied = [&] { return hasUnread(link_->socket().applianceFd()); };
        const Lines messages = runMade(sapRequest("sap-restore", "apptype=\"hana\"", ""));
        longWaits_.replied = nullptr;
        EXPECT_EQ(Lines{sapReply("sap-restore", scriptThere ? "OK" : "failed", scriptThere ? "" : "5733")}, messages);
        // Exactly one long wait of 60000 ms, begun when the reply could already be read at the
        // appliance's end. The shorter polling waits are not in the list.
        EXPECT_EQ((std::vector<std::pair<int64_t, bool>>{{60000, true}}), longWaits_.waits());
    }
}

TEST_F(SapStatesTest, AScriptStillRunningAfterAnHourIsEndedAndTheStepFails)
{
    struct Row {
        const char* opcode;
        const char* attributes;
        const char* timedOutLine;
    };
    const Row rows[] = {
        {"sap-config", "apptype=\"sqlserver\"", "SapConfig::sapConfig - Sap Auto Config script powershell.exe"},
        {"sap-restore", "apptype=\"hana\"", "SapRestore::sapRestore - Sap Restore script C:\\"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.opcode);
        log_.clear();
        makeSapJob();
        const fs::path pidFile = tools() / "pid";
        // The number is written to a temporary file and then renamed, so pidFile is complete from
        // the moment it exists. The exec makes sleep take over the shell's process, so the number
        // written is that of the process the job has to end.
        const std::string body = "echo $$ > '" + pidFile.string() + ".tmp'; mv '" + pidFile.string() + ".tmp' '" +
                                 pidFile.string() + "'; exec sleep 300";
        writePowershell(0, body);
        writeRestoreScript(kHanaScript, "[restore]", 0, body);
        // Held in an optional so that it can be ended inside the loop, before the fixture's clock
        // is installed again.
        std::optional<common_testing::GatedClock> clock;
        clock.emplace();
        // Time stands until the script runs; then each poll leaps a minute.
        clock->gate = [&] { return fs::exists(pidFile); };
        // At a minute for each poll the limit of 3600 s is reached after about 60 polls instead of
        // an hour.
        clock->leap = std::chrono::minutes(1);
        const auto started = std::chrono::steady_clock::now();
        const Lines messages = runMade(sapRequest(row.opcode, row.attributes, ""));
        const int64_t elapsedMs = clock->elapsedMs();
        // The elapsed time is read before this line because the clock is gone after it. Only then
        // is longWaits_ put back, so that the end of the gated clock cannot displace it.
        clock.reset();
        platform::setClock(&longWaits_);
        EXPECT_EQ(Lines{sapReply(row.opcode, "failed")}, messages);
        // Measured on the real clock: well under the 300 s that the script sleeps, so the script
        // was ended and did not finish by itself.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
        // 3600 * 1000 is 3600000 ms, one hour on the gated clock, so the script was not cut off
        // early.
        EXPECT_GE(elapsedMs, 3600 * 1000);
        EXPECT_NE(std::string::npos, log_.text().find(row.timedOutLine)) << log_.text();
        EXPECT_NE(std::string::npos, log_.text().find("still running after 3600 s. Terminating pid=")) << log_.text();
        pid_t pid = 0;
        std::ifstream(pidFile) >> pid;
        // Without a valid number the next check would look at a path that does not exist and pass
        // for the wrong reason.
        ASSERT_GT(pid, 0);
        // On Linux an ended process keeps its entry under /proc until its parent collects it, so
        // the missing entry shows that the script was both ended and reaped.
        EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));
        EXPECT_EQ(0u, runningChildCount());
    }
}

} // namespace
