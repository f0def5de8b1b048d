#include "hostagents/zurozira/oracle/oracle_script_runner.h"

#include "hostagents/platform/accounts.h"
#include "hostagents/platform/directory_tree.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/zurozira/common/child_process_runner.h"
#include "hostagents/zurozira/common/impersonation.h"
#include "hostagents/zurozira/common/plain_name.h"
#include "hostagents/zurozira/common/protected_values.h"
#include "hostagents/zurozira/constants/config_key_ids.h"
#include "hostagents/zurozira/core/cancel_notifier.h"
#include "hostagents/zurozira/core/config_numbers.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/session/session_context.h"
#include "rux/common/utils/string_utils.h"

#include <openssl/crypto.h>

#include <vector>

namespace {

// Output kept of one run: its first and its last this many bytes.
constexpr size_t kKeptOutputHalf = 8u * 1024 * 1024;
// OracleSqlTimeout is held within a second and a week.
constexpr int32_t kLongestSqlSeconds = 7 * 24 * 3600;

thread_local std::function<bool()> tOracleCancelled;

// Keeps the first and the last kKeptOutputHalf bytes of the output and counts what lies between. Takes output as it
// comes, lines or not, so a child that writes without line feeds is held to the same bound.
class OracleOutputReceiver : public ChildProcessIOReceiver {
public:
    void attach(ChildProcess&, ChildProcessRunner&) override {}
    void deliverLines(std::string& pending, bool) override
    {
        if (!pending.empty())
            write(pending);
        pending.clear();
    }
    void write(const std::string& text) override
    {
        size_t used = 0;
        if (head_.size() < kKeptOutputHalf) {
            used = std::min(text.size(), kKeptOutputHalf - head_.size());
            head_.append(text, 0, used);
        }
        tail_.append(text, used, std::string::npos);
        // The tail may grow to twice its bound before its front goes, so trimming costs little per byte.
        if (tail_.size() > 2 * kKeptOutputHalf) {
            const size_t excess = tail_.size() - kKeptOutputHalf;
            dropped_ += excess;
            tail_.erase(0, excess);
        }
    }
    std::string getText() override
    {
        if (tail_.size() > kKeptOutputHalf) {
            dropped_ += tail_.size() - kKeptOutputHalf;
            tail_.erase(0, tail_.size() - kKeptOutputHalf);
        }
        return head_ + tail_;
    }
    uint64_t dropped() const { return dropped_; }

private:
    std::string head_;
    std::string tail_;
    uint64_t dropped_ = 0;
};

// The passwords a wrapper reads from its standard input, wiped when the run is over.
class OracleSecretInput : public ChildProcessIOReceiver {
public:
    explicit OracleSecretInput(std::string text) : text_(std::move(text)) {}
    ~OracleSecretInput() override
    {
        if (!text_.empty())
            OPENSSL_cleanse(text_.data(), text_.size());
    }
    void attach(ChildProcess&, ChildProcessRunner&) override {}
    void write(const std::string&) override {}
    std::string getText() override { return text_; }

private:
    std::string text_;
};

// One run as runOracle carries it out.
struct OracleRun {
    std::string commandLine;
    std::string input; // the passwords, one line each
    std::map<std::string, std::string> environment;
    platform::TokenHandle token; // the account to start as; none: the agent's own
    int timeLimitSeconds = 0;    // 0: none
};

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// Removes, after each occurrence of `marker`, everything up to the next "@" (or the end); the marker stays.
void removeUpToAt(std::string& text, const std::string& marker)
{
    for (size_t found = text.find(marker); found != std::string::npos; found = text.find(marker, found + 1)) {
        const size_t begin = found + marker.size();
        const size_t at = text.find('@', begin);
        text.erase(begin, (at == std::string::npos ? text.size() : at) - begin);
    }
}

// The command line as logged: the account part of the wrappers' connect texts left out, so that neither a user
// name nor a password (should a caller's line still hold one) is written.
std::string oracleLogText(const std::string& commandLine)
{
    std::string text = commandLine;
    if (contains(text, "sqlplusShell.bat") || contains(text, "rmanShell.bat")) {
        removeUpToAt(text, ".bat");
        if (contains(commandLine, "rmanShell.bat") && !contains(commandLine, "NOCATALOG"))
            removeUpToAt(text, "CATALOG");
    }
    return text;
}

bool endsWithNoCase(const std::string& text, const std::string& suffix)
{
    return text.size() >= suffix.size() && equalsNoCase(text.substr(text.size() - suffix.size()), suffix);
}

// SQL*Plus runs and plain commands end at OracleSqlTimeout; RMAN and batch files run until they end (a backup or a
// restore may rightly take many hours), or until the job is cancelled or the agent stops.
int timeLimitFor(const std::string& commandLine)
{
    const std::vector<std::string> words = ChildProcess::splitCommandLine(commandLine);
    const std::string program = words.empty() ? std::string() : words[0];
    const bool batch = endsWithNoCase(program, ".bat") || endsWithNoCase(program, ".cmd");
    if (batch && !endsWithNoCase(program, "sqlplusShell.bat"))
        return 0;
    return configIntInRange(kConfigOracleSqlTimeout, 1, kLongestSqlSeconds);
}

bool cancelRequested(const std::function<bool()>& cancelled) { return cancelled && cancelled(); }

int32_t runOracle(const OracleRun& run, std::string& output)
{
    output.clear();
    const std::string logText = oracleLogText(run.commandLine);
    if (!contains(logText, "OracleAppMount"))
        LOG_DEBUG("Executing %s\n", logText);

    const std::function<bool()> cancelled = tOracleCancelled;
    int32_t result = -1;
    if (cancelRequested(cancelled)) {
        LOG_WARN("runOracleCommand: the job is cancelled; not starting %s\n", logText);
    } else {
        OracleOutputReceiver receiver;
        OracleSecretInput input(run.input);
        ChildProcessRunner runner(ChildArgumentVector{{run.commandLine}}, run.input.empty() ? nullptr : &input,
                                  &receiver);
        runner.addEnvironment(run.environment);
        if (run.token)
            runner.setLogonToken(run.token);
        // A cancel announced while the child runs ends it at once; one announced before the wake-up was in place is
        // seen by the check after it.
        CancelNotifier::instance()->add(&runner, [&runner, cancelled] {
            if (cancelRequested(cancelled))
                runner.quitRequested.store(true);
        });
        if (cancelRequested(cancelled))
            runner.quitRequested.store(true);
        const int status = runner.run(run.timeLimitSeconds);
        CancelNotifier::instance()->remove(&runner);
        if (status == ChildProcessRunner::kExited && runner.exitCode == 0)
            result = 0;
        else if (status == ChildProcessRunner::kCancelled)
            LOG_WARN("runOracleCommand: cancelled with the job: %s\n", logText);
        output = trimOutput(receiver.getText());
        if (receiver.dropped() > 0)
            LOG_WARN("runOracleCommand: output of %s cut to its first and last %llu bytes, %llu bytes left out\n",
                     logText, static_cast<unsigned long long>(kKeptOutputHalf),
                     static_cast<unsigned long long>(receiver.dropped()));
    }
    LOG_DEBUG("Result: %s\n", output.empty() ? std::string("<no stdout available>") : output);
    return result;
}

// Takes the password out of one "<user>/<password>@<service> ..." text: the text with the password left out, and
// the password. A "@" or "|" inside the password stays in it: the service is what follows the last "@". Without a
// "/" there is no password (operating-system log-on).
std::string withoutPassword(const std::string& logon, std::string& password)
{
    password.clear();
    const size_t slash = logon.find('/');
    if (slash == std::string::npos)
        return logon;
    size_t end = logon.rfind('@');
    if (end == std::string::npos || end < slash) {
        end = logon.find(' ', slash);
        if (end == std::string::npos)
            end = logon.size();
    }
    password = logon.substr(slash + 1, end - slash - 1);
    return logon.substr(0, slash + 1) + logon.substr(end);
}

std::string unquoted(std::string text)
{
    if (!text.empty() && text.front() == '"')
        text.erase(0, 1);
    if (!text.empty() && text.back() == '"')
        text.pop_back();
    return text;
}

// A password that cannot travel as one line of input cannot be handed over.
bool fitsOneLine(const std::string& password) { return password.find_first_of("\r\n") == std::string::npos; }

void wipe(std::string& secret)
{
    if (!secret.empty())
        OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}

} // namespace

OracleRunCancelScope::OracleRunCancelScope(std::function<bool()> cancelled) : previous_(std::move(tOracleCancelled))
{
    tOracleCancelled = std::move(cancelled);
}

OracleRunCancelScope::~OracleRunCancelScope() { tOracleCancelled = std::move(previous_); }

std::function<bool()> sessionCancelCheck(const SessionContext* session)
{
    return [session] { return session != nullptr && session->isCancelled(); };
}

std::string extractConnectString(const std::string& connectArgument)
{
    std::string connect = connectArgument;
    for (int field = 0; field < 5; ++field) {
        const size_t bar = connect.rfind('|');
        if (bar == std::string::npos)
            break;
        connect.erase(bar);
    }
    return connect;
}

std::string trimOutput(const std::string& output)
{
    const size_t begin = output.find_first_not_of(" \r\n");
    if (begin == std::string::npos)
        return std::string();
    return output.substr(begin, output.find_last_not_of(" \r\n") - begin + 1);
}

std::string quoteCommandWord(const std::string& word)
{
    size_t end = word.size();
    while (end > 0 && word[end - 1] == '\\')
        --end;
    std::string quoted = "\"";
    for (size_t i = 0; i < end; ++i) {
        if (word[i] == '"')
            quoted += '\\';
        quoted += word[i];
    }
    quoted += '"';
    return quoted + word.substr(end);
}

OracleScriptRunner::OracleScriptRunner()
    : scriptFolder_(InstallationPaths::instance()->installDir + "\\tal_scripts"),
      touchFolder_(InstallationPaths::instance()->installDir + "\\touch")
{}

namespace {

// The wrapper run of a script ("@" and its quoted path) or of a statement (quoted), `work` as the command line
// gives it.
int32_t runSqlPlus(const std::string& scriptFolder, const std::string& connectArgument, const std::string& work,
                   std::string& output, const std::string& extra)
{
    OracleRun run;
    std::string password;
    const std::string connect = withoutPassword(unquoted(extractConnectString(connectArgument)), password);
    run.commandLine =
        quoteCommandWord(scriptFolder + "\\sqlplusShell.bat") + " " + quoteCommandWord(connect) + " " + work;
    if (!extra.empty())
        run.commandLine += " " + quoteCommandWord(extra);
    if (!fitsOneLine(password)) {
        wipe(password);
        output.clear();
        LOG_WARN("OracleScriptRunner: a password holding a line break cannot be handed to SQL*Plus\n");
        return -1;
    }
    run.input = password + "\n";
    wipe(password);
    run.timeLimitSeconds = timeLimitFor(run.commandLine);
    const int32_t result = runOracle(run, output);
    wipe(run.input);
    return result;
}

} // namespace

int32_t OracleScriptRunner::runSqlScript(const std::string& connectArgument, const std::string& file,
                                         std::string& output, const std::string& extra) const
{
    return runSqlPlus(scriptFolder_, connectArgument, "@" + quoteCommandWord(scriptFolder_ + "\\" + file), output,
                      extra);
}

int32_t OracleScriptRunner::runSqlStatement(const std::string& connectArgument, const std::string& statement,
                                            std::string& output, const std::string& extra) const
{
    return runSqlPlus(scriptFolder_, connectArgument, quoteCommandWord(statement), output, extra);
}


int32_t OracleScriptRunner::runRmanScript(const std::string& connectString, const std::string& commandFile,
                                          const std::string& logFile, std::string& output) const
{
    // "TARGET <user>/<password>@<service>[ as <role>]" then " NOCATALOG" or " CATALOG <user>/<password>@<database>".
    const std::string text = unquoted(connectString);
    std::string target = text;
    std::string catalog;
    std::string tail;
    const std::string noCatalog = " NOCATALOG";
    const size_t catalogAt = text.rfind(" CATALOG ");
    if (text.size() >= noCatalog.size() && text.compare(text.size() - noCatalog.size(), noCatalog.size(), noCatalog) == 0) {
        target = text.substr(0, text.size() - noCatalog.size());
        tail = noCatalog;
    } else if (catalogAt != std::string::npos) {
        target = text.substr(0, catalogAt);
        catalog = text.substr(catalogAt + 9);
    }
    std::string targetPassword;
    std::string catalogPassword;
    std::string connect = withoutPassword(target, targetPassword);
    if (catalogAt != std::string::npos && tail.empty())
        connect += " CATALOG " + withoutPassword(catalog, catalogPassword);
    connect += tail;

    OracleRun run;
    run.commandLine = quoteCommandWord(scriptFolder_ + "\\rmanShell.bat") + " " + quoteCommandWord(connect) + " " +
                      quoteCommandWord(commandFile) + " " + quoteCommandWord(logFile);
    if (!fitsOneLine(targetPassword) || !fitsOneLine(catalogPassword)) {
        wipe(targetPassword);
        wipe(catalogPassword);
        output.clear();
        LOG_WARN("OracleScriptRunner::runRmanScript: a password holding a line break cannot be handed to RMAN\n");
        return -1;
    }
    run.input = targetPassword + "\n" + catalogPassword + "\n";
    wipe(targetPassword);
    wipe(catalogPassword);
    const int32_t result = runOracle(run, output);
    wipe(run.input);
    return result;
}

int32_t runOracleCommand(const std::string& commandLine, std::string& output)
{
    OracleRun run;
    run.commandLine = commandLine;
    run.timeLimitSeconds = timeLimitFor(commandLine);
    return runOracle(run, output);
}

int32_t exportScriptEnvironment(const std::string& commandLine, const std::map<std::string, std::string>& environment,
                                std::string& output, const std::string& input)
{
    OracleRun run;
    run.commandLine = commandLine;
    run.input = input;
    run.timeLimitSeconds = timeLimitFor(commandLine);
    run.environment = environment;
    auto password = run.environment.find("password");
    if (password != run.environment.end() && !password->second.empty()) {
        // An empty result means the value was not a protected one: it is handed over as given.
        std::string plain = decryptString(password->second);
        if (!plain.empty()) {
            wipe(password->second);
            password->second = std::move(plain);
        }
    }
    const int32_t result = runOracle(run, output);
    for (auto& [name, value] : run.environment)
        if (name == "password")
            wipe(value);
    return result;
}

int32_t runCommandAsUser(const std::string& commandLine, const std::string& user, const std::string& password,
                         std::string& output)
{
    return runCommandAsUser(commandLine, user, password, {}, output);
}

int32_t runCommandAsUser(const std::string& commandLine, const std::string& user, const std::string& password,
                         const std::map<std::string, std::string>& environment, std::string& output)
{
    return runCommandAsUser(commandLine, user, password, environment, BeforeRun(), output);
}

int32_t runCommandAsUser(const std::string& commandLine, const std::string& user, const std::string& password,
                         const std::map<std::string, std::string>& environment, const BeforeRun& beforeRun,
                         std::string& output)
{
    OracleRun run;
    run.commandLine = commandLine;
    run.timeLimitSeconds = timeLimitFor(commandLine);
    run.environment = environment;
    output.clear();
    if (user.empty())
        return beforeRun && !beforeRun(nullptr) ? -1 : runOracle(run, output);

    // The impersonator holds the password log-on's token until the run is over.
    WinImpersonator impersonator;
    if (password.empty()) {
        run.token = logonServiceForUser(user);
    } else if (!impersonator.logon(user, password, &run.token)) {
        run.token.reset();
    }
    if (!run.token) {
        LOG_WARN("runCommandAsUser: the account %s cannot log on here (%s); not running %s\n", user,
                 SystemError(static_cast<int32_t>(platform::getLastError())), oracleLogText(commandLine));
        return -1;
    }
    if (!run.token->linuxIdentity) {
        // Started with this token the child would run as the agent itself, which the caller did not ask for.
        LOG_WARN("runCommandAsUser: the account %s has no user of this host to run as; not running %s\n", user,
                 oracleLogText(commandLine));
        return -1;
    }
    if (beforeRun && !beforeRun(run.token))
        return -1;
    return runOracle(run, output);
}

int32_t runQuotedCommand(const std::string& commandLine, std::string& output)
{
    return runOracleCommand("\"" + commandLine + "\"", output);
}

int32_t deleteTree(const std::string& path, std::string& output)
{
    output.clear();
    LOG_DEBUG("Executing del /S /Q \"%s\"\n", path);
    // A "." or ".." would make the path name some other folder than the one written: refused before anything goes.
    if (holdsDotElement(path)) {
        output = "The path " + path + " names a folder through \".\" or \"..\"; nothing was deleted.";
        LOG_WARN("deleteTree: %s\n", output);
        return -1;
    }
    std::vector<std::string> deleted;
    const bool removed = platform::deleteFilesInTree(path, deleted);
    const uint32_t error = platform::getLastError();
    for (const std::string& file : deleted)
        output += (output.empty() ? "" : "\n") + std::string("Deleted file - ") + file;
    int32_t result = 0;
    if (!removed) {
        const std::string reason = error == platform::ERROR_FILE_NOT_FOUND
                                       ? "Could Not Find " + path
                                       : path + " - " + SystemError(static_cast<int32_t>(error)).message();
        output += (output.empty() ? "" : "\n") + reason;
        // Nothing there is nothing left to delete, as "del" sees it; anything else left files behind.
        result = error == platform::ERROR_FILE_NOT_FOUND ? 0 : -1;
    }
    LOG_DEBUG("Result: %s\n", output.empty() ? std::string("<no stdout available>") : output);
    return result;
}
