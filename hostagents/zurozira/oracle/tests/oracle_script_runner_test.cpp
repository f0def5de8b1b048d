/*
 * Exercises how Oracle jobs start child processes: the text helpers that cut, trim and quote, then
 * SQL*Plus, RMAN, plain commands, runs under another account and folder deletion. The
 * fixture-based tests write small shell tools, databases or scripts below a temporary root, run
 * them through the runner and compare the return code, the collected output, the fixture's record
 * and the captured log. Passwords go through as given, and the record and the log are searched for
 * them afterwards. The last tests cover runs stopped by a time limit or a cancel and the cap on
 * kept output; they wait on files which the child writes once it has started.
 */
#include "hostagents/zurozira/oracle/oracle_script_runner.h"

#include "hostagents/platform/accounts.h"
#include "hostagents/platform/clock.h"
#include "hostagents/zurozira/common/child_process.h"
#include "hostagents/zurozira/common/protected_values.h"
#include "hostagents/zurozira/core/cancel_notifier.h"
#include "hostagents/zurozira/oracle/oracle_script_catalog.h"
#include "oracle_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <pwd.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using oracle_testing::fileText;
using oracle_testing::OracleHost;

// Waits, in real time, for something a child does; false after ten seconds without it.
template <typename Condition>
bool eventually(Condition condition)
{
    // A thousand rounds of 10 ms make up the ten seconds. The condition is asked before each
    // sleep, so one that already holds costs no wait.
    for (int i = 0; i < 1000; ++i) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last look, since the condition may have come true during the final sleep.
    return condition();
}

// Whether a process of that id still runs (a zombie counts as gone).
bool processRuns(pid_t pid)
{
    // Signal 0 delivers nothing and just reports whether the id can be signalled. A zombie still
    // answers it, which is why the state is read as well.
    if (::kill(pid, 0) != 0)
        return false;
    const std::string status = fileText("/proc/" + std::to_string(pid) + "/stat");
    // The line reads "42 (sleep) S 1 ...", and the name in parentheses may itself hold a ')'. The
    // search therefore runs from the end, and the state letter stands two characters after the
    // last one.
    const size_t close = status.rfind(')');
    return close != std::string::npos && close + 2 < status.size() && status[close + 2] != 'Z';
}

// Gives 0 when the text does not begin with a number. To kill(), 0 means the caller's own process
// group, so a 0 must not be taken for the id of a child.
pid_t pidIn(const fs::path& file) { return static_cast<pid_t>(std::atoi(fileText(file).c_str())); }

// Real time until a file appears (the child under test has started), then each sleep moves the time on at once, so a
// time limit of minutes passes without waiting for it.
class StartGatedClock : public platform::Clock {
public:
    explicit StartGatedClock(fs::path gate) : gate_(std::move(gate)) {}
    std::chrono::system_clock::time_point now() override
    {
        // now() and steadyNow() may be called from other threads than sleepFor(), so each reads
        // the shared offset under the lock. Both add the same offset, which keeps wall time and
        // steady time moving together.
        std::lock_guard<std::mutex> lock(mutex_);
        return std::chrono::system_clock::now() + skipped_;
    }
    std::chrono::steady_clock::time_point steadyNow() override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::chrono::steady_clock::now() + skipped_;
    }
    void sleepFor(std::chrono::milliseconds duration) override
    {
        // Before the gate file exists the sleep is a real one. Skipping from the beginning could
        // use up the time limit before the child had written its process id.
        if (!fs::exists(gate_)) {
            std::this_thread::sleep_for(duration);
            return;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        // The caller returns at once but sees the time as passed: with sleeps of 100 ms, 1200
        // calls carry the clock over two minutes.
        skipped_ += duration;
    }

private:
    fs::path gate_;
    std::mutex mutex_;
    // Sum of the sleeps skipped since the gate appeared. sleepFor() is the one place that changes
    // it, with mutex_ held.
    std::chrono::milliseconds skipped_{0};
};

// Puts a test clock in place for the length of a scope and takes it out again even when an
// assertion leaves the test early. Declare it after the clock it points to, so that it is
// destroyed first and no pointer to a dead clock stays installed.
class ClockInstall {
public:
    explicit ClockInstall(platform::Clock& clock) { platform::setClock(&clock); }
    ~ClockInstall() { platform::setClock(nullptr); }
};

// ---- the runner's texts --------------------------------------------------------------------------------------

TEST(OracleRunnerTexts, ConnectPartKeepsBarsOfTheAccountAndCutsOnlyFiveFields)
{
    // The cut is counted from the end. The second argument has six bars: the last five introduce
    // the trailing fields, so the first one stays in "ti|ger". The opening quote stays with the
    // account, while the closing quote goes with the last field. An argument without bars comes
    // back whole, with both quotes.
    struct Case {
        const char* argument;
        const char* connect;
    } cases[] = {
        {"\"scott/tiger@orcl as sysdba|C:\\oh|ORCL|ORCL|db|\"", "\"scott/tiger@orcl as sysdba"},
        {"\"scott/ti|ger@orcl as sysdba|C:\\oh|ORCL|ORCL|db|L1\"", "\"scott/ti|ger@orcl as sysdba"},
        {"\"TARGET sys/pw@orcl NOCATALOG\"", "\"TARGET sys/pw@orcl NOCATALOG\""},
        {"a|b", "a"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(extractConnectString(c.argument), c.connect) << c.argument;
}

TEST(OracleRunnerTexts, TrimmingTakesBlanksAndLineEndsButKeepsTabs)
{
    // Blanks, carriage returns and line feeds go from both ends, and a text of nothing else
    // becomes empty. A tab ends the trimming on its side, since it can belong to the value.
    EXPECT_EQ(trimOutput("\r\n  \n\r "), "");
    EXPECT_EQ(trimOutput("\tvalue \r\n"), "\tvalue");
    EXPECT_EQ(trimOutput(" a b\n"), "a b");
    EXPECT_EQ(trimOutput("a\t"), "a\t");
}

TEST(OracleRunnerTexts, QuotedWordsReachTheChildWhole)
{
    // Round trip: what quoteCommandWord() writes, splitCommandLine() must read back unchanged. The
    // neighbours x and y show a word that spills over. For "ends with\", the final backslash must
    // not escape the closing quote and swallow y, and the empty word must still count, or the
    // split gives two parts instead of three.
    for (const std::string word : {"plain", "two words", "say \"hi\"", "a\\\"b", "ends with\\", "\\\\", "", "$HOME",
                                   "a & b | c", "tab\there", "'single'"}) {
        const std::vector<std::string> split = ChildProcess::splitCommandLine("x " + quoteCommandWord(word) + " y");
        ASSERT_EQ(split.size(), 3u) << word;
        EXPECT_EQ(split[1], word);
        EXPECT_EQ(split[2], "y");
    }
}

// ---- SQL*Plus and RMAN through the installation's wrappers ----------------------------------------------------

class OracleScriptRunnerTest : public OracleHost {};

// Takes one script through four outcomes: an account without the privilege, a good logon, a wrong
// password, and a good logon with a script name that does not exist. Just the second returns 0.
TEST_F(OracleScriptRunnerTest, ValidatesCredentialsThroughTheCatalogScript)
{
    std::string file;
    ASSERT_EQ(getOracleScriptFile("validatecredentials", file), 0);
    OracleScriptRunner runner;
    EXPECT_EQ(runner.getScriptFolder(), "C:\\Program Files\\Talvoro\\tal_scripts");
    EXPECT_EQ(runner.getTouchFolder(), "C:\\Program Files\\Talvoro\\touch");

    // Starts with old text, so that output which a run failed to replace would show.
    std::string output = "stale";
    EXPECT_EQ(runner.runSqlScript(connectArgument("system", "manager"), file, output, ""), -1)
        << "SYSTEM holds no sysdba: " << output;
    // ORA-01031 is Oracle's "insufficient privileges": the password was accepted, but the logon as
    // sysdba was not.
    EXPECT_NE(output.find("ORA-01031"), std::string::npos) << output;

    EXPECT_EQ(runner.runSqlScript(connectArgument("backup", "b4ckup"), file, output, ""), 0) << output;
    // The whole output is compared, so neither a banner nor a prompt nor a line end may come along
    // with the value.
    EXPECT_EQ(output, "talvoro");
    EXPECT_NE(record().find("connect backup@orcl.example.com as SYSDBA: ok"), std::string::npos) << record();
    EXPECT_NE(record().find("script C:\\Program Files\\Talvoro\\tal_scripts\\validateCredentials.sql"),
              std::string::npos)
        << record();

    EXPECT_EQ(runner.runSqlScript(connectArgument("backup", "wrong"), file, output, ""), -1);
    EXPECT_NE(output.find("ORA-01017"), std::string::npos) << output;
    // A failed logon must end the run before the script is read. Output of the script here would
    // look like a valid answer from the database.
    EXPECT_EQ(output.find("talvoro"), std::string::npos) << "the script ran unconnected: " << output;

    EXPECT_EQ(runner.runSqlScript(connectArgument("backup", "b4ckup"), "noSuchScript.sql", output, ""), -1);
    // SP2-0310 is SQL*Plus failing to open a file. The logon worked, so the -1 comes from the
    // script alone.
    EXPECT_NE(output.find("SP2-0310"), std::string::npos) << output;
    EXPECT_EQ(record().find("b4ckup"), std::string::npos) << record();
}

TEST_F(OracleScriptRunnerTest, PasswordsWithBarsAtSignsAndBlanksLogOn)
{
    OracleScriptRunner runner;
    // Each password holds something that a step on the way could take for its own: the bar that
    // separates fields, the @ before the service, a blank or quote of the command line, an option,
    // a substitution variable of SQL*Plus, a variable of the shell.
    for (const std::string password : {"pa|ss", "p@ss@word", "two words", "q\"uote", "-S", "&1", "$HOME"}) {
        SCOPED_TRACE(password);
        platform::OracleDatabase orcl;
        orcl.sid = "ORCL";
        orcl.services = "orcl.example.com";
        orcl.users.push_back({"BACKUP", password, "sysdba"});
        // Saved under the same SID in every round, with the password of that round as the one the
        // account logs on with.
        save(orcl);
        std::string output;
        EXPECT_EQ(runner.runSqlScript(connectArgument("backup", password), "validateCredentials.sql", output, ""), 0)
            << output;
        EXPECT_EQ(output, "talvoro");
    }
}

TEST_F(OracleScriptRunnerTest, StatementsAndArgumentsArriveAsWritten)
{
    // SQL*Plus puts the first script argument in place of &1, so the script prints back just what
    // arrived.
    writeScript("echoArgument.sql", "SET HEADING OFF\nselect '&1' from dual;\n");
    OracleScriptRunner runner;
    const std::string account = connectArgument("backup", "b4ckup");
    // "two  words" has two blanks on purpose: splitting and joining the text again would leave
    // one. The others would change if a shell, a batch file or SQL*Plus expanded or unescaped
    // them.
    for (const std::string text : {"two  words", "say \"hi\"", "a & b", "$HOME and %PATH%", "back\\slash\\", "|;@"}) {
        SCOPED_TRACE(text);
        std::string output;
        EXPECT_EQ(runner.runSqlScript(account, "echoArgument.sql", output, text), 0) << output;
        EXPECT_EQ(output, text);

        std::string literal = text; // inside the SQL literal, a quote of SQL would be doubled; these hold none
        EXPECT_EQ(runner.runSqlStatement(account, "select '" + literal + "' from dual", output, ""), 0) << output;
        EXPECT_EQ(output, text);
        EXPECT_NE(record().find("statement select '" + literal + "' from dual"), std::string::npos) << record();
    }
    std::string output;
    // A return of 0 does not say that the statement worked. The ORA- text in the output is the
    // sign of failure, so callers have to search for it.
    EXPECT_EQ(runner.runSqlStatement(account, "drop table everything", output, ""), 0)
        << "errors of a statement are the caller's to read";
    EXPECT_NE(output.find("ORA-00900"), std::string::npos) << output;
}

TEST_F(OracleScriptRunnerTest, NoPasswordReachesACommandLineTheRecordOrTheLog)
{
    // Has a bar, an @ and a blank, so a cut at any of these would leave a piece behind. The later
    // searches look for "Zq8", the part before the first of them, and so find a partial leak too.
    const std::string password = "Zq8|w@x y";
    std::ofstream(root_.path() / "secret") << password;
    // Every process of the host while SQL*Plus runs: none may show the password in its command line.
    fs::create_directories(root_.path() / "real");
    // The copy has to be made first, because writeTool() then puts the checking script under the
    // same name. That script ends by handing over to the copy with its arguments unchanged.
    fs::copy_file(tools() / "sqlplus", root_.path() / "real" / "sqlplus");
    // grep reads the password from a file with -f, so that its own command line does not show it
    // and match. -F takes the password literally, and -a is there because the arguments in cmdline
    // are separated by zero bytes.
    writeTool("sqlplus", "grep -l -a -F -f \"$ZUROZIRA_PLATFORM_ROOT/secret\" /proc/[0-9]*/cmdline "
                         ">> \"$ZUROZIRA_PLATFORM_ROOT/seen\" 2>/dev/null\n"
                         "echo checked >> \"$ZUROZIRA_PLATFORM_ROOT/checked\"\n"
                         "exec \"$ZUROZIRA_PLATFORM_ROOT/real/sqlplus\" \"$@\"");
    platform::OracleDatabase orcl;
    orcl.sid = "ORCL";
    orcl.services = "orcl.example.com";
    orcl.users.push_back({"BACKUP", password, "sysdba"});
    save(orcl);

    OracleScriptRunner runner;
    std::string output;
    EXPECT_EQ(runner.runSqlScript(connectArgument("backup", password), "validateCredentials.sql", output, ""), 0)
        << output;
    EXPECT_EQ(output, "talvoro");
    // Shows that the check ran, and ran once. Without it an empty "seen" could also mean that the
    // script was not started.
    EXPECT_EQ(fileText(root_.path() / "checked"), "checked\n");
    EXPECT_EQ(fileText(root_.path() / "seen"), "");
    EXPECT_EQ(record().find("Zq8"), std::string::npos) << record();
    const std::string logged = log_.text();
    EXPECT_EQ(logged.find("Zq8"), std::string::npos) << logged;
    // The account name is kept out of the log along with the password. The logged command goes
    // straight from the wrapper's name to "@orcl.example.com".
    EXPECT_EQ(logged.find("backup"), std::string::npos) << logged;
    EXPECT_NE(logged.find("Executing \"C:\\Program Files\\Talvoro\\tal_scripts\\sqlplusShell.bat@orcl.example.com "
                          "as sysdba\" @\"C:\\Program Files\\Talvoro\\tal_scripts\\validateCredentials.sql\""),
              std::string::npos)
        << logged;
    EXPECT_NE(logged.find("Result: talvoro"), std::string::npos) << logged;
}

// Two logons share one argument here, each with separators inside its password. In
// "backup/pa|ss@1@ORCL" the last @ starts the service, so the password is "pa|ss@1"; cutting at
// the first @ would give "pa|ss" and a failed logon.
TEST_F(OracleScriptRunnerTest, RmanGetsBothPasswordsWholeAndAppendsToItsLog)
{
    platform::OracleDatabase orcl;
    orcl.sid = "ORCL";
    orcl.users.push_back({"BACKUP", "pa|ss@1", "sysdba"});
    save(orcl);
    platform::OracleDatabase catalog;
    catalog.sid = "RCAT";
    catalog.users.push_back({"RCO", "c|at w@rd", ""});
    save(catalog);
    fs::create_directories(root_.path() / "drives/C/tal_tmp/rcmd");
    std::ofstream(root_.path() / "drives/C/tal_tmp/rcmd/empty.rcv") << "# nothing to do\n";
    fs::create_directories(root_.path() / "drives/C/tal_tmp/log");
    // Text from before the run, which must still open the log afterwards.
    std::ofstream(root_.path() / "drives/C/tal_tmp/log/rman.log") << "earlier\n";

    OracleScriptRunner runner;
    std::string output;
    EXPECT_EQ(runner.runRmanScript("\"TARGET backup/pa|ss@1@ORCL NOCATALOG\"", "C:\\tal_tmp\\rcmd\\empty.rcv",
                                   "C:\\tal_tmp\\log\\rman.log", output),
              0)
        << output;
    EXPECT_NE(output.find("connected to target database: ORCL"), std::string::npos) << output;
    const std::string logFile = fileText(root_.path() / "drives/C/tal_tmp/log/rman.log");
    // rfind() with position 0 tests just the beginning of the text, so this asks whether the log
    // still starts with the old line.
    EXPECT_EQ(logFile.rfind("earlier\n", 0), 0u) << logFile;
    EXPECT_NE(logFile.find("connected to target database: ORCL"), std::string::npos) << logFile;

    // With an empty log name the run goes without a log file, and its text is still returned in
    // the output.
    EXPECT_EQ(runner.runRmanScript("\"TARGET backup/pa|ss@1@ORCL CATALOG rco/c|at w@rd@RCAT\"",
                                   "C:\\tal_tmp\\rcmd\\empty.rcv", "", output),
              0)
        << output;
    EXPECT_NE(output.find("connected to recovery catalog database"), std::string::npos) << output;
    EXPECT_EQ(record().find("pa|ss"), std::string::npos) << record();
    EXPECT_EQ(record().find("c|at"), std::string::npos) << record();
    const std::string logged = log_.text();
    // Both accounts are left out of the logged command and just the two services remain. The last
    // pair of quotes is the empty log name.
    EXPECT_NE(logged.find("Executing \"C:\\Program Files\\Talvoro\\tal_scripts\\rmanShell.bat@ORCL CATALOG@RCAT\" "
                          "\"C:\\tal_tmp\\rcmd\\empty.rcv\" \"\""),
              std::string::npos)
        << logged;

    EXPECT_EQ(runner.runRmanScript("\"TARGET backup/wrong@ORCL NOCATALOG\"", "C:\\tal_tmp\\rcmd\\empty.rcv", "",
                                   output),
              -1);
    EXPECT_NE(output.find("ORA-01017"), std::string::npos) << output;

    // Here the logon is good and the command file is at fault. RMAN-00558 reports a parsing error,
    // and unlike a failed SQL statement it turns the result into -1.
    std::ofstream(root_.path() / "drives/C/tal_tmp/rcmd/unknown.rcv") << "backup everything;\n";
    EXPECT_EQ(runner.runRmanScript("\"TARGET backup/pa|ss@1@ORCL NOCATALOG\"", "C:\\tal_tmp\\rcmd\\unknown.rcv", "",
                                   output),
              -1);
    EXPECT_NE(output.find("RMAN-00558"), std::string::npos) << output;
}

// ---- plain commands --------------------------------------------------------------------------------------------

TEST_F(OracleScriptRunnerTest, OutputIsTrimmedAndTheExitCodeDecides)
{
    writeTool("blank", "printf '\\r\\n  \\n \\r\\n'");
    writeTool("tabbed", "printf '\\tfirst\\nsecond  \\n'");
    // An exit code other than 0 becomes -1, whatever its value. What the tool wrote before it
    // failed is kept, with the error stream in the same text as the standard output.
    writeTool("failing", "echo partial; echo to-stderr >&2; exit 3");
    writeTool("OracleAppMount", "echo mounted \"$1\"");
    writeTool("echoArgs", "for a in \"$@\"; do printf '[%s]' \"$a\"; done");

    std::string output = "stale";
    EXPECT_EQ(runOracleCommand("blank", output), 0);
    EXPECT_EQ(output, "");
    EXPECT_NE(log_.text().find("Result: <no stdout available>"), std::string::npos) << log_.text();
    EXPECT_EQ(runOracleCommand("tabbed", output), 0);
    EXPECT_EQ(output, "\tfirst\nsecond");
    EXPECT_EQ(runOracleCommand("failing", output), -1);
    EXPECT_EQ(output, "partial\nto-stderr");
    EXPECT_EQ(runOracleCommand("noSuchProgram", output), -1);

    // The earlier commands logged their "Executing" lines. These must go first, or the search
    // below would find them.
    log_.clear();
    EXPECT_EQ(runOracleCommand("OracleAppMount secret-options", output), 0);
    EXPECT_EQ(output, "mounted secret-options");
    // The command line of OracleAppMount stays out of the log because its options may be
    // confidential. Its output is logged like that of other commands.
    EXPECT_EQ(log_.text().find("Executing"), std::string::npos) << log_.text();
    EXPECT_NE(log_.text().find("Result: mounted secret-options"), std::string::npos) << log_.text();

    // No value of the agent's environment is put in place of a "$NAME".
    ::setenv("ZUR_ORACLE_TEST_VALUE", "expanded", 1);
    EXPECT_EQ(runOracleCommand("echoArgs $ZUR_ORACLE_TEST_VALUE \"%PATH%\" 'x'", output), 0);
    ::unsetenv("ZUR_ORACLE_TEST_VALUE");
    // Double quotes group a word and are taken off, while single quotes have no meaning and arrive
    // as characters, as in ['x'].
    EXPECT_EQ(output, "[$ZUR_ORACLE_TEST_VALUE][%PATH%]['x']");
    EXPECT_EQ(runQuotedCommand(tools().string() + "/echoArgs", output), 0);
}

TEST_F(OracleScriptRunnerTest, ExportedVariablesReachOnlyTheChild)
{
    // The third variable is not set by the test, so the printed text ends in a bar with nothing
    // after it.
    writeTool("printEnvironment", "printf '%s|%s|%s' \"$password\" \"$ORACLE_SID\" \"$TAL_NOT_SET\"");
    std::string output;
    // The password is handed over in its protected form and is opened on the way to the child,
    // which prints the plain value.
    EXPECT_EQ(exportScriptEnvironment("printEnvironment",
                                      {{"password", encryptString("s3cr|et")}, {"ORACLE_SID", "ORCL"}}, output),
              0);
    EXPECT_EQ(output, "s3cr|et|ORCL|");
    EXPECT_EQ(std::getenv("password"), nullptr);
    EXPECT_EQ(std::getenv("ORACLE_SID"), nullptr);
    // Only the child's own output shows it (the Result line); nothing else of the run writes it.
    const std::string logged = log_.text();
    // "Result: " has eight characters, so finding it at shown - 8 means that the value follows it
    // directly. The search from shown + 1 then rules out a second place in the log.
    const size_t shown = logged.find("s3cr|et");
    ASSERT_NE(shown, std::string::npos) << logged;
    EXPECT_EQ(logged.rfind("Result: ", shown), shown - 8) << logged;
    EXPECT_EQ(logged.find("s3cr|et", shown + 1), std::string::npos) << logged;

    // A later run of any job sees none of it.
    EXPECT_EQ(runOracleCommand("printEnvironment", output), 0);
    // All three variables are empty: the values of the run before went with its child.
    EXPECT_EQ(output, "||");
    // A value that is not protected goes as given.
    EXPECT_EQ(exportScriptEnvironment("printEnvironment", {{"password", "plain"}}, output), 0);
    EXPECT_EQ(output, "plain||");
}

TEST_F(OracleScriptRunnerTest, CommandsAsAnAccountRunAsItsUserOrNotAtAll)
{
    // The file "ran" is made before anything is printed. Its absence therefore shows that the tool
    // was not started at all, which an error code alone would not. It is removed after each
    // successful round that a refusal follows.
    writeTool("whoRuns", "touch \"$ZUROZIRA_PLATFORM_ROOT/ran\"; id -u");
    std::string output;
    // Without an account name the command runs as the agent's own user.
    EXPECT_EQ(runCommandAsUser("whoRuns", "", "", output), 0);
    EXPECT_EQ(output, std::to_string(::geteuid()));
    fs::remove(root_.path() / "ran");

    EXPECT_EQ(runCommandAsUser("whoRuns", "nobody-here", "", output), -1);
    EXPECT_FALSE(fs::exists(root_.path() / "ran"));
    EXPECT_NE(log_.text().find("runCommandAsUser: the account nobody-here cannot log on"), std::string::npos)
        << log_.text();

    // This account exists but names no Linux user. The run must be refused, not fall back to the
    // agent's user, which may have more rights.
    platform::AccountRecord unmapped;
    unmapped.name = "windowsonly";
    ASSERT_EQ(platform::createAccount(unmapped, "pw", 1000), 0u);
    EXPECT_EQ(runCommandAsUser("whoRuns", "windowsonly", "", output), -1);
    EXPECT_FALSE(fs::exists(root_.path() / "ran"));

    // The checks above need no special rights and have run by now; just the change of user is
    // skipped.
    if (::geteuid() != 0)
        GTEST_SKIP() << "starting a child as another user needs root";
    struct passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    platform::AccountRecord grid;
    grid.name = "grid";
    grid.linuxUser = "nobody";
    ASSERT_EQ(platform::createAccount(grid, "gr|d pw", 1000), 0u);
    // The tool and the folder it writes to must be reachable by that user.
    fs::permissions(root_.path(), fs::perms::all);
    fs::permissions(tools() / "whoRuns", fs::perms::all);
    const std::string expected = std::to_string(nobody->pw_uid);
    // With no password given, the mapped account is enough to run as its user. A password that is
    // given must be right, as the wrong one further down shows.
    EXPECT_EQ(runCommandAsUser("whoRuns", "grid", "", output), 0) << output;
    EXPECT_EQ(output, expected);
    // The prefix ".\" stands for the local machine in Windows account names, so this is the same
    // account as "grid".
    EXPECT_EQ(runCommandAsUser("whoRuns", ".\\grid", "gr|d pw", output), 0) << output;
    EXPECT_EQ(output, expected);
    fs::remove(root_.path() / "ran");
    EXPECT_EQ(runCommandAsUser("whoRuns", "grid", "wrong", output), -1);
    EXPECT_FALSE(fs::exists(root_.path() / "ran"));
    EXPECT_EQ(log_.text().find("gr|d pw"), std::string::npos);
}

TEST_F(OracleScriptRunnerTest, DeleteTreeRemovesFilesBelowAndKeepsFoldersFollowingNoLink)
{
    const fs::path drive = root_.path() / "drives/C";
    const fs::path top = drive / "tal tmp/x";
    fs::create_directories(top / "a/b b");
    // Lies beside the folder to be deleted and is reached just through the two links. Its files
    // must survive.
    fs::create_directories(drive / "outside/inner");
    std::ofstream(top / "one.rcv") << "1";
    std::ofstream(top / "a/two") << "2";
    std::ofstream(top / "a/b b/three") << "3";
    std::ofstream(drive / "outside/keep") << "kept";
    std::ofstream(drive / "outside/inner/keep") << "kept";
    fs::create_directory_symlink(drive / "outside", top / "a/linked");
    fs::create_symlink(drive / "outside/keep", top / "fileLink");
    // A pipe has no content and opening one for reading waits for a writer, so it must be removed
    // without being opened.
    ASSERT_EQ(::mkfifo((top / "pipe").c_str(), 0600), 0);

    std::string output;
    EXPECT_EQ(deleteTree("C:\\tal tmp\\x", output), 0) << output;
    std::vector<std::string> left;
    // The iterator does not enter linked folders, but is_directory() follows a link. A link left
    // behind would therefore be listed as "a/linked/" and fail the comparison.
    for (const auto& entry : fs::recursive_directory_iterator(top))
        left.push_back(fs::relative(entry.path(), top).string() + (entry.is_directory() ? "/" : ""));
    // The order in which a directory is read is not defined, so the names are sorted before they
    // are compared.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"a/", "a/b b/"}));
    EXPECT_EQ(fileText(drive / "outside/keep"), "kept");
    EXPECT_EQ(fileText(drive / "outside/inner/keep"), "kept");
    EXPECT_NE(output.find("Deleted file - C:\\tal tmp\\x\\a\\b b\\three"), std::string::npos) << output;

    std::ofstream(top / "a/again") << "again";
    // Paths with "." or ".." parts and bare drives are refused before anything is deleted. The
    // first one would lead back to the same folder, yet it is turned down for its form alone.
    for (const char* refused : {"C:\\tal tmp\\x\\..\\x", "C:\\tal tmp\\.\\x", "C:\\", "C:"}) {
        SCOPED_TRACE(refused);
        EXPECT_EQ(deleteTree(refused, output), -1) << output;
        EXPECT_TRUE(fs::exists(top / "a/again"));
        EXPECT_EQ(fileText(drive / "outside/keep"), "kept");
    }
    // A folder that is not there counts as success, so a cleanup can be repeated. The text tells
    // the two cases apart.
    EXPECT_EQ(deleteTree("C:\\tal tmp\\missing", output), 0);
    EXPECT_EQ(output, "Could Not Find C:\\tal tmp\\missing");
}

// ---- runs that do not end by themselves -------------------------------------------------------------------------

TEST_F(OracleScriptRunnerTest, SqlPlusThatNeverEndsIsStoppedAtTheTimeLimit)
{
    setConfig("OracleSqlTimeout=120");
    // The id is written to a .part file and then renamed, so the awaited file appears with its
    // content complete. exec keeps the process id, so the number written by the shell is that of
    // the sleeping process.
    writeTool("sqlplus", "echo waiting\necho $$ > \"$ZUROZIRA_PLATFORM_ROOT/sqlplus.pid.part\"\n"
                         "mv \"$ZUROZIRA_PLATFORM_ROOT/sqlplus.pid.part\" \"$ZUROZIRA_PLATFORM_ROOT/sqlplus.pid\"\n"
                         "exec sleep 1000");
    StartGatedClock clock(root_.path() / "sqlplus.pid");
    ClockInstall installed(clock);
    OracleScriptRunner runner;
    std::string output;
    // Taken from the real clock, not the installed one. It proves that the limit was reached by
    // skipped time.
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(runner.runSqlScript(connectArgument("backup", "b4ckup"), "validateCredentials.sql", output, ""), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(60));
    // What the tool printed before it was stopped is still handed to the caller.
    EXPECT_EQ(output, "waiting");
    const pid_t pid = pidIn(root_.path() / "sqlplus.pid");
    ASSERT_GT(pid, 0);
    // Checked with patience, since the process may take a moment to disappear after the run has
    // returned.
    EXPECT_TRUE(eventually([&] { return !processRuns(pid); })) << "sqlplus " << pid << " still runs";
    EXPECT_NE(log_.text().find("Timed out"), std::string::npos) << log_.text();
}

TEST_F(OracleScriptRunnerTest, CancelEndsRmanAtOnceAndACancelledJobStartsNothing)
{
    writeTool("rman", "echo $$ > \"$ZUROZIRA_PLATFORM_ROOT/rman.pid.part\"\n"
                      "mv \"$ZUROZIRA_PLATFORM_ROOT/rman.pid.part\" \"$ZUROZIRA_PLATFORM_ROOT/rman.pid\"\n"
                      "exec sleep 1000");
    std::atomic<bool> cancelled{false};
    // Starts at 1, which no check expects, so the -1 below has to come from the run itself.
    std::atomic<int32_t> result{1};
    std::string output;
    std::thread job([&] {
        // Opened inside the job's thread, around the run it is meant to cancel. The runner learns
        // of the cancel by asking this function.
        OracleRunCancelScope scope([&cancelled] { return cancelled.load(); });
        OracleScriptRunner runner;
        result = runner.runRmanScript("\"TARGET backup/b4ckup@ORCL NOCATALOG\"", "C:\\tal_tmp\\x.rcv", "", output);
    });
    ASSERT_TRUE(eventually([&] { return fs::exists(root_.path() / "rman.pid"); }));
    const pid_t pid = pidIn(root_.path() / "rman.pid");
    const auto began = std::chrono::steady_clock::now();
    // The flag has to be set before the waiting run is woken. In the other order the run could
    // wake, find no cancel and go back to waiting.
    cancelled = true;
    CancelNotifier::instance()->notifyAll();
    // output is a plain string written by the job's thread. It may be used again here because the
    // thread has ended.
    job.join();
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
    EXPECT_EQ(result.load(), -1);
    EXPECT_TRUE(eventually([&] { return !processRuns(pid); })) << "rman " << pid << " still runs";

    writeTool("marker", "touch \"$ZUROZIRA_PLATFORM_ROOT/started\"");
    // The cancel is already in force when the command is asked for, so no child may be started and
    // the marker file must be missing.
    OracleRunCancelScope scope([] { return true; });
    EXPECT_EQ(runOracleCommand("marker", output), -1);
    EXPECT_FALSE(fs::exists(root_.path() / "started"));
}

TEST_F(OracleScriptRunnerTest, KeptOutputIsCappedAtItsFirstAndLastEightMebibytes)
{
    // Writes 4 + 20,000,000 + 4 = 20,000,008 bytes. Of these 16,777,216 are kept, half from each
    // end, and 3,222,792 from the middle are dropped.
    writeTool("flood", "printf 'HEAD'; head -c 20000000 /dev/zero | tr '\\0' 'x'; printf 'TAIL'");
    std::string output;
    EXPECT_EQ(runOracleCommand("flood", output), 0);
    EXPECT_EQ(output.size(), 16u * 1024 * 1024);
    // HEAD and TAIL mark the two ends: keeping just the beginning would lose one and keeping just
    // the end the other.
    EXPECT_EQ(output.rfind("HEADxxx", 0), 0u);
    EXPECT_EQ(output.substr(output.size() - 7), "xxxTAIL");
    EXPECT_NE(log_.text().find("bytes left out"), std::string::npos);
}

} // namespace
