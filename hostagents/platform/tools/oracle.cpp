// The stand-in of Oracle's SQL*Plus, RMAN, asmcmd, crsctl and srvctl that zur-seed-platform puts in the root's tools/
// under those names; it acts by the name it runs as (crsctl and srvctl: oracle_crs_stand_in.h). Logged on to the ASM
// instance (ORACLE_SID or the identifier "+ASM", "/ AS SYSASM" by the instance's owner) SQL*Plus answers the ASM statements of oracle_asm_stand_in.h. It serves the databases of oracle/<SID>.xml (oracle_databases.h) and
// knows a small set of commands that grows with the agent's needs; anything else is an error, so nothing it does
// not understand ever counts as done. Log-ons come only on its input (CONNECT), never from its command line, so no
// password is ever seen in a process listing. Every run is recorded in oracle/record.txt without its passwords, RMAN's
// command files with their whole text.
//
//   sqlplus -version | sqlplus [-S] [-L] /nolog [@<file> [<argument> ...]]
//     Input: CONNECT <logon> [AS <role>], WHENEVER SQLERROR|OSERROR EXIT [SUCCESS|FAILURE|WARNING|SQL.SQLCODE|n]
//     and CONTINUE, SET (HEADING, FEEDBACK, PAGESIZE and DEFINE are honoured, the rest accepted), PROMPT, REM, --,
//     DEFINE, @<file> [<argument> ...] (&1 ... in the file's lines; "&&n" too), EXIT and QUIT [code], SHUTDOWN
//     [mode] (administrative log-ons only; a database with keepopen="true" stays up), and the statements it answers:
//     select '<text>' from dual, the database's views of oracle_db_stand_in.h and the backup side's statements of
//     oracle_backup_stand_in.h. A log-on it refuses prints ORA-01017 and leaves the run
//     unconnected (exit 0 at the end, as SQL*Plus) unless WHENEVER SQLERROR EXIT came first; a file it cannot open
//     prints SP2-0310 and counts as an operating-system error (WHENEVER OSERROR); any other statement is ORA-00900.
//   rman [log[=]<file> [append]] [cmdfile[=]<file> | @<file>] [nocatalog]
//     Commands end at ";" (a { } block at its closing brace): CONNECT TARGET <logon> [AS SYSBACKUP], CONNECT
//     CATALOG <logon>, @<file>, EXIT, QUIT, RUN { ... }, the backup commands of oracle_backup_stand_in.h and the
//     image-copy, catalog and retention commands of oracle_rman_stand_in.h; "#" starts a comment. Anything else is
//     RMAN-00558 and the run ends
//     with exit code 1, as RMAN does on its first error. Its output goes to standard output and, with a log, is
//     appended to the log too (RMAN itself writes only the log then). While the FIFO oracle/rman-hold is there, a
//     run waits before its first command until the FIFO has been opened for writing and closed: a long run.
// The restore's batch files log on by the operating system on the command line, which carries no password:
// "sqlplus [-L] / as sysdba @<file>" and "rman target / [nocatalog] cmdfile=<file> log=<file> append", a file name
// also in single quotes; the restore side's statements and commands are those of oracle_restore_stand_in.h.
// orakill <SID> <spid> (zur-oracle seeded as orakill) ends the session of that database whose server process is
// <spid>; the stand-in numbers each session's server process as the session's SID (v$process.spid).
// A logon is <user>/<password>[@<identifier>] or /[@<identifier>]; a part in double quotes is taken as written ("" a
// quote inside it), an unquoted user name without regard to case. The identifier is a SID or a service of a
// database; without one, ORACLE_SID names it.
#include "hostagents/platform/atomic_file.h"
#include "hostagents/platform/oracle_asm.h"
#include "hostagents/platform/oracle_databases.h"
#include "hostagents/platform/path_mapping.h"
#include "hostagents/platform/platform_root.h"
#include "hostagents/platform/tools/oracle_asm_stand_in.h"
#include "hostagents/platform/tools/oracle_backup_stand_in.h"
#include "hostagents/platform/tools/oracle_crs_stand_in.h"
#include "hostagents/platform/tools/oracle_db_stand_in.h"
#include "hostagents/platform/tools/oracle_rman_stand_in.h"
#include "hostagents/platform/tools/oracle_restore_stand_in.h"
#include "hostagents/platform/tools/oracle_stand_in_text.h"
#include "hostagents/platform/tools/stand_in_hold.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <optional>
#include <pwd.h>
#include <sys/stat.h>
#include <regex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kMaxNesting = 20;

std::string upper(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

bool sameText(const std::string& a, const std::string& b) { return upper(a) == upper(b); }

std::string trimmed(const std::string& text)
{
    const size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos)
        return std::string();
    return text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1);
}

std::string recorded(const std::string& text) { return oracle_stand_in_text::recordedText(text); }

// A statement as recorded: a password given by IDENTIFIED BY is left out.
std::string recordedStatement(const std::string& text)
{
    std::string shown = text;
    const std::string key = "IDENTIFIED BY";
    for (size_t at = upper(shown).find(key); at != std::string::npos; at = upper(shown).find(key, at + 1)) {
        size_t begin = shown.find_first_not_of(" \t\r\n", at + key.size());
        if (begin == std::string::npos)
            break;
        size_t end = begin;
        if (shown[begin] == '"') {
            end = shown.find('"', begin + 1);
            end = end == std::string::npos ? shown.size() : end + 1;
        } else {
            end = shown.find_first_of(" \t\r\n;", begin);
            end = end == std::string::npos ? shown.size() : end;
        }
        shown.replace(begin, end - begin, "***");
    }
    return recorded(shown);
}

std::string osUser()
{
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(::geteuid(), &pw, buffer.data(), buffer.size(), &found) != 0 || !found)
        return std::to_string(::geteuid());
    return pw.pw_name;
}

std::string releaseVersion()
{
    std::string text;
    if (platform::readWholeFile(platform::platformPath("oracle/sqlplus.conf"), text)) {
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            line = trimmed(line);
            if (line.rfind("version=", 0) == 0 && line.size() > 8)
                return trimmed(line.substr(8));
        }
    }
    return "19.0.0.0.0";
}

// The database's DBID as its own views answer it (its file's `dbid`); a database file without one gets a number that
// stands for it, the same in every run.
std::string databaseId(const platform::OracleDatabase& database)
{
    if (!database.dbid.empty())
        return database.dbid;
    unsigned long hash = 5381;
    for (char c : upper(database.sid))
        hash = (hash * 33 + static_cast<unsigned char>(c)) % 4000000000UL;
    return std::to_string(1000000000UL + hash % 3000000000UL);
}

// Reads a text in quotes from `at` (on the opening one) to past the closing one; a doubled quote stands for one.
// False when no closing quote comes (`value` then holds the rest).
bool readQuoted(const std::string& text, size_t& at, char quote, std::string& value)
{
    value.clear();
    for (++at; at < text.size(); ++at) {
        if (text[at] == quote) {
            if (at + 1 < text.size() && text[at + 1] == quote) {
                value += quote;
                ++at;
                continue;
            }
            ++at;
            return true;
        }
        value += text[at];
    }
    return false;
}

// Reads one part of a logon or an argument: a double-quoted text ("" a quote) or the characters up to one of
// `stops` or a blank. Sets `quoted`.
std::string readPart(const std::string& text, size_t& at, const char* stops, bool& quoted)
{
    std::string part;
    quoted = at < text.size() && text[at] == '"';
    if (quoted) {
        readQuoted(text, at, '"', part);
        return part;
    }
    while (at < text.size() && !std::strchr(stops, text[at]) && !std::isspace(static_cast<unsigned char>(text[at])))
        part += text[at++];
    return part;
}

// Words of an argument list: double-quoted texts or blank-separated words.
std::vector<std::string> splitArguments(const std::string& text)
{
    std::vector<std::string> words;
    size_t at = 0;
    for (;;) {
        at = text.find_first_not_of(" \t\r\n", at);
        if (at == std::string::npos)
            return words;
        bool quoted = false;
        words.push_back(readPart(text, at, "", quoted));
    }
}

struct Logon {
    std::string user;
    bool userQuoted = false;
    std::optional<std::string> password;
    std::string identifier;
    std::string role; // upper case, empty for none
    bool osAuthentication = false;
};

// "<logon> [AS <role>]"; false when it does not read as one.
bool parseLogon(const std::string& text, Logon& logon)
{
    size_t at = text.find_first_not_of(" \t\r\n");
    if (at == std::string::npos)
        return false;
    bool quoted = false;
    if (text[at] == '/') {
        logon.osAuthentication = true;
    } else {
        logon.user = readPart(text, at, "/@", logon.userQuoted);
        if (logon.user.empty())
            return false;
    }
    if (at < text.size() && text[at] == '/') {
        ++at;
        if (!logon.osAuthentication)
            logon.password = readPart(text, at, "@", quoted);
    }
    if (at < text.size() && text[at] == '@') {
        ++at;
        logon.identifier = readPart(text, at, "", quoted);
    }
    std::vector<std::string> rest = splitArguments(text.substr(std::min(at, text.size())));
    if (rest.size() == 2 && sameText(rest[0], "AS")) {
        logon.role = upper(rest[1]);
        return true;
    }
    return rest.empty();
}

struct Refusal {
    int code = 0;
    std::string text;
};

bool holdsRole(const platform::OracleUser& user, const std::string& role)
{
    std::string list = user.role;
    std::replace(list.begin(), list.end(), ',', ' ');
    for (const std::string& held : splitArguments(list)) {
        if (sameText(held, role))
            return true;
    }
    return false;
}

// Logs on: the database and the account, or why not. `administrative` asks for a role (RMAN's target).
std::optional<Refusal> logOn(const Logon& logon, bool administrative, platform::OracleDatabase& database,
                             std::string& account)
{
    std::string identifier = logon.identifier;
    if (identifier.empty()) {
        const char* sid = std::getenv("ORACLE_SID");
        if (!sid || !*sid)
            return Refusal{12162, "ORA-12162: TNS:net service name is incorrectly specified"};
        identifier = sid;
    }
    if (!platform::findOracleDatabase(identifier, database))
        return Refusal{12154, "ORA-12154: TNS:could not resolve the connect identifier specified"};
    const bool asRole = !logon.role.empty() || administrative;
    if (logon.osAuthentication) {
        if (!database.osAuthentication)
            return Refusal{1017, "ORA-01017: invalid username/password; logon denied"};
        account = asRole ? "SYS" : "/";
    } else {
        if (!logon.password || logon.password->empty())
            return Refusal{1005, "ORA-01005: null password given; logon denied"};
        const platform::OracleUser* match = nullptr;
        for (const platform::OracleUser& user : database.users) {
            const bool sameName = logon.userQuoted ? user.name == logon.user : sameText(user.name, logon.user);
            if (sameName && user.password == *logon.password)
                match = &user;
        }
        if (!match)
            return Refusal{1017, "ORA-01017: invalid username/password; logon denied"};
        const std::string role = logon.role.empty() ? "SYSDBA" : logon.role;
        if (asRole && !holdsRole(*match, role))
            return Refusal{1031, "ORA-01031: insufficient privileges"};
        account = match->name;
    }
    const std::string status = upper(database.status);
    if (!asRole && status == "SHUTDOWN")
        return Refusal{1034, "ORA-01034: ORACLE not available"};
    if (!asRole && status == "MOUNTED")
        return Refusal{1033, "ORA-01033: ORACLE initialization or shutdown in progress"};
    return std::nullopt;
}

std::string logonRecord(const Logon& logon)
{
    std::string text = logon.osAuthentication ? "/" : logon.user;
    if (!logon.identifier.empty())
        text += "@" + logon.identifier;
    if (!logon.role.empty())
        text += " as " + logon.role;
    return recorded(text);
}

// A file named by the agent (a Windows path) read whole; false when it cannot be.
bool readNamedFile(const std::string& name, std::string& content)
{
    const std::string path = platform::hostPath(name);
    return !path.empty() && platform::readWholeFile(path, content);
}

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

void record(const std::string& line)
{
    if (int err = platform::appendOracleRecord(line + "\n"))
        std::fprintf(stderr, "zur-oracle: cannot write the record (errno %d)\n", err);
}

// ---- SQL*Plus ------------------------------------------------------------------------------------------------------

class SqlPlus {
public:
    explicit SqlPlus(bool silent) : silent_(silent) {}

    // Runs lines until EXIT or their end; the exit code when the run ends, none to go on.
    std::optional<int> runLines(const std::vector<std::string>& lines, const std::vector<std::string>& arguments,
                                int depth)
    {
        std::string buffer;
        for (const std::string& raw : lines) {
            const std::string line = substitute(raw, arguments);
            const std::string text = trimmed(line);
            if (!buffer.empty()) {
                if (text.empty()) { // a blank line ends a statement without running it, as SQL*Plus does
                    buffer.clear();
                    continue;
                }
                if (text == "/") {
                    if (auto code = runStatement(buffer))
                        return code;
                    buffer.clear();
                    continue;
                }
                buffer += "\n" + line;
                if (text.back() == ';') {
                    if (auto code = runStatement(buffer))
                        return code;
                    buffer.clear();
                }
                continue;
            }
            if (text.empty() || text == "/")
                continue;
            if (auto handled = runCommand(text, depth)) {
                if (*handled >= 0)
                    return *handled;
                continue;
            }
            buffer = line;
            if (text.back() == ';') {
                if (auto code = runStatement(buffer))
                    return code;
                buffer.clear();
            }
        }
        return std::nullopt;
    }

    // Standard input, line by line, as it comes.
    int runInput()
    {
        std::vector<std::string> lines;
        for (std::string line; std::getline(std::cin, line);) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            lines.push_back(line);
        }
        return runLines(lines, {}, 0).value_or(0);
    }

    // The operating system's log-on given on the command line ("/ as sysdba"): it carries no password.
    std::optional<int> connectAtStart(const std::string& logon)
    {
        const int code = connect(logon);
        return code == -1 ? std::nullopt : std::optional<int>(code);
    }

    std::optional<int> runFile(const std::string& name, const std::vector<std::string>& arguments, int depth)
    {
        record("script " + recorded(name));
        if (depth >= kMaxNesting) {
            std::printf("SP2-0309: SQL*Plus command procedures may only be nested to a depth of 20.\n");
            return std::nullopt;
        }
        std::string content;
        if (!readNamedFile(name, content)) {
            std::printf("SP2-0310: unable to open file \"%s\"\n", name.c_str());
            return onError(osError_, 1);
        }
        return runLines(linesOf(content), arguments, depth + 1);
    }

private:
    struct Whenever {
        bool exit = false;
        std::string code; // SUCCESS, FAILURE, WARNING, SQL.SQLCODE or a number
    };

    std::string substitute(const std::string& line, const std::vector<std::string>& arguments) const
    {
        if (!define_ || line.find('&') == std::string::npos)
            return line;
        std::string out;
        for (size_t at = 0; at < line.size();) {
            size_t amp = line.find('&', at);
            if (amp == std::string::npos) {
                out += line.substr(at);
                break;
            }
            out += line.substr(at, amp - at);
            size_t digits = amp + 1;
            if (digits < line.size() && line[digits] == '&')
                ++digits;
            size_t end = digits;
            while (end < line.size() && std::isdigit(static_cast<unsigned char>(line[end])))
                ++end;
            size_t index = end > digits ? std::strtoul(line.substr(digits, end - digits).c_str(), nullptr, 10) : 0;
            if (index >= 1 && index <= arguments.size()) {
                out += arguments[index - 1];
                if (end < line.size() && line[end] == '.') // "&1." ends the name; the dot goes
                    ++end;
                at = end;
            } else {
                out += line.substr(amp, end - amp); // not an argument of this run: left as written
                at = end;
            }
        }
        return out;
    }

    // SQL*Plus's own commands: -1 handled, a code to end the run, none when the line is a statement.
    std::optional<int> runCommand(const std::string& text, int depth)
    {
        if (text[0] == '@') {
            std::string rest = text.substr(text[1] == '@' ? 2 : 1);
            size_t at = rest.find_first_not_of(" \t");
            if (at == std::string::npos) {
                std::printf("SP2-1506: START, @ or @@ command has no arguments\n");
                return -1;
            }
            bool quoted = false;
            const std::string file = readPart(rest, at, "", quoted);
            auto code = runFile(file, splitArguments(rest.substr(std::min(at, rest.size()))), depth);
            return code ? *code : -1;
        }
        if (text.rfind("--", 0) == 0)
            return -1;
        std::istringstream words(text);
        std::string word;
        words >> word;
        std::string command = upper(word);
        if (command.size() > 1 && command.back() == ';') // "exit;" is EXIT
            command.pop_back();
        std::string rest = trimmed(text.substr(word.size()));
        if (!rest.empty() && rest.back() == ';')
            rest = trimmed(rest.substr(0, rest.size() - 1));
        if (command == "REM" || command == "REMARK")
            return -1;
        if (command == "CONNECT" || command == "CONN")
            return connect(rest);
        if (command == "WHENEVER")
            return whenever(rest);
        if (command == "SHUTDOWN")
            return shutdown(rest);
        if (command == "SET") {
            set(rest);
            return -1;
        }
        if (command == "PROMPT") {
            std::printf("%s\n", rest.c_str());
            return -1;
        }
        if (command == "DEFINE" || command == "SPOOL" || command == "SHOW")
            return -1;
        if (command == "EXIT" || command == "QUIT") {
            record("exit " + recorded(rest));
            return exitCode(upper(splitArguments(rest).empty() ? "SUCCESS" : splitArguments(rest)[0]));
        }
        return std::nullopt;
    }

    int exitCode(const std::string& word) const
    {
        if (word == "SUCCESS")
            return 0;
        if (word == "FAILURE")
            return 1;
        if (word == "WARNING")
            return 2;
        if (word == "SQL.SQLCODE")
            return lastCode_ % 256;
        char* end = nullptr;
        long value = std::strtol(word.c_str(), &end, 10);
        return end && *end == '\0' && !word.empty() ? static_cast<int>(value & 0xff) : 0;
    }

    std::optional<int> onError(const Whenever& rule, int code)
    {
        lastCode_ = code;
        if (!rule.exit)
            return std::nullopt;
        record("exit on error " + std::to_string(code));
        return exitCode(rule.code.empty() ? "FAILURE" : rule.code);
    }

    int connect(const std::string& text)
    {
        Logon logon;
        if (!parseLogon(text, logon)) {
            std::printf("SP2-0306: Invalid option.\nUsage: CONN[ECT] [{logon|/|proxy} [AS {SYSDBA|SYSOPER|SYSASM}]]\n");
            record("connect refused: no logon");
            return -1;
        }
        connected_ = false;
        asm_ = false;
        const char* sid = std::getenv("ORACLE_SID");
        const std::string identifier = logon.identifier.empty() && sid ? sid : logon.identifier;
        if (identifier == platform::kAsmSid)
            return connectAsm(logon);
        platform::OracleDatabase database;
        std::string account;
        if (auto refusal = logOn(logon, false, database, account)) {
            record("connect " + logonRecord(logon) + ": ORA-" + std::to_string(refusal->code));
            std::printf("ERROR:\n%s\n\n", refusal->text.c_str());
            auto code = onError(sqlError_, refusal->code);
            return code ? *code : -1;
        }
        record("connect " + logonRecord(logon) + ": ok");
        database_ = database;
        connected_ = true;
        administrative_ = !logon.role.empty();
        if (!silent_)
            std::printf("%s\n", upper(database.status) == "SHUTDOWN" ? "Connected to an idle instance." : "Connected.");
        return -1;
    }

    // The ASM instance takes the operating-system log-on of its owner as SYSASM only.
    int connectAsm(const Logon& logon)
    {
        std::optional<asm_stand_in::Refusal> refusal;
        if (!logon.osAuthentication || logon.role != "SYSASM")
            refusal = asm_stand_in::Refusal{1031, "ORA-01031: insufficient privileges"};
        else
            refusal = asm_stand_in::logOn(osUser());
        if (refusal) {
            record("connect " + logonRecord(logon) + " to " + platform::kAsmSid + ": ORA-" +
                   std::to_string(refusal->code));
            std::printf("ERROR:\n%s\n\n", refusal->text.c_str());
            auto code = onError(sqlError_, refusal->code);
            return code ? *code : -1;
        }
        record("connect " + logonRecord(logon) + " to " + platform::kAsmSid + ": ok");
        connected_ = true;
        asm_ = true;
        if (!silent_)
            std::printf("Connected.\n");
        return -1;
    }

    // SHUTDOWN [NORMAL|IMMEDIATE|TRANSACTIONAL|ABORT] takes an administrative log-on. The database's file then
    // says SHUTDOWN, unless the database keeps its instance open (keepopen), which stays as it was, as a shutdown
    // that waits on a session that never ends.
    int shutdown(const std::string& text)
    {
        record("shutdown " + recorded(text));
        if (!connected_ || asm_) {
            std::printf("SP2-0640: Not connected\n");
            return -1;
        }
        if (!administrative_) {
            std::printf("ORA-01031: insufficient privileges\n");
            auto code = onError(sqlError_, 1031);
            return code ? *code : -1;
        }
        platform::OracleDatabaseLock lock(database_.sid);
        platform::OracleDatabase current;
        std::string error;
        if (!lock.held()) {
            std::printf("ORA-00054: resource busy and acquire with NOWAIT specified or timeout expired\n");
            return -1;
        }
        if (!platform::readOracleDatabase(database_.sid, current, error) || upper(current.status) == "SHUTDOWN") {
            std::printf("ORA-01034: ORACLE not available\nORACLE instance shut down.\n");
            return -1;
        }
        if (current.keepOpen)
            return -1;
        current.status = "SHUTDOWN";
        if (platform::writeOracleDatabase(lock, current) != 0) {
            std::printf("ORA-27040: file create error, unable to create file\n");
            return -1;
        }
        database_.status = current.status;
        std::printf("Database closed.\nDatabase dismounted.\nORACLE instance shut down.\n");
        return -1;
    }

    int whenever(const std::string& text)
    {
        std::vector<std::string> words = splitArguments(text);
        if (words.size() < 2 || (!sameText(words[0], "SQLERROR") && !sameText(words[0], "OSERROR"))) {
            std::printf("SP2-0042: unknown command \"WHENEVER %s\" - rest of line ignored.\n", text.c_str());
            return -1;
        }
        Whenever& rule = sameText(words[0], "SQLERROR") ? sqlError_ : osError_;
        rule.exit = sameText(words[1], "EXIT");
        rule.code = words.size() > 2 ? upper(words[2]) : "FAILURE";
        return -1;
    }

    void set(const std::string& text)
    {
        std::vector<std::string> words = splitArguments(text);
        if (words.size() < 2)
            return;
        const std::string name = upper(words[0]);
        const std::string value = upper(words[1]);
        const bool on = value == "ON";
        if (name.rfind("HEA", 0) == 0)
            heading_ = on;
        else if (name.rfind("FEED", 0) == 0)
            feedback_ = on || value == "1";
        else if (name.rfind("PAGES", 0) == 0)
            pageSize_ = std::atoi(value.c_str());
        else if (name.rfind("DEF", 0) == 0)
            define_ = value != "OFF";
    }

    // The restore side's start, stop and open; the instance's state is read again after each.
    std::optional<std::optional<int>> runRestoreStatement(const std::string& text)
    {
        const std::string sid = database_.sid;
        std::optional<restore_stand_in::Outcome> outcome = restore_stand_in::runSqlStatement(sid, text);
        if (!outcome)
            return std::nullopt;
        std::string error;
        platform::readOracleDatabase(sid, database_, error);
        if (outcome->failed) {
            std::printf("%s\n", outcome->text.c_str());
            return onError(sqlError_, outcome->code);
        }
        std::printf("%s\n", outcome->text.c_str());
        lastCode_ = 0;
        return std::optional<int>();
    }

    // The backup side's statements; nullopt when the statement is none of them, else the statement's outcome.
    std::optional<std::optional<int>> runBackupStatement(const std::string& text)
    {
        std::optional<backup_stand_in::SqlOutcome> outcome = backup_stand_in::runSqlStatement(database_, text);
        if (!outcome)
            return std::nullopt;
        if (upper(database_.status) == "SHUTDOWN") {
            std::printf("ERROR at line 1:\nORA-01034: ORACLE not available\n\n");
            return onError(sqlError_, 1034);
        }
        if (outcome->code != 0) {
            std::printf("ERROR at line 1:\n%s\n\n", outcome->error.c_str());
            return onError(sqlError_, outcome->code);
        }
        for (const std::string& row : outcome->rows)
            std::printf("%s\n", row.c_str());
        lastCode_ = 0;
        return std::optional<int>();
    }

    std::optional<int> runStatement(const std::string& statement)
    {
        std::string text = trimmed(statement);
        while (!text.empty() && text.back() == ';')
            text = trimmed(text.substr(0, text.size() - 1));
        record("statement " + recordedStatement(text));
        if (!connected_) {
            std::printf("SP2-0640: Not connected\n");
            return std::nullopt;
        }
        if (asm_) {
            std::vector<std::string> rows;
            if (auto refusal = asm_stand_in::runStatement(text, rows)) {
                std::printf("ERROR at line 1:\n%s\n\n", refusal->text.c_str());
                return onError(sqlError_, refusal->code);
            }
            for (const std::string& row : rows)
                std::printf("%s\n", row.c_str());
            lastCode_ = 0;
            return std::nullopt;
        }
        if (auto outcome = runRestoreStatement(text))
            return *outcome;
        if (auto outcome = runBackupStatement(text))
            return *outcome;
        std::vector<std::string> rows;
        bool changed = false;
        if (db_stand_in::runStatement(database_, text, rows, changed)) {
            if (upper(database_.status) == "SHUTDOWN") {
                std::printf("ERROR at line 1:\nORA-01034: ORACLE not available\n\n");
                return onError(sqlError_, 1034);
            }
            if (changed) {
                platform::OracleDatabaseLock lock(database_.sid);
                platform::OracleDatabase current;
                std::string error;
                // Another run may have changed the file since the log-on: the kill is applied to what it holds now.
                if (!lock.held()) {
                    std::printf("ERROR at line 1:\nORA-00054: resource busy and acquire with NOWAIT specified or "
                                "timeout expired\n\n");
                    return onError(sqlError_, 54);
                }
                const bool read = platform::readOracleDatabase(database_.sid, current, error);
                if (read)
                    current.sessions = database_.sessions;
                if (!read || platform::writeOracleDatabase(lock, current) != 0) {
                    std::printf("ERROR at line 1:\nORA-27040: file create error, unable to create file\n\n");
                    return onError(sqlError_, 27040);
                }
            }
            for (const std::string& row : rows)
                std::printf("%s\n", row.c_str());
            lastCode_ = 0;
            return std::nullopt;
        }
        std::string value;
        if (!selectFromDual(text, value)) {
            // The statement itself is not echoed: it may carry a secret (IDENTIFIED BY).
            std::printf("ERROR at line 1:\nORA-00900: invalid SQL statement\n\n");
            return onError(sqlError_, 900);
        }
        if (upper(database_.status) == "SHUTDOWN") {
            std::printf("ERROR at line 1:\nORA-01034: ORACLE not available\n\n");
            return onError(sqlError_, 1034);
        }
        if (heading_ && pageSize_ != 0) {
            const std::string column = "'" + upper(value) + "'";
            std::printf("\n%s\n%s\n", column.c_str(), std::string(std::max(column.size(), value.size()), '-').c_str());
        }
        std::printf("%s\n", value.c_str());
        if (feedback_)
            std::printf("\n1 row selected.\n\n");
        lastCode_ = 0;
        return std::nullopt;
    }

    // select '<text>' [[as] <alias>] from dual
    static bool selectFromDual(const std::string& text, std::string& value)
    {
        size_t at = 0;
        auto word = [&](const char* expected) {
            at = text.find_first_not_of(" \t\r\n", at);
            const size_t length = std::strlen(expected);
            if (at == std::string::npos || !sameText(text.substr(at, length), expected))
                return false;
            at += length;
            return at == text.size() || std::isspace(static_cast<unsigned char>(text[at])) || text[at] == '\'';
        };
        if (!word("select"))
            return false;
        at = text.find_first_not_of(" \t\r\n", at);
        if (at == std::string::npos || text[at] != '\'')
            return false;
        if (!readQuoted(text, at, '\'', value))
            return false;
        std::vector<std::string> rest = splitArguments(text.substr(at));
        if (rest.size() >= 2 && sameText(rest[rest.size() - 2], "from") && sameText(rest.back(), "dual"))
            rest.resize(rest.size() - 2);
        else
            return false;
        if (!rest.empty() && sameText(rest[0], "as"))
            rest.erase(rest.begin());
        return rest.size() <= 1;
    }

    bool silent_;
    bool connected_ = false;
    bool asm_ = false; // logged on to the ASM instance
    bool administrative_ = false; // logged on AS SYSDBA or another role
    bool heading_ = true;
    bool feedback_ = false;
    bool define_ = true;
    int pageSize_ = 14;
    int lastCode_ = 0;
    Whenever sqlError_;
    Whenever osError_;
    platform::OracleDatabase database_;
};

int runSqlPlus(const std::vector<std::string>& args)
{
    bool silent = false;
    bool noLog = false;
    std::string osLogon;
    size_t at = 0;
    for (; at < args.size(); ++at) {
        const std::string arg = upper(args[at]);
        if (arg == "-VERSION" || arg == "-V") {
            std::printf("SQL*Plus: Release %s - Production\n", releaseVersion().c_str());
            return 0;
        }
        if (arg == "-S" || arg == "-SILENT")
            silent = true;
        else if (arg == "-L" || arg == "-LOGON")
            continue;
        else if (arg == "/NOLOG")
            noLog = true;
        else if (arg == "/" && at + 2 < args.size() && upper(args[at + 1]) == "AS" && !args[at + 2].empty() &&
                 args[at + 2][0] != '@') {
            osLogon = "/ as " + args[at + 2];
            at += 2;
        } else
            break;
    }
    if (!noLog && osLogon.empty()) {
        // A logon on the command line would show its password to every process listing.
        std::printf("SP2-0306: Invalid option.\nUsage: sqlplus [-S] [-L] /nolog [@<file> [<argument> ...]]\n");
        record("refused: logon not given as /nolog");
        return 1;
    }
    if (!silent)
        std::printf("\nSQL*Plus: Release %s - Production\n\n", releaseVersion().c_str());
    SqlPlus session(silent);
    if (!osLogon.empty()) {
        record("logon on the command line " + recorded(osLogon));
        if (auto code = session.connectAtStart(osLogon))
            return *code;
    }
    if (at < args.size()) {
        if (args[at].empty() || args[at][0] != '@') {
            std::printf("SP2-0306: Invalid option.\n");
            return 1;
        }
        std::vector<std::string> fileArguments(args.begin() + static_cast<long>(at) + 1, args.end());
        if (auto code = session.runFile(args[at].substr(1), fileArguments, 0))
            return *code;
    }
    return session.runInput();
}

// ---- RMAN ----------------------------------------------------------------------------------------------------------

class Rman {
public:
    explicit Rman(int logFd) : logFd_(logFd) {}

    void print(const std::string& text)
    {
        std::fwrite(text.data(), 1, text.size(), stdout);
        if (logFd_ >= 0) {
            size_t done = 0;
            while (done < text.size()) {
                ssize_t n = ::write(logFd_, text.data() + done, text.size() - done);
                if (n <= 0)
                    break;
                done += static_cast<size_t>(n);
            }
        }
    }

    void errorStack(const std::string& lines)
    {
        print("RMAN-00571: ===========================================================\n"
              "RMAN-00569: =============== ERROR MESSAGE STACK FOLLOWS ===============\n"
              "RMAN-00571: ===========================================================\n" +
              lines);
    }

    // Runs the commands of a text; an exit code when the run ends.
    std::optional<int> runText(const std::string& text, int depth)
    {
        std::string command;
        int braces = 0;
        char quote = 0;
        bool comment = false;
        for (char c : text) {
            if (comment) {
                if (c == '\n')
                    comment = false;
                continue;
            }
            if (!quote && c == '#') {
                comment = true;
                continue;
            }
            command += c;
            if (quote) {
                if (c == quote)
                    quote = 0;
                continue;
            }
            if (c == '\'' || c == '"') {
                quote = c;
                continue;
            }
            if (c == '{')
                ++braces;
            bool ends = (c == ';' && braces == 0) || (c == '}' && --braces == 0);
            // "@file" needs no terminator: its line ends it.
            if (!ends && c == '\n' && braces == 0 && trimmed(command).rfind('@', 0) == 0)
                ends = true;
            if (ends) {
                if (auto code = runCommand(trimmed(command), depth))
                    return code;
                command.clear();
            }
        }
        if (!trimmed(command).empty()) {
            if (auto code = runCommand(trimmed(command), depth))
                return code;
        }
        return std::nullopt;
    }

    int finish()
    {
        print("\nRecovery Manager complete.\n");
        return 0;
    }

private:
    std::optional<int> fail(const std::string& lines)
    {
        errorStack(lines);
        print("\nRecovery Manager complete.\n");
        return 1;
    }

    std::optional<int> runCommand(std::string text, int depth)
    {
        if (text.empty() || text == ";")
            return std::nullopt;
        if (text.back() == ';')
            text = trimmed(text.substr(0, text.size() - 1));
        if (text[0] == '@') {
            std::string name = trimmed(text.substr(text.size() > 1 && text[1] == '@' ? 2 : 1));
            size_t at = 0;
            bool quoted = false;
            name = readPart(name, at, "", quoted);
            return runFile(name, depth);
        }
        std::vector<std::string> words = splitArguments(text);
        const std::string verb = upper(words.empty() ? std::string() : words[0]);
        if (verb == "EXIT" || verb == "QUIT") {
            record("command " + recordedStatement(text));
            print("\n\nRecovery Manager complete.\n");
            return 0;
        }
        if (verb == "CONNECT" && words.size() >= 2 && (sameText(words[1], "TARGET") || sameText(words[1], "CATALOG"))) {
            const bool target = sameText(words[1], "TARGET");
            const size_t keyword = upper(text).find(target ? "TARGET" : "CATALOG");
            return connect(target, text.substr(keyword + (target ? 6 : 7)));
        }
        if (auto code = runBackupCommand(text, depth))
            return *code;
        bool handled = false;
        std::optional<int> code = runImageCopyCommand(text, handled);
        if (handled)
            return code;
        if (auto restored = runRestoreCommand(text))
            return *restored;
        record("command " + recordedStatement(text));
        return fail("RMAN-00558: error encountered while parsing input commands\nRMAN-01009: syntax error: found \"" +
                    (words.empty() ? std::string() : words[0]) + "\": this command is not known here\n");
    }

    // A run block and the backup side's commands; nullopt when the text is neither, else the command's outcome.
    std::optional<std::optional<int>> runBackupCommand(const std::string& text, int depth)
    {
        static const std::regex runBlock(R"(^run\s*\{([\s\S]*)\}$)", std::regex::icase);
        std::smatch match;
        if (std::regex_match(text, match, runBlock)) {
            record("command run block");
            std::optional<int> code = runText(match[1].str(), depth);
            // The channels of a run block end with it.
            backup_.channelFormats.clear();
            block_ = rman_stand_in::RunBlock();
            return code;
        }
        std::optional<backup_stand_in::Outcome> outcome = backup_stand_in::runRmanCommand(backup_, text);
        if (!outcome)
            return std::nullopt;
        record("command " + recordedStatement(text));
        if (outcome->failed)
            return fail(outcome->text);
        // A channel serves the image-copy side's commands as well.
        static const std::regex channel(R"(^\s*(allocate|release)\s+channel\b[\s\S]*)", std::regex::icase);
        if (std::regex_match(text, channel)) {
            std::string ignored;
            rman_stand_in::runCommand(targetSid_, text, block_, ignored);
        }
        print(outcome->text);
        return std::optional<int>();
    }

    // The restore side's commands (oracle_restore_stand_in.h); nullopt when the text is none of them.
    std::optional<std::optional<int>> runRestoreCommand(const std::string& text)
    {
        std::optional<restore_stand_in::Outcome> outcome = restore_stand_in::runRmanCommand(targetSid_, text);
        if (!outcome)
            return std::nullopt;
        record("command " + recordedStatement(text));
        if (targetSid_.empty())
            return fail("RMAN-06171: not connected to target database\n");
        if (outcome->failed)
            return fail(outcome->text);
        print(outcome->text);
        return std::optional<int>();
    }

    // The image-copy, catalog and retention commands (oracle_rman_stand_in.h).
    std::optional<int> runImageCopyCommand(const std::string& text, bool& handled)
    {
        std::string printed;
        const rman_stand_in::Outcome outcome = rman_stand_in::runCommand(targetSid_, text, block_, printed);
        if (outcome == rman_stand_in::Outcome::NotMine)
            return std::nullopt;
        handled = true;
        record("command " + recordedStatement(text));
        if (targetSid_.empty())
            return fail("RMAN-06171: not connected to target database\n");
        if (outcome == rman_stand_in::Outcome::Failed)
            return fail(printed);
        print(printed);
        return std::nullopt;
    }

    std::optional<int> runFile(const std::string& name, int depth)
    {
        record("command file " + recorded(name));
        std::string content;
        if (depth >= kMaxNesting || !readNamedFile(name, content))
            return fail("RMAN-00558: error encountered while parsing input commands\ncould not open the command file "
                        "\"" + name + "\"\n");
        // Whole, line ends as "%0D%0A", so a test sees exactly what the agent wrote.
        record("command file text " + recordedStatement(content));
        return runText(content, depth + 1);
    }

    std::optional<int> connect(bool target, const std::string& text)
    {
        Logon logon;
        if (!parseLogon(text, logon) || (!target && logon.osAuthentication)) {
            record(std::string("connect ") + (target ? "target" : "catalog") + " refused: no logon");
            return fail("RMAN-00558: error encountered while parsing input commands\nRMAN-01009: syntax error: "
                        "found \"connect\": expecting a logon\n");
        }
        platform::OracleDatabase database;
        std::string account;
        const std::string what = target ? "target" : "catalog";
        if (auto refusal = logOn(logon, target, database, account)) {
            record("connect " + what + " " + logonRecord(logon) + ": ORA-" + std::to_string(refusal->code));
            return fail(std::string(target ? "RMAN-04005: error from target database: \n"
                                           : "RMAN-04004: error from recovery catalog database: ") +
                        refusal->text + "\n");
        }
        record("connect " + what + " " + logonRecord(logon) + ": ok");
        if (target) {
            backup_.sid = database.sid;
            backup_.dbid = databaseId(database);
        }
        if (target)
            targetSid_ = database.sid;
        if (target)
            print("connected to target database: " + upper(database.sid) + " (DBID=" +
                  databaseId(database) + ")\n");
        else
            print("connected to recovery catalog database\n");
        return std::nullopt;
    }

    int logFd_;
    backup_stand_in::RmanSession backup_;
    std::string targetSid_;
    rman_stand_in::RunBlock block_;
};

int runRman(const std::vector<std::string>& args)
{
    std::string log;
    std::string commandFile;
    bool append = false;
    bool osTarget = false;
    // A file name may stand in single quotes (cmdfile="'<file>'").
    const auto unquotedName = [](const std::string& name) {
        return name.size() >= 2 && name.front() == '\'' && name.back() == '\'' ? name.substr(1, name.size() - 2) : name;
    };
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string arg = args[i];
        const std::string word = upper(arg);
        auto valueOf = [&](const std::string& key) -> std::optional<std::string> {
            if (word == key && i + 1 < args.size())
                return args[++i];
            if (word.rfind(key + "=", 0) == 0)
                return arg.substr(key.size() + 1);
            return std::nullopt;
        };
        const std::optional<std::string> logValue = valueOf("LOG");
        const std::optional<std::string> fileValue = logValue ? std::nullopt : valueOf("CMDFILE");
        if (logValue) {
            log = *logValue;
        } else if (fileValue) {
            commandFile = *fileValue;
        } else if (!arg.empty() && arg[0] == '@') {
            commandFile = arg.substr(1);
        } else if (word == "APPEND") {
            append = true;
        } else if (word == "NOCATALOG") {
            continue;
        } else if (word == "TARGET" && i + 1 < args.size() && args[i + 1] == "/") {
            // The operating system's log-on carries no password.
            osTarget = true;
            ++i;
        } else {
            // TARGET and CATALOG would carry a password into every process listing: log-ons come on the input.
            std::printf("Argument     Value          Description\n"
                        "-----------------------------------------------------------------------------\n"
                        "RMAN-00571: ===========================================================\n"
                        "RMAN-00569: =============== ERROR MESSAGE STACK FOLLOWS ===============\n"
                        "RMAN-00571: ===========================================================\n"
                        "RMAN-00552: syntax error in command line arguments\n"
                        "RMAN-01009: syntax error: found \"%s\"\n",
                        arg.c_str());
            record("refused argument " + recorded(arg));
            return 1;
        }
    }
    log = unquotedName(log);
    // Read back as "@<file>": a name with a blank goes in double quotes.
    if (commandFile != unquotedName(commandFile))
        commandFile = "\"" + unquotedName(commandFile) + "\"";
    int logFd = -1;
    if (!log.empty()) {
        const std::string path = platform::hostPath(log);
        logFd = path.empty() ? -1
                             : ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC),
                                      0640);
        if (logFd < 0) {
            std::printf("RMAN-00554: initialization of internal recovery manager package failed\n"
                        "RMAN-04031: unable to open log file \"%s\"\n",
                        log.c_str());
            return 1;
        }
    }
    Rman rman(logFd);
    rman.print("\nRecovery Manager: Release " + releaseVersion() + " - Production\n\n");
    // While the root holds the FIFO oracle/rman-hold, every run records "rman held" and waits before its first
    // command.
    stand_in_hold::holdWhileAsked("oracle/rman-hold", [] { record("rman held"); });
    std::optional<int> code;
    if (osTarget)
        code = rman.runText("connect target /;\n", 0);
    if (code) {
        // The log-on failed: nothing more runs.
    } else if (!commandFile.empty()) {
        code = rman.runText("@" + commandFile + "\n", 0);
    } else {
        std::ostringstream input;
        input << std::cin.rdbuf();
        code = rman.runText(input.str(), 0);
    }
    int result = code ? *code : rman.finish();
    std::fflush(stdout);
    if (logFd >= 0)
        ::close(logFd);
    return result;
}

// An argument as recorded: what lies between the "/" and the last "@" of something that reads as a log-on
// ("user/password@service", refused on the command line) is left out.
std::string withoutLogonPassword(const std::string& arg)
{
    const size_t slash = arg.find('/');
    if (slash == std::string::npos || slash == 0 || arg[0] == '@' || arg[0] == '-')
        return arg;
    const size_t at = arg.rfind('@');
    return arg.substr(0, slash + 1) + "***" + (at != std::string::npos && at > slash ? arg.substr(at) : "");
}

std::string baseName(const std::string& path)
{
    std::string name = path.substr(path.find_last_of('/') + 1);
    if (name.size() > 4 && sameText(name.substr(name.size() - 4), ".exe"))
        name.resize(name.size() - 4);
    return name;
}

// orakill <SID> <spid>: ends the session whose server process is <spid> (the stand-in numbers it as the session's
// SID) and prints what orakill prints.
int runOrakill(const std::vector<std::string>& args)
{
    std::string line = "run orakill user=" + recorded(osUser());
    for (const std::string& arg : args)
        line += " [" + recorded(arg) + "]";
    record(line);
    if (args.size() != 2) {
        std::printf("Usage:  orakill sid thread\n\n  where sid    = the Oracle instance to target\n"
                    "         thread = the thread id of the thread to kill\n");
        return 1;
    }
    const std::string& sid = args[0];
    const std::string& spid = args[1];
    platform::OracleDatabaseLock lock(sid);
    platform::OracleDatabase database;
    std::string error;
    if (!lock.held() || !platform::readOracleDatabase(sid, database, error)) {
        std::printf("Could not attach to Oracle instance %s: ora-01034\n", sid.c_str());
        return 1;
    }
    auto& sessions = database.sessions;
    const auto session = std::find_if(sessions.begin(), sessions.end(), [&](const auto& entry) {
        return !spid.empty() && entry.first.substr(0, entry.first.find(',')) == spid;
    });
    if (session == sessions.end()) {
        std::printf("Could not find thread id %s in instance %s\n", spid.c_str(), sid.c_str());
        return 1;
    }
    sessions.erase(session);
    if (int err = platform::writeOracleDatabase(lock, database)) {
        std::fprintf(stderr, "zur-oracle: cannot write the database (errno %d)\n", err);
        return 1;
    }
    std::printf("Kill of thread id %s in instance %s successfully signalled.\n", spid.c_str(), sid.c_str());
    return 0;
}

} // namespace

// Started for every statement and every RMAN run of a test, it would spend more in the leak check at its exit (a scan
// of all its memory) than in its work; the layer it is built on is leak-checked by the agent's own tests.
extern "C" int __lsan_is_turned_off() { return 1; }
// For the same reason its allocations keep no stack (a fault it meets still reports where it happened), and its
// globals are not matched against other modules' at start.
extern "C" const char* __asan_default_options() { return "malloc_context_size=0:detect_odr_violation=0"; }

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string tool = baseName(argc > 0 ? argv[0] : "");
    if (sameText(tool, "orakill"))
        return runOrakill(args);
    if (!sameText(tool, "sqlplus") && !sameText(tool, "rman") && !sameText(tool, "asmcmd") &&
        !sameText(tool, "crsctl") && !sameText(tool, "srvctl") && !args.empty()) {
        tool = args[0];
        args.erase(args.begin());
    }
    if (sameText(tool, "crsctl") || sameText(tool, "srvctl")) {
        std::string crsLine =
            std::string("run ") + (sameText(tool, "crsctl") ? "crsctl" : "srvctl") + " user=" + recorded(osUser());
        for (const std::string& arg : args)
            crsLine += " [" + recorded(arg) + "]";
        record(crsLine);
        return sameText(tool, "crsctl") ? crs_stand_in::runCrsctl(args) : crs_stand_in::runSrvctl(args);
    }
    const std::string name = sameText(tool, "rman") ? "rman" : sameText(tool, "asmcmd") ? "asmcmd" : "sqlplus";
    std::string line = "run " + name + " user=" + recorded(osUser());
    for (const std::string& arg : args)
        line += " [" + recorded(withoutLogonPassword(arg)) + "]";
    if (sameText(tool, "sqlplus")) {
        record(line);
        return runSqlPlus(args);
    }
    if (sameText(tool, "rman")) {
        record(line);
        return runRman(args);
    }
    if (sameText(tool, "asmcmd")) {
        record(line);
        return asm_stand_in::runAsmcmd(args, osUser());
    }
    std::fprintf(stderr, "usage: sqlplus ... | rman ... | asmcmd ... (zur-oracle acts by the name it runs as)\n");
    return 2;
}
