#pragma once
// Every run of Oracle's tools and of the plain commands of the Oracle code: SQL*Plus through the installation's
// wrapper sqlplusShell.bat (a query script of the catalog or one statement), RMAN through rmanShell.bat (a command
// file), and command lines of their own. Each run is a registered child process of the calling thread; its output
// (standard output and error as written) comes back trimmed, and the result is 0 when the child exited with code 0,
// else -1.
//
// No password ever reaches a command line, where every process of the host could read it: the runner takes the
// passwords out of the connect text and hands them to the wrapper on its standard input, one line each (SQL*Plus:
// the password; RMAN: the target's, then the catalog's), and the wrappers pass them on to the tools the same way.
// What stays on the command line is the connect text with each password left out: "<user>/@<service> as <role>",
// "TARGET <user>/@<service> ... CATALOG <user>/@<database>".
//
// A run ends with its child, with the job's cancel (OracleRunCancelScope), or with the agent's shut-down; SQL*Plus
// runs and plain commands also at connector.conf's OracleSqlTimeout. Kept output is capped at 16 MiB.
#include "hostagents/platform/accounts.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>

class OracleScriptRunner {
public:
    // The script folder "<install>\tal_scripts" and the touch folder "<install>\touch" of the installation folder
    // known at construction.
    OracleScriptRunner();

    const std::string& getScriptFolder() const { return scriptFolder_; }
    const std::string& getTouchFolder() const { return touchFolder_; }

    // A script of the script folder, as the connect argument's account; a non-empty extra argument is the
    // script's first parameter.
    int32_t runSqlScript(const std::string& connectArgument, const std::string& file, std::string& output,
                         const std::string& extra) const;
    // One SQL statement, taken as written ("&" included).
    int32_t runSqlStatement(const std::string& connectArgument, const std::string& statement, std::string& output,
                            const std::string& extra) const;
    // An RMAN command file, its output also appended to the log file (none when empty). The connect string is used
    // whole: it has no "|" fields, and a "|" in one of its passwords stays part of the password.
    int32_t runRmanScript(const std::string& connectString, const std::string& commandFile, const std::string& logFile,
                          std::string& output) const;

private:
    std::string scriptFolder_;
    std::string touchFolder_;
};

// Runs a command line (words separated by blanks, double quotes grouping; no command processor and no expansion of
// "$NAME" or "%NAME%") in the agent's own account.
int32_t runOracleCommand(const std::string& commandLine, std::string& output);
// As runOracleCommand, with variables set in the child's environment only (never the agent's). A variable named
// "password" holding a protected value is handed over decrypted. `input`, when not empty, is the child's standard
// input (the secrets a script reads there, never on its command line).
int32_t exportScriptEnvironment(const std::string& commandLine, const std::map<std::string, std::string>& environment,
                                std::string& output, const std::string& input = std::string());
// As runOracleCommand, started as an account of the host: with its password a log-on of the account, without one the
// agent's service log-on for it. An account the host does not know, or that has no user of this host to run as,
// gives -1 (logged at WARN) and runs nothing. An empty user name runs in the agent's own account.
int32_t runCommandAsUser(const std::string& commandLine, const std::string& user, const std::string& password,
                         std::string& output);
// As runCommandAsUser, with variables set in the child's environment only (never the agent's).
int32_t runCommandAsUser(const std::string& commandLine, const std::string& user, const std::string& password,
                         const std::map<std::string, std::string>& environment, std::string& output);
// Called once the account has logged on, before anything runs, with the token the child will run with (none: the
// agent's own account), to make ready what the child reads; the run goes on only when it answers true.
using BeforeRun = std::function<bool(const platform::TokenHandle& token)>;
// As runCommandAsUser, with what the child needs made ready for its account first; -1 and nothing run when that
// fails.
int32_t runCommandAsUser(const std::string& commandLine, const std::string& user, const std::string& password,
                         const std::map<std::string, std::string>& environment, const BeforeRun& beforeRun,
                         std::string& output);
// The command line in double quotes.
int32_t runQuotedCommand(const std::string& commandLine, std::string& output);
// Deletes every file below a folder and keeps the folders ("del /S /Q"), following no symbolic link; a path with a
// "." or ".." component, or naming a drive, share or device as a whole, is refused (-1) before anything is removed.
// The output lists each file removed ("Deleted file - <path>").
int32_t deleteTree(const std::string& path, std::string& output);

// The connect part of a SQL*Plus connect argument: up to five trailing "|" fields cut off, each at the last "|" of
// what is left.
std::string extractConnectString(const std::string& connectArgument);
// The output without its leading and trailing blanks, CRs and LFs (tabs stay).
std::string trimOutput(const std::string& output);
// The form a command-line word takes so that the child receives it whole: in double quotes, a double quote inside
// as \", and a final backslash outside the quotes.
std::string quoteCommandWord(const std::string& word);

// While it lives, the Oracle runs of the calling thread belong to a job that may be cancelled: `cancelled` is asked
// before each start and whenever a job's cancel is announced (CancelNotifier), from any thread; once it answers true
// the running child is ended with its process group and the run gives -1.
class OracleRunCancelScope {
public:
    explicit OracleRunCancelScope(std::function<bool()> cancelled);
    ~OracleRunCancelScope();
    OracleRunCancelScope(const OracleRunCancelScope&) = delete;
    OracleRunCancelScope& operator=(const OracleRunCancelScope&) = delete;

private:
    std::function<bool()> previous_;
};

// While it lives the calling thread's Oracle runs do not end with the job's cancel, inside a cancelled scope too: the
// runs that undo what a cancelled job holds (its hot-backup mode, its RMAN sessions, the autobackup it switched off)
// must still run.
class OracleCleanupRunScope : public OracleRunCancelScope {
public:
    OracleCleanupRunScope() : OracleRunCancelScope(nullptr) {}
};

class SessionContext;
// The cancel check of a job's session for OracleRunCancelScope; never cancelled without a session.
std::function<bool()> sessionCancelCheck(const SessionContext* session);
