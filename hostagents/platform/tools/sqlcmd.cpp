// The stand-in of SQL Server's sqlcmd that zur-seed-platform puts in the root's tools/: it serves the instances of
// sqlserver/<INSTANCE>.xml (sql_server_instances.h) to the statements the agent sends, and prints what SQL Server
// prints for them. It knows a small set of statements and grows with the agent's needs; anything else is a syntax
// error, so nothing it does not understand ever counts as done.
//   sqlcmd [-S server] (-Q query | -i file) [-h -1] [-W] [-s c] [-u] [-o file] [-M] [-x]
// Servers: HOST, HOST\INSTANCE, "(local)", "." and a clustered instance's network name. The login is the SQL
// Server login of SQLCMDUSER and SQLCMDPASSWORD, else the Windows login USERDOMAIN\USERNAME of the process.
// Unless -x is given, $(NAME) in a statement is the environment variable NAME, as sqlcmd's scripting variables.
// The run holds the instance's lock from its first statement to its last, and a change is written atomically.
// BACKUP LOG and BACKUP DATABASE write a small record of the database and the time it covers at their TO DISK
// path ("NUL" writes nothing); RESTORE LOG reads it back and keeps the log chain in order. The time is the
// system's, or ZUR_SQLCMD_CLOCK_MS (milliseconds since 1970) when set, so that a test can line it up with the
// agent's clock.
#include "hostagents/platform/atomic_file.h"
#include "hostagents/platform/computer_name.h"
#include "hostagents/platform/path_mapping.h"
#include "hostagents/platform/sql_server_instances.h"
#include "hostagents/platform/wide_text.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Two characters long: runBatch skips exactly two past it to split the tokenizer's message into
// header and text, so a terminator of another length has to be changed there as well.
constexpr const char* kEol = "\r\n";

// The sizes are compared first, so std::equal cannot run past the end of b. Bytes go through
// unsigned char because tolower is undefined for negative values, and the comparison is byte by
// byte: a letter of several UTF-8 bytes has to be spelled the same in both.
bool sameText(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Serves the reading of scripts in main: finding GO, sqlcmd's own commands and a last batch that
// is only blank. The text of a batch itself keeps its spaces.
std::string trimmed(const std::string& text)
{
    const size_t begin = text.find_first_not_of(" \t\r\n");
    // Text of nothing but blanks has no first character to start from; substr would throw if it
    // were given npos as its position.
    if (begin == std::string::npos)
        return std::string();
    return text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1);
}

// What the command line asked for, filled by main and then read by Session and emit. The optionals
// tell an option that was not given from one given as empty: main needs exactly one of query and
// inputFile, and a missing outputFile means standard output.
struct Options {
    std::string server;
    std::optional<std::string> query;
    std::optional<std::string> inputFile;
    bool noHeaders = false;
    bool trimSpaces = false;
    // One character at most, since main keeps only the first of what -s gives.
    std::string separator = " ";
    bool unicode = false;
    std::optional<std::string> outputFile;
    bool noVariables = false;
};

// ---- Statements ----

struct Token {
    // Word is bare text, which may be a keyword or a name. Identifier came in brackets or double
    // quotes and can only be a name, so [SET] does not match the keyword SET. Binary keeps its 0x.
    enum Kind { Word, Identifier, Literal, Number, Symbol, Binary } kind;
    std::string text; // identifiers and literals unquoted
};

// Splits a batch into tokens; false with SQL Server's message for an unclosed quotation or bracket.
bool tokenize(const std::string& batch, std::vector<Token>& tokens, std::string& error)
{
    // The position is shared with the lambda below, which moves it past the closing character when
    // it succeeds.
    size_t i = 0;
    // Reads quoted text from the position after its opening character, pushes it unquoted and
    // moves i behind the close. 'it''s' gives it's, and [a]]b] gives a]b. When the batch ends
    // first, it pushes nothing, fills error and returns false.
    auto closed = [&](char close, Token::Kind kind, size_t from) {
        std::string text;
        for (size_t j = from; j < batch.size(); ++j) {
            if (batch[j] != close) {
                text += batch[j];
                continue;
            }
            if (j + 1 < batch.size() && batch[j + 1] == close) { // a doubled closing character stands for itself
                text += close;
                ++j;
                continue;
            }
            tokens.push_back({kind, text});
            i = j + 1;
            return true;
        }
        // Header and text travel as one string with kEol between them; runBatch cuts it at the
        // first kEol.
        error = kind == Token::Literal ? "Msg 105, Level 15, State 1, Line 1" + std::string(kEol) +
                                             "Unclosed quotation mark after the character string '" + text + "'."
                                       : "Msg 1038, Level 15, State 4, Line 1" + std::string(kEol) +
                                             "An object or column name is missing or empty.";
        return false;
    };
    while (i < batch.size()) {
        const char c = batch[i];
        if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
        } else if (c == '-' && i + 1 < batch.size() && batch[i + 1] == '-') {
            // Stops on the line feed, not behind it; the next round skips that as white space. A
            // comment on the last line has no line feed, and i then goes to the end of the batch.
            i = batch.find('\n', i);
            if (i == std::string::npos)
                i = batch.size();
        } else if (c == '/' && i + 1 < batch.size() && batch[i + 1] == '*') {
            size_t end = batch.find("*/", i + 2);
            i = end == std::string::npos ? batch.size() : end + 2;
        } else if (c == '\'') {
            if (!closed('\'', Token::Literal, i + 1))
                return false;
        } else if ((c == 'N' || c == 'n') && i + 1 < batch.size() && batch[i + 1] == '\'') {
            // Starts two characters on, behind the N and the quote. This branch has to come before
            // the one for words, which would take the N as a word of its own and leave a separate
            // literal, so no pattern would match.
            if (!closed('\'', Token::Literal, i + 2))
                return false;
        } else if (c == '[') {
            if (!closed(']', Token::Identifier, i + 1))
                return false;
        } else if (c == '"') {
            if (!closed('"', Token::Identifier, i + 1))
                return false;
        } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '@' || c == '#') {
            // A word starts with a letter, _, @ or #, and may go on with digits and $ too, so
            // @dbname and READ_ONLY are one token each. A dot ends it: sys.databases gives three
            // tokens, which is why the patterns in compile write their dots as separate words.
            size_t j = i;
            while (j < batch.size() && (std::isalnum(static_cast<unsigned char>(batch[j])) ||
                                        std::string("_@#$").find(batch[j]) != std::string::npos))
                ++j;
            tokens.push_back({Token::Word, batch.substr(i, j - i)});
            i = j;
        } else if (c == '0' && i + 1 < batch.size() && (batch[i + 1] == 'x' || batch[i + 1] == 'X')) {
            // Tested before plain digits, which would take the 0 and leave the rest as a word. No
            // digit is required after the x, so 0x by itself is a Binary token too.
            size_t j = i + 2;
            while (j < batch.size() && std::isxdigit(static_cast<unsigned char>(batch[j])))
                ++j;
            tokens.push_back({Token::Binary, batch.substr(i, j - i)});
            i = j;
        } else if (std::isdigit(static_cast<unsigned char>(c))) {
            size_t j = i;
            while (j < batch.size() && std::isdigit(static_cast<unsigned char>(batch[j])))
                ++j;
            // Digits only: a sign or a decimal point becomes a Symbol, so 1.5 gives three tokens.
            tokens.push_back({Token::Number, batch.substr(i, j - i)});
            i = j;
        } else {
            // Any other byte is a Symbol of its own, even one the grammar has no use for. Nothing
            // is refused here; such a token simply matches no pattern, and the statement ends as a
            // syntax error in runBatch.
            tokens.push_back({Token::Symbol, std::string(1, c)});
            ++i;
        }
    }
    return true;
}

// A pattern's words: "<id>" an identifier (bare or quoted), "<lit>" a string literal, "<name>" either, "<bin>" a
// binary constant (0x and hexadecimal digits); a word or
// symbol itself otherwise (words without regard to case).
bool matches(const std::vector<Token>& tokens, const std::vector<std::string>& pattern,
             std::vector<std::string>& values)
{
    // A pattern covers the whole statement, so one extra or missing word makes it fail. Statements
    // with a variable tail are matched on a slice of their tokens, as compile does for BACKUP.
    if (tokens.size() != pattern.size())
        return false;
    // Each attempt starts afresh, and one that fails halfway leaves the values it had collected.
    // Callers may therefore read them only after true; in a chain of attempts joined by ||, they
    // belong to the one that matched.
    values.clear();
    for (size_t i = 0; i < tokens.size(); ++i) {
        const Token& token = tokens[i];
        const std::string& want = pattern[i];
        const bool identifier = token.kind == Token::Word || token.kind == Token::Identifier;
        if (want == "<bin>") {
            if (token.kind != Token::Binary)
                return false;
            values.push_back(token.text);
        } else if (want == "<id>" || want == "<lit>" || want == "<name>") {
            // A bare word counts as <id> whatever it is, keywords included. <name> serves
            // statements that take both forms, such as sp_detach_db Sales and sp_detach_db
            // 'Sales'.
            const bool ok = (want != "<lit>" && identifier) || (want != "<id>" && token.kind == Token::Literal);
            if (!ok)
                return false;
            values.push_back(token.text);
        } else if (token.kind == Token::Literal || token.kind == Token::Identifier || token.kind == Token::Binary ||
                   !sameText(token.text, want)) {
            // Quoted and binary tokens never stand for a keyword or a symbol, even when their text
            // is the same: a literal ',' is not a comma, and [ON] is not ON.
            return false;
        }
    }
    return true;
}

// Splits at spaces only, so a pattern has to put spaces around each token, punctuation included:
// "COUNT ( * )" gives four words, while "COUNT(*)" would give one that no token equals. Several
// spaces in a row make no empty words.
std::vector<std::string> words(const std::string& pattern)
{
    std::vector<std::string> out;
    std::string word;
    for (char c : pattern) {
        if (c == ' ') {
            if (!word.empty())
                out.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty())
        out.push_back(word);
    return out;
}

// SQL Server's own databases, which every instance has; a fixture need not list them, and they are never written
// back to it.
const char* const kSystemDatabases[] = {"master", "tempdb", "model", "msdb"};

bool isSystemDatabase(const std::string& name)
{
    for (const char* system : kSystemDatabases)
        if (sameText(name, system))
            return true;
    return false;
}

// ---- Backup media ----

int64_t nowMs()
{
    // An empty variable counts as unset. The value is taken as it is; backup makes sure that a
    // clock behind the database's own time does no harm.
    const char* fixed = std::getenv("ZUR_SQLCMD_CLOCK_MS");
    if (fixed && *fixed)
        return std::strtoll(fixed, nullptr, 10);
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// What one backup file holds: its kind ("LOG" or "DATABASE"), the database, and the span of time it covers.
struct BackupRecord {
    std::string kind;
    std::string database;
    // Both ends are in milliseconds since 1970. from is the database's logTime before the backup
    // and to its logTime after it, so the next backup begins where this one ended; restoreLog
    // checks its chain with these two.
    int64_t from = 0;
    int64_t to = 0;
};

// The operating system's error of opening the device for writing, 0 when written.
int writeBackup(const std::string& device, const BackupRecord& record)
{
    // Five lines, each ended by a line feed. readBackup asks for exactly this count and this first
    // line, so a field added here has to be added there too.
    const std::string text = "TALVORO-SQL-BACKUP\n" + record.kind + "\n" + record.database + "\n" +
                             std::to_string(record.from) + "\n" + std::to_string(record.to) + "\n";
    const std::string path = platform::hostPath(device);
    // An existing backup at this path is emptied and overwritten. With O_NOFOLLOW, a path whose
    // last part is a symbolic link fails to open instead of writing to the link's target.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    // As O_CREAT makes a missing file, ENOENT here means that its folder is missing: 3, path not
    // found. Every other failure becomes 5, access denied.
    if (fd < 0)
        return errno == ENOENT ? 3 : 5;
    bool whole = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // close stands first so that it runs even after a short write; the other way round, && would
    // skip it and leak the descriptor. Its own failure counts as well, since a write error may
    // show up only then.
    whole = ::close(fd) == 0 && whole;
    return whole ? 0 : 112;
}

// 0 with the record, 2 for a missing file, -1 for an empty one, -2 for one that is no backup.
int readBackup(const std::string& device, BackupRecord& record)
{
    std::string text;
    if (!platform::readWholeFile(platform::hostPath(device), text))
        return 2;
    if (text.empty())
        return -1;
    std::vector<std::string> lines;
    size_t begin = 0;
    // Only lines ended by a line feed are collected. A record cut off within its last line thus
    // has four, and fails the count below instead of giving a shortened time.
    for (size_t end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1)
        lines.push_back(text.substr(begin, end - begin));
    // The count is tested before any line is used, so the reads by index below stay within the
    // vector.
    if (lines.size() != 5 || lines[0] != "TALVORO-SQL-BACKUP")
        return -2;
    record = {lines[1], lines[2], std::strtoll(lines[3].c_str(), nullptr, 10),
              std::strtoll(lines[4].c_str(), nullptr, 10)};
    return 0;
}

// "YYYY-MM-DD hh:mm:ss[.mmm]" in the server's local time, as milliseconds since 1970.
bool parseStopAt(const std::string& text, int64_t& ms)
{
    std::tm parts{};
    int millis = 0;
    const int got = std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d.%d", &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
                                &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &millis);
    // The six fields up to the seconds are required and the fraction is optional. A date without a
    // time is refused, which restoreLog turns into a syntax error of the whole batch.
    if (got < 6)
        return false;
    // std::tm counts years from 1900 and months from 0: 2024-03-05 becomes year 124, month 2, day
    // 5.
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    // Lets mktime work out whether daylight saving time held at that moment. Left at 0, a summer
    // time would come out an hour off wherever clocks are changed.
    parts.tm_isdst = -1;
    const std::time_t seconds = std::mktime(&parts);
    ms = static_cast<int64_t>(seconds) * 1000 + millis;
    return true;
}

// One cell as rows prints it. The width is the column's display width, to which shorter values are
// padded and longer ones are not cut; number puts the padding on the left.
struct Column {
    std::string value;
    size_t width;
    bool number;
};

// One connection's run over the instance. Each batch is compiled into steps and then carried out;
// the steps change the instance in memory and add to output, and main writes both out at the end.
// SET NOCOUNT and USE last from one batch to the next, so one Session has to serve them all. It
// holds references to the instance and the options, which must outlive it.
class Session {
public:
    Session(platform::SqlServerInstance& instance, const platform::SqlServerLogin& login, const Options& options,
            const std::string& serverName)
        : instance_(instance), login_(login), options_(options), serverName_(serverName)
    {}

    // Everything the statements print is gathered here, and nothing is shown before the run ends.
    // When main cannot write the instance back, it reports that and this text is not shown.
    std::string output;
    // Set by steps that have altered the instance, after their checks have passed. A refused
    // statement leaves it alone, so a run of queries and refusals does not rewrite the instance's
    // file.
    bool changed = false;

    void runBatch(const std::string& batch)
    {
        std::vector<Token> tokens;
        std::string error;
        if (!tokenize(batch, tokens, error)) {
            message(error.substr(0, error.find(kEol)), error.substr(error.find(kEol) + 2));
            return;
        }
        // Starts with one empty statement so that back() is valid for the first token. A semicolon
        // inside quotes is part of a literal and does not split. Only semicolons do: two
        // statements on separate lines without one are matched as a single statement, and fail.
        std::vector<std::vector<Token>> statements(1);
        for (const Token& token : tokens) {
            if (token.kind == Token::Symbol && token.text == ";")
                statements.emplace_back();
            else
                statements.back().push_back(token);
        }
        // SQL Server compiles the whole batch first: one statement it cannot read, and none of them runs.
        std::vector<std::function<void()>> plan;
        for (const std::vector<Token>& statement : statements) {
            // Empty statements come from a closing semicolon, two in a row or a batch of only
            // comments; they do nothing and are no error.
            if (statement.empty())
                continue;
            std::function<void()> step = compile(statement);
            if (!step) {
                // Names the first word of the statement, wherever in it the trouble is: the
                // patterns match as a whole and do not tell which token failed. Batches after this
                // one still run.
                msg(102, 15, 1, "Incorrect syntax near '" + statement.front().text + "'.");
                return;
            }
            plan.push_back(std::move(step));
        }
        // Every step runs, also after one that printed an error: in "USE Missing; DROP DATABASE
        // Sales" the drop is still carried out. A step therefore has to check for itself what it
        // relies on.
        for (auto& step : plan)
            step();
    }

private:
    platform::SqlServerInstance& instance_;
    const platform::SqlServerLogin login_; // a copy: CREATE LOGIN grows the instance's logins
    const Options& options_;
    const std::string serverName_;
    // Leaves out the blank line and the "rows affected" line that rows adds after a result.
    bool noCount_ = false;
    // The current database by name, not by pointer, because the vector may move its elements. USE
    // sets it and remove puts it back to master; no query's answer depends on it.
    std::string database_ = "master";

    void line(const std::string& text) { output += text + kEol; }
    void message(const std::string& header, const std::string& text) { line(header), line(text); }
    void msg(int number, int level, int state, const std::string& text, const char* procedure = nullptr)
    {
        std::string header = "Msg " + std::to_string(number) + ", Level " + std::to_string(level) + ", State " +
                             std::to_string(state) + ", Server " + serverName_ +
                             (procedure ? ", Procedure " + std::string(procedure) : std::string()) + ", Line 1";
        message(header, text);
    }

    // Null when there is no such database. The pointer goes into instance_.databases and is good
    // only until an attach or a remove changes that vector, so each step looks its database up
    // when it runs and not when it is compiled. That also lets a step see what earlier ones in its
    // batch did.
    platform::SqlServerDatabase* find(const std::string& name)
    {
        for (auto& database : instance_.databases)
            if (sameText(database.name, name))
                return &database;
        return nullptr;
    }

    // Prints a result set as sqlcmd does: headings, a line of dashes, the rows, the count. Without
    // rows there are no headings, only the count. A count of 1 in a numeric column 11 wide comes
    // out as ten spaces and the digit; with -W it is the digit alone.
    void rows(const std::vector<std::vector<Column>>& table, const std::vector<std::string>& headings)
    {
        auto cell = [&](const std::string& value, size_t width, bool number) {
            if (options_.trimSpaces || value.size() >= width)
                return value;
            return number ? std::string(width - value.size(), ' ') + value
                          : value + std::string(width - value.size(), ' ');
        };
        if (!options_.noHeaders && !table.empty()) {
            std::string head, dashes;
            for (size_t i = 0; i < headings.size(); ++i) {
                // The first row's widths stand for the whole column, so each row has to be built
                // with the same widths and with a cell for every heading. With -W the dashes are
                // as long as the heading itself.
                const size_t width = options_.trimSpaces ? headings[i].size() : table[0][i].width;
                head += (i ? options_.separator : "") + cell(headings[i], width, false);
                // A column without a heading has length 0 under -W and still gets one dash.
                dashes += (i ? options_.separator : "") + std::string(std::max<size_t>(width, 1), '-');
            }
            line(head);
            line(dashes);
        }
        for (const auto& row : table) {
            std::string text;
            for (size_t i = 0; i < row.size(); ++i)
                text += (i ? options_.separator : "") + cell(row[i].value, row[i].width, row[i].number);
            line(text);
        }
        if (!noCount_) {
            line("");
            line("(" + std::to_string(table.size()) + " rows affected)");
        }
    }

    // SQL Server's answer to an ALTER DATABASE of a database that is not there or not the login's to change.
    void alterDenied(const std::string& name)
    {
        msg(5011, 14, 9,
            "User does not have permission to alter database '" + name +
                "', the database does not exist, or the database is not in a state that allows access checks.");
        msg(5069, 16, 1, "ALTER DATABASE statement failed.");
    }

    // For system procedures, whose name goes into the message header. False means that the refusal
    // has been printed and the caller has only to return.
    bool permitted(const char* procedure, int number, const std::string& text)
    {
        if (login_.sysadmin)
            return true;
        msg(number, 14, 1, text, procedure);
        return false;
    }

    // Turns one statement into a step to run later, or an empty function when it matches no known
    // form. It must neither print nor change the instance, because runBatch drops all the steps
    // when a later statement cannot be read. Steps capture their values by copy: v and the
    // statement are gone by the time they run.
    std::function<void()> compile(const std::vector<Token>& statement)
    {
        std::vector<std::string> v;
        auto is = [&](const char* pattern) { return matches(statement, words(pattern), v); };
        if (is("SET NOCOUNT ON") || is("SET NOCOUNT OFF")) {
            // SET, NOCOUNT, ON: the third token decides.
            const bool on = sameText(statement[2].text, "ON");
            return [this, on] { noCount_ = on; };
        }
        if (is("SET LANGUAGE <id>")) {
            const std::string language = v[0];
            return [this, language] {
                if (sameText(language, "us_english"))
                    line("Changed language setting to us_english.");
                else
                    msg(2084, 16, 1, "The language '" + language + "' does not exist.");
            };
        }
        if (is("USE <id>")) {
            const std::string name = v[0];
            return [this, name] {
                platform::SqlServerDatabase* database = find(name);
                if (!database) {
                    msg(911, 16, 1,
                        "Database '" + name + "' does not exist. Make sure that the name is entered correctly.");
                    return;
                }
                // Keeps the catalog's spelling and not the statement's: "USE SALES" on a database
                // named Sales reports Sales.
                database_ = database->name;
                line("Changed database context to '" + database->name + "'.");
            };
        }
        if (is("SELECT COUNT ( * ) FROM master . sys . databases WHERE name = <lit>") ||
            is("SELECT COUNT ( * ) FROM sys . databases WHERE name = <lit>")) {
            const std::string name = v[0];
            return [this, name] { rows({{{find(name) ? "1" : "0", 11, true}}}, {""}); };
        }
        if (is("SELECT recovery_model_desc , name FROM sys . databases")) {
            return [this] {
                std::vector<std::vector<Column>> table;
                for (const auto& database : instance_.databases)
                    table.push_back({{database.recovery, 60, false}, {database.name, 128, false}});
                rows(table, {"recovery_model_desc", "name"});
            };
        }
        if (is("SELECT recovery_model_desc FROM sys . databases WHERE name = <lit>")) {
            const std::string name = v[0];
            return [this, name] {
                std::vector<std::vector<Column>> table;
                if (const platform::SqlServerDatabase* database = find(name))
                    table.push_back({{database->recovery, 60, false}});
                rows(table, {"recovery_model_desc"});
            };
        }
        if (is("SELECT <lit> + physical_name + <lit> FROM sys . master_files WHERE database_id = DB_ID ( <lit> )")) {
            const std::string before = v[0], after = v[1], name = v[2];
            // One row for each file, its path between the two literals. The width is that of a
            // path, 260, plus both literals: with 'F=' before and '' after, it is 262. An unknown
            // database gives no rows and no error.
            return [this, before, after, name] {
                std::vector<std::vector<Column>> table;
                if (const platform::SqlServerDatabase* database = find(name))
                    for (const auto& file : database->files)
                        table.push_back({{before + file.physical + after, 260 + before.size() + after.size(), false}});
                rows(table, {""});
            };
        }
        if (is("SELECT master . sys . databases . name , sys . master_files . physical_name , sys . master_files . "
               "name FROM ( sys . master_files INNER JOIN master . sys . databases ON master . sys . databases . "
               "database_id = sys . master_files . database_id )")) {
            // One row for each file of each database, as the inner join asks. A database listed
            // without files, such as a system database added by main, does not appear.
            return [this] {
                std::vector<std::vector<Column>> table;
                for (const auto& database : instance_.databases)
                    for (const auto& file : database.files)
                        table.push_back(
                            {{database.name, 128, false}, {file.physical, 260, false}, {file.logical, 128, false}});
                rows(table, {"name", "physical_name", "name"});
            };
        }
        if (is("SELECT SERVERPROPERTY ( <lit> )")) {
            const std::string property = v[0];
            return [this, property] {
                // Only the error log's path is known; SQL Server answers NULL for a property it does not have.
                const std::string& errorLog = instance_.errorLog;
                const bool known = sameText(property, "ErrorLogFileName") && !errorLog.empty();
                rows({{{known ? errorLog : "NULL", 128, false}}}, {""});
            };
        }
        if (is("SELECT IS_SRVROLEMEMBER ( <lit> )")) {
            const std::string role = v[0];
            return [this, role] {
                // Only the sysadmin role is known. Any other name is answered with NULL, which is
                // SQL Server's answer for a role that is not valid.
                const char* answer = sameText(role, "sysadmin") ? (login_.sysadmin ? "1" : "0") : "NULL";
                rows({{{answer, 11, true}}}, {""});
            };
        }
        if (is("ALTER DATABASE <id> SET OFFLINE WITH ROLLBACK IMMEDIATE") || is("ALTER DATABASE <id> SET ONLINE")) {
            const std::string name = v[0];
            // The fifth token, after ALTER, DATABASE, the name and SET. A bracketed name is one
            // token even with spaces in it, so the index holds for every name.
            const std::string state = sameText(statement[4].text, "OFFLINE") ? "OFFLINE" : "ONLINE";
            return [this, name, state] {
                platform::SqlServerDatabase* database = find(name);
                if (database && isSystemDatabase(name)) {
                    msg(5058, 16, 5, "Option '" + state + "' cannot be set in database '" + database->name + "'.");
                    return;
                }
                // A missing database and a missing right get the same answer, so a login without
                // the right cannot tell from it whether the database exists.
                if (!database || !login_.sysadmin) {
                    alterDenied(name);
                    return;
                }
                // A database comes online only with every file where the catalog says it is.
                for (const auto& file : database->files)
                    if (state == "ONLINE" && ::access(platform::hostPath(file.physical).c_str(), F_OK) != 0) {
                        msg(5120, 16, 101,
                            "Unable to open the physical file \"" + file.physical +
                                "\". Operating system error 2: \"2(The system cannot find the file specified.)\".");
                        msg(5069, 16, 1, "ALTER DATABASE statement failed.");
                        return;
                    }
                // Reached only once every file has been found, so a failed SET ONLINE leaves the
                // state as it was. OFFLINE does not look at the files.
                database->state = state;
                changed = true;
            };
        }
        if (is("ALTER DATABASE <id> SET READ_ONLY") || is("ALTER DATABASE <id> SET READ_WRITE")) {
            const std::string name = v[0];
            const bool readOnly = sameText(statement[4].text, "READ_ONLY");
            return [this, name, readOnly] {
                platform::SqlServerDatabase* database = find(name);
                if (database && isSystemDatabase(name)) {
                    msg(5058, 16, 5,
                        std::string("Option '") + (readOnly ? "READ_ONLY" : "READ_WRITE") +
                            "' cannot be set in database '" + database->name + "'.");
                    return;
                }
                if (!database || !login_.sysadmin) {
                    alterDenied(name);
                    return;
                }
                database->readOnly = readOnly;
                changed = true;
            };
        }
        if (is("ALTER DATABASE <id> MODIFY FILE ( NAME = <name> , FILENAME = <lit> )")) {
            const std::string name = v[0], logical = v[1], physical = v[2];
            return [this, name, logical, physical] {
                platform::SqlServerDatabase* database = find(name);
                if (!database || !login_.sysadmin) {
                    alterDenied(name);
                    return;
                }
                for (auto& file : database->files)
                    if (sameText(file.logical, logical)) {
                        // Changes the catalog alone and touches nothing on disk. Moving the file
                        // is up to the caller, and the next SET ONLINE looks for it at the new
                        // path.
                        file.physical = physical;
                        changed = true;
                        line("The file \"" + file.logical +
                             "\" has been modified in the system catalog. The new path will be used the next time "
                             "the database is started.");
                        return;
                    }
                msg(5041, 16, 1, "MODIFY FILE failed. File '" + logical + "' does not exist.");
            };
        }
        if (is("DROP DATABASE <id>")) {
            const std::string name = v[0];
            return [this, name] {
                platform::SqlServerDatabase* database = find(name);
                if (database && isSystemDatabase(name)) {
                    msg(3708, 16, 2,
                        "Cannot drop the database '" + database->name + "' because it is a system database.");
                    return;
                }
                if (!database || !login_.sysadmin) {
                    msg(3701, 14, 3,
                        "Cannot drop the database '" + name +
                            "', because it does not exist or you do not have permission.");
                    return;
                }
                // The files of an offline database stay; those of an online one go with it.
                if (database->state == "ONLINE")
                    for (const auto& file : database->files)
                        ::unlink(platform::hostPath(file.physical).c_str());
                // Comes last: the pointer is no longer valid after this call, and the file names
                // above are read through it.
                remove(database);
            };
        }
        if (is("CREATE LOGIN <id> FROM WINDOWS") ||
            is("CREATE LOGIN <id> WITH PASSWORD = <bin> HASHED , SID = <bin>")) {
            // The Windows form has five tokens, the other twelve. The test has to come before v[1]
            // and v[2] are read, since the Windows form yields only the name.
            const bool windows = statement.size() == 5;
            const std::string name = v[0];
            const std::string hash = windows ? std::string() : v[1], sid = windows ? std::string() : v[2];
            return [this, windows, name, hash, sid] { createLogin(windows, name, hash, sid); };
        }
        if (is("sp_detach_db <name>") || is("EXEC sp_detach_db <name>") || is("EXECUTE sp_detach_db <name>") ||
            is("EXEC sp_detach_db @dbname = <name>")) {
            const std::string name = v[0];
            return [this, name] {
                if (!permitted("sp_detach_db", 15247, "User does not have permission to perform this action."))
                    return;
                platform::SqlServerDatabase* database = find(name);
                if (!database) {
                    msg(15010, 16, 1,
                        "The database '" + name +
                            "' does not exist. Supply a valid database name. To see available databases, use "
                            "sys.databases.",
                        "sp_detach_db");
                    return;
                }
                if (isSystemDatabase(name)) {
                    msg(7940, 16, 1, "System databases master, model, msdb, and tempdb cannot be detached.",
                        "sp_detach_db");
                    return;
                }
                // Takes the database out of the catalog and leaves its files on disk, unlike DROP
                // DATABASE of an online one, so CREATE DATABASE ... FOR ATTACH can bring it back.
                remove(database);
            };
        }
        // The size is tested first so that the slice of seven tokens lies within the statement.
        // Whatever follows the device is handed to backup as options.
        if (statement.size() >= 7 && matches({statement.begin(), statement.begin() + 7},
                                             words("BACKUP LOG <id> TO DISK = <lit>"), v))
            return backup("LOG", v[0], v[1], {statement.begin() + 7, statement.end()});
        if (statement.size() >= 7 && matches({statement.begin(), statement.begin() + 7},
                                             words("BACKUP DATABASE <id> TO DISK = <lit>"), v))
            return backup("DATABASE", v[0], v[1], {statement.begin() + 7, statement.end()});
        // Two patterns, with and without STOPAT, because a pattern has no optional parts.
        if (is("RESTORE LOG <id> FROM DISK = <lit> WITH NORECOVERY"))
            return restoreLog(v[0], v[1], std::nullopt);
        if (is("RESTORE LOG <id> FROM DISK = <lit> WITH NORECOVERY , STOPAT = <lit>"))
            return restoreLog(v[0], v[1], v[2]);
        if (statement.size() >= 4 &&
            matches({statement.begin(), statement.begin() + 4}, words("CREATE DATABASE <id> ON"), v))
            return attach(v[0], {statement.begin() + 4, statement.end()});
        if (is("RESTORE DATABASE <id> WITH RECOVERY")) {
            const std::string name = v[0];
            return [this, name] {
                platform::SqlServerDatabase* database = find(name);
                if (!login_.sysadmin) {
                    msg(3110, 14, 1, "User does not have permission to RESTORE database '" + name + "'.");
                } else if (!database || database->state != "RESTORING") {
                    msg(3117, 16, 1,
                        "The log or differential backup cannot be restored because no files are ready to "
                        "rollforward.");
                } else {
                    // Ends the restore: restoreLog accepts only a database in RESTORING, so no
                    // further log can be applied. No statement served here puts a database into
                    // RESTORING; that state comes from the instance's file.
                    database->state = "ONLINE";
                    changed = true;
                    line("RESTORE DATABASE successfully processed 0 pages in 0.005 seconds (0.000 MB/sec).");
                    return;
                }
                msg(3013, 16, 1, "RESTORE DATABASE is terminating abnormally.");
            };
        }
        // Becomes an empty function, which runBatch tests for and reports as a syntax error.
        return nullptr;
    }

    // BACKUP LOG|DATABASE [name] TO DISK = 'device' [WITH option [, option] ...]: the options SQL Server takes
    // here are COMPRESSION, NO_TRUNCATE, BUFFERCOUNT = n and MAXTRANSFERSIZE = n (a multiple of 64 KiB up to
    // 4 MiB); anything else is a syntax error.
    std::function<void()> backup(const std::string& kind, const std::string& name, const std::string& device,
                                 const std::vector<Token>& options)
    {
        bool noTruncate = false;
        // Moves on by two tokens for a plain option and by four for one with a value. "WITH
        // COMPRESSION, BUFFERCOUNT = 16" has six tokens: i goes from 0 to 2 at the comma and then
        // to 6, the end.
        for (size_t i = 0; i < options.size();) {
            const bool joiner = i == 0 ? sameText(options[i].text, "WITH") : options[i].text == ",";
            // Quoted tokens are ruled out because the joiner is compared by text only, and a
            // literal ',' would pass for a comma. The last test refuses a WITH or a comma with no
            // option behind it.
            if (options[i].kind == Token::Literal || options[i].kind == Token::Identifier || !joiner ||
                i + 1 >= options.size())
                return nullptr;
            const std::string option = options[i + 1].text;
            if (sameText(option, "COMPRESSION") || (kind == "LOG" && sameText(option, "NO_TRUNCATE"))) {
                noTruncate |= sameText(option, "NO_TRUNCATE");
                i += 2;
                continue;
            }
            // The bound on i + 3 is tested before the tokens at i + 2 and i + 3 are read.
            // NO_TRUNCATE on a BACKUP DATABASE ends here too, since the test above accepts it for
            // LOG alone.
            if (!(sameText(option, "BUFFERCOUNT") || sameText(option, "MAXTRANSFERSIZE")) || i + 3 >= options.size() ||
                options[i + 2].text != "=" || options[i + 3].kind != Token::Number)
                return nullptr;
            const long long value = std::atoll(options[i + 3].text.c_str());
            // For MAXTRANSFERSIZE, 131072 passes as twice 65536, while 100000 is refused.
            // BUFFERCOUNT only has to be at least 1.
            if (value < 1 || (sameText(option, "MAXTRANSFERSIZE") && (value % 65536 != 0 || value > 4194304)))
                return nullptr;
            i += 4;
        }
        return [this, kind, name, device, noTruncate] {
            const std::string statement = "BACKUP " + kind;
            platform::SqlServerDatabase* database = find(name);
            auto fail = [&] { msg(3013, 16, 1, statement + " is terminating abnormally."); };
            if (!database) {
                msg(911, 16, 1, "Database '" + name + "' does not exist. Make sure that the name is entered correctly.");
                return fail();
            }
            if (!login_.sysadmin) {
                msg(262, 14, 1, statement + " permission denied in database '" + database->name + "'.");
                return fail();
            }
            if (database->state != "ONLINE") {
                msg(942, 14, 4, "Database '" + database->name + "' cannot be opened because it is " +
                                    (database->state == "OFFLINE" ? "offline." : "in the restoring state."));
                return fail();
            }
            if (kind == "LOG" && sameText(database->recovery, "SIMPLE")) {
                msg(4208, 16, 1,
                    "The statement BACKUP LOG is not allowed while the recovery model is SIMPLE. Use BACKUP "
                    "DATABASE or change the recovery model using ALTER DATABASE.");
                return fail();
            }
            // A log chain has to start from a backup of the whole database. The flag belongs to
            // the instance's state, so a BACKUP DATABASE made by an earlier run counts.
            if (kind == "LOG" && !database->fullBackup) {
                msg(4214, 16, 1,
                    "BACKUP LOG cannot be performed because there is no current database backup.");
                return fail();
            }
            // The database's time must not run backwards. With logTime 5000 and a clock at 4000
            // the record covers 5000 to 5000, and not a span that ends before it begins.
            const int64_t now = std::max(nowMs(), database->logTime);
            // With NUL nothing is written, yet logTime still moves on below. The span is then in
            // no file, and a later log backup begins after it.
            if (!sameText(device, "NUL")) {
                // A database at 1000 that is log-backed up at 2000 and again at 3000 gives the
                // records 1000 to 2000 and 2000 to 3000, which restoreLog can apply one after the
                // other.
                const int error = writeBackup(device, {kind, database->name, database->logTime, now});
                if (error) {
                    msg(3201, 16, 1,
                        "Cannot open backup device '" + device + "'. Operating system error " +
                            std::to_string(error) +
                            (error == 3 ? "(The system cannot find the path specified.)." : "(Access is denied.)."));
                    return fail();
                }
            }
            database->fullBackup = true;
            // Moved only after the record is written: a failed backup leaves logTime where it was,
            // and the next one covers the same span again.
            database->logTime = now;
            changed = true;
            (void)noTruncate; // the stand-in keeps no log space to free
            line("Processed 8 pages for database '" + database->name + "', file '" + database->name +
                 (kind == "LOG" ? "_log" : "") + "' on file 1.");
            line(statement + " successfully processed 8 pages in 0.004 seconds (15.625 MB/sec).");
        };
    }

    // RESTORE LOG [name] FROM DISK = 'device' WITH NORECOVERY [, STOPAT = 'time']: the database must be in
    // RESTORING, and the backup must begin at or before the point the database stands at and end after it.
    std::function<void()> restoreLog(const std::string& name, const std::string& device,
                                     const std::optional<std::string>& stopAt)
    {
        // The time is read while compiling, so a malformed STOPAT is a syntax error and keeps the
        // whole batch from running, instead of failing in the middle of it.
        int64_t stopMs = 0;
        if (stopAt && !parseStopAt(*stopAt, stopMs))
            return nullptr;
        return [this, name, device, stopAt, stopMs] {
            platform::SqlServerDatabase* database = find(name);
            auto fail = [&] { msg(3013, 16, 1, "RESTORE LOG is terminating abnormally."); };
            if (!login_.sysadmin) {
                msg(3110, 14, 1, "User does not have permission to RESTORE database '" + name + "'.");
                return fail();
            }
            if (!database || database->state != "RESTORING") {
                msg(3117, 16, 1,
                    "The log or differential backup cannot be restored because no files are ready to rollforward.");
                return fail();
            }
            BackupRecord record;
            const int read = readBackup(device, record);
            if (read == 2) {
                msg(3201, 16, 2,
                    "Cannot open backup device '" + device +
                        "'. Operating system error 2(The system cannot find the file specified.).");
                return fail();
            }
            if (read == -1) {
                msg(3254, 16, 1, "The volume on device '" + device + "' is empty.");
                return fail();
            }
            // A file that is no backup, a BACKUP DATABASE record and a log of some other database
            // all get this one message. The kind has to be tested, as both kinds of backup share
            // one format.
            if (read != 0 || record.kind != "LOG" || !sameText(record.database, database->name)) {
                msg(3154, 16, 4,
                    "The backup set holds a backup of a database other than the existing '" + database->name +
                        "' database.");
                return fail();
            }
            // Everything in this backup is already applied. With the database at 2000, a record of
            // 1000 to 2000 ends here, while one of 1500 to 3000 goes on: an overlap is allowed as
            // long as something new follows.
            if (record.to <= database->logTime) {
                msg(4326, 16, 1,
                    "The log in this backup set terminates at LSN " + std::to_string(record.to) +
                        ", which is too early to apply to the database. A more recent log backup that includes LSN " +
                        std::to_string(database->logTime) + " can be restored.");
                return fail();
            }
            // A gap: with the database at 2000 and a record of 2500 to 3000, the time from 2000 to
            // 2500 would be lost.
            if (record.from > database->logTime) {
                msg(4305, 16, 1,
                    "The log in this backup set begins at LSN " + std::to_string(record.from) +
                        ", which is too recent to apply to the database. An earlier log backup that includes LSN " +
                        std::to_string(database->logTime) + " can be restored.");
                return fail();
            }
            if (stopAt && stopMs < database->logTime) {
                msg(4335, 16, 2,
                    "The specified STOPAT time is too early. All or part of the database is already rolled forward "
                    "beyond that point.");
                return fail();
            }
            // A STOPAT beyond the end of the backup applies all of it. For a record of 1500 to
            // 3000, a stop at 2500 leaves the database at 2500, and a log that begins at 3000 is
            // then refused as a gap. The state stays RESTORING until RESTORE DATABASE ... WITH
            // RECOVERY.
            database->logTime = stopAt ? std::min(stopMs, record.to) : record.to;
            changed = true;
            line("Processed 0 pages for database '" + database->name + "', file '" + database->name +
                 "_log' on file 1.");
            line("RESTORE LOG successfully processed 8 pages in 0.003 seconds (20.833 MB/sec).");
        };
    }

    // CREATE DATABASE [name] ON (FILENAME = 'path') [, (FILENAME = 'path')] ... FOR ATTACH [WITH FILESTREAM (
    // DIRECTORY_NAME = 'name' )]: every file (a folder for a FILESTREAM container) must exist and belong to no
    // other database; the database comes online with them.
    std::function<void()> attach(const std::string& name, const std::vector<Token>& rest)
    {
        std::vector<std::string> files, v;
        size_t i = 0;
        // One file takes five tokens: the bracket, FILENAME, the equals sign, the path and the
        // closing bracket. The size is tested first so that the slice stays within rest.
        while (i + 5 <= rest.size() &&
               matches({rest.begin() + i, rest.begin() + i + 5}, words("( FILENAME = <lit> )"), v)) {
            files.push_back(v[0]);
            i += 5;
            if (i < rest.size() && rest[i].kind == Token::Symbol && rest[i].text == ",")
                ++i;
            else
                break;
        }
        const std::vector<Token> tail(rest.begin() + std::min(i, rest.size()), rest.end());
        // At least one file is required, and what is left has to match FOR ATTACH to its last
        // token. The FILESTREAM directory name is accepted but not kept.
        if (files.empty() || !(matches(tail, words("FOR ATTACH"), v) ||
                               matches(tail, words("FOR ATTACH WITH FILESTREAM ( DIRECTORY_NAME = <lit> )"), v)))
            return nullptr;
        return [this, name, files] {
            if (!login_.sysadmin) {
                msg(262, 14, 1, "CREATE DATABASE permission denied in database 'master'.");
                return;
            }
            if (find(name)) {
                msg(1801, 16, 3, "Database '" + name + "' already exists. Choose a different database name.");
                return;
            }
            for (const std::string& file : files) {
                struct stat status;
                // The existence of the file is looked up first, and the loop over the catalog may
                // replace the result: a path that another database holds gives 32, in use, even
                // when nothing is there on disk.
                int error = ::stat(platform::hostPath(file).c_str(), &status) == 0 ? 0 : 2;
                for (const auto& database : instance_.databases)
                    for (const auto& held : database.files)
                        if (sameText(held.physical, file))
                            error = 32;
                if (error) {
                    msg(5120, 16, 101,
                        "Unable to open the physical file \"" + file + "\". Operating system error " +
                            std::to_string(error) + ": \"" + std::to_string(error) +
                            (error == 2 ? "(The system cannot find the file specified.)"
                                        : "(The process cannot access the file because it is being used by another "
                                          "process.)") +
                            "\".");
                    msg(1802, 16, 7,
                        "CREATE DATABASE failed. Some file names listed could not be created. Check related errors.");
                    return;
                }
            }
            // Built only after every file has passed, so a failed attach leaves the catalog as it
            // was. What is not set here keeps the struct's defaults.
            platform::SqlServerDatabase made;
            made.name = name;
            // The first file takes the database's name as its logical name, the others a number
            // after it: Sales with three files gets Sales, Sales_1 and Sales_2. MODIFY FILE finds
            // files by these names.
            for (size_t n = 0; n < files.size(); ++n)
                made.files.push_back({name + (n ? "_" + std::to_string(n) : std::string()), files[n]});
            instance_.databases.push_back(made);
            changed = true;
        };
    }

    // A SQL Server login keeps the hash it was given (SHA-256 here, lower-case hexadecimal after 0x).
    void createLogin(bool windows, const std::string& name, const std::string& hash, const std::string& sid)
    {
        if (!login_.sysadmin) {
            msg(15247, 16, 1, "User does not have permission to perform this action.");
            return;
        }
        // A Windows login is compared with USERDOMAIN\USERNAME in main, so a name without a
        // backslash could not log in.
        if (windows && name.find('\\') == std::string::npos) {
            msg(15407, 16, 1,
                "'" + name + "' is not a valid Windows NT name. Give the complete name: <domain\\username>.");
            return;
        }
        auto lower = [](std::string text) {
            std::transform(text.begin(), text.end(), text.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            return text;
        };
        // SIDs are compared without regard to case because their hexadecimal digits may be written
        // either way. Windows logins are made with an empty SID, which is left out of the test.
        for (const auto& login : instance_.logins) {
            if (sameText(login.name, name) || (!sid.empty() && sameText(login.sid, sid))) {
                msg(15025, 16, 2, "The server principal '" + name + "' already exists.");
                return;
            }
        }
        platform::SqlServerLogin made;
        made.name = name;
        made.windows = windows;
        made.sid = sid;
        // Cuts off the 0x and lowers the digits, 0xAB12 to ab12, because main compares hashes
        // exactly at login. A Windows login keeps no hash.
        made.hash = windows || hash.size() < 2 ? std::string() : lower(hash.substr(2));
        instance_.logins.push_back(made);
        changed = true;
    }

    // Takes a pointer that find returned, since its distance from the start of the vector is the
    // index to erase. That pointer and any other into the vector must not be used afterwards.
    void remove(platform::SqlServerDatabase* database)
    {
        // Has to come before the erase, which destroys the name that is read here.
        if (sameText(database_, database->name))
            database_ = "master";
        instance_.databases.erase(instance_.databases.begin() + (database - instance_.databases.data()));
        changed = true;
    }
};

// ---- The run ----

// $(NAME) replaced by the environment variable; false with sqlcmd's message for one that is not defined.
bool substitute(std::string& batch, std::string& error)
{
    // Works on the raw text before it is split into tokens, so variables are replaced inside
    // quotes and comments too: with DB set to Sales, "USE [$(DB)]" becomes "USE [Sales]". The
    // values go to out and are not scanned again, so a $( within one stays as it is.
    std::string out;
    for (size_t i = 0; i < batch.size(); ++i) {
        if (batch.compare(i, 2, "$(") == 0) {
            const size_t end = batch.find(')', i + 2);
            // Without a closing bracket, the $( is copied like any other text.
            if (end != std::string::npos) {
                const std::string name = batch.substr(i + 2, end - i - 2);
                const char* value = std::getenv(name.c_str());
                if (!value) {
                    error = "'" + name + "' scripting variable not defined.";
                    // Leaves the batch as it was, since it is assigned only at the end.
                    return false;
                }
                out += value;
                // On the closing bracket; the loop's own step then moves past it.
                i = end;
                continue;
            }
        }
        out += batch[i];
    }
    batch = out;
    return true;
}

// Prints to standard output, as sqlcmd's other errors here do, and returns the exit code for main
// to pass on.
int usage(const std::string& text)
{
    std::printf("Sqlcmd: %s\r\n", text.c_str());
    return 1;
}

// The host is empty when -S is missing or starts with the backslash. main asks this only for an
// instance without a network name of its own.
bool localHost(const std::string& host)
{
    std::string netBios, socketName;
    platform::computerNameNetBios(netBios);
    platform::socketHostName(socketName);
    return host.empty() || host == "." || sameText(host, "(local)") || sameText(host, "localhost") ||
           sameText(host, netBios) || sameText(host, socketName);
}

// Writes the run's output to the -o file (UTF-16LE after FF FE with -u) or to standard output.
int emit(const Options& options, const std::string& text)
{
    if (!options.outputFile) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        return 0;
    }
    std::string bytes = text;
    // -u changes the file only; standard output gets the text as it is.
    if (options.unicode) {
        std::vector<uint8_t> wide = platform::toUtf16Le(platform::fromUtf8(text));
        bytes = std::string("\xFF\xFE") + std::string(wide.begin(), wide.end());
    }
    const std::string path = platform::hostPath(*options.outputFile);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::printf("Sqlcmd: Error: Error occurred while opening or operating on file %s (Reason: Access is "
                    "denied).\r\n",
                    options.outputFile->c_str());
        return 1;
    }
    bool whole = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    whole = ::close(fd) == 0 && whole;
    return whole ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    // i is also moved by the lambda value, which takes the next argument when an option stands
    // alone.
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.size() < 2 || (arg[0] != '-' && arg[0] != '/'))
            return usage("'" + arg + "': Unexpected argument. Enter '-?' for help.");
        const char letter = arg[1];
        auto value = [&]() -> std::optional<std::string> {
            // Both -SHOST and -S HOST are accepted. The next argument is taken even if it starts
            // with a dash, which "-h -1" needs.
            if (arg.size() > 2)
                return arg.substr(2);
            if (i + 1 < argc)
                return std::string(argv[++i]);
            return std::nullopt;
        };
        if (letter == 'W' || letter == 'u' || letter == 'M' || letter == 'x') {
            // Options without a value cannot be joined: -Wu is refused, not read as -W -u. -M is
            // accepted and has no effect.
            if (arg.size() != 2)
                return usage("'" + arg + "': Unknown Option. Enter '-?' for help.");
            options.trimSpaces |= letter == 'W';
            options.unicode |= letter == 'u';
            options.noVariables |= letter == 'x';
            continue;
        }
        std::optional<std::string> given = value();
        if (!given)
            return usage("'-" + std::string(1, letter) + "': Missing argument. Enter '-?' for help.");
        switch (letter) {
        case 'S': options.server = *given; break;
        case 'Q': options.query = *given; break;
        case 'i': options.inputFile = *given; break;
        // Only -1 turns the headings off; any other number is accepted and leaves them on.
        case 'h': options.noHeaders = *given == "-1"; break;
        case 's': options.separator = given->substr(0, 1); break;
        case 'o': options.outputFile = *given; break;
        default: return usage("'" + arg + "': Unknown Option. Enter '-?' for help.");
        }
    }
    // Equal means that both were given or neither was.
    if (options.query.has_value() == options.inputFile.has_value())
        return usage("exactly one of -Q and -i is needed here.");

    // The server: a host this computer answers to, or a clustered instance's network name.
    const size_t slash = options.server.find('\\');
    // Without a backslash, slash is npos and the whole text is the host. DB1\SALES gives host DB1
    // and instance SALES, while DB1 alone gives the default instance, MSSQLSERVER.
    const std::string host = options.server.substr(0, slash);
    const std::string instanceName = slash == std::string::npos ? "MSSQLSERVER" : options.server.substr(slash + 1);
    // Optional because the lock is taken only for a valid name. It is declared at this level so
    // that it is held until main returns, past the write of the instance.
    std::optional<platform::SqlServerInstanceLock> lock;
    platform::SqlServerInstance instance;
    std::string error;
    bool found = false;
    if (platform::isValidSqlServerInstanceName(instanceName)) {
        // Taken before the instance is read. If two runs both read first, the one to write last
        // would undo the other's changes.
        lock.emplace(instanceName);
        found = lock->held() && platform::readSqlServerInstance(instanceName, instance, error) &&
                (instance.networkName.empty() ? localHost(host) : sameText(host, instance.networkName));
    }
    if (!found) {
        lock.reset();
        std::printf("Sqlcmd: Error: Microsoft ODBC Driver 17 for SQL Server : Login timeout expired.\r\n"
                    "Sqlcmd: Error: Microsoft ODBC Driver 17 for SQL Server : A network-related or "
                    "instance-specific error has occurred while establishing a connection to SQL Server. Server is "
                    "not found or not accessible.\r\n");
        return 1;
    }
    std::string serverName = instance.networkName;
    if (serverName.empty())
        platform::computerNameNetBios(serverName);
    if (!sameText(instanceName, "MSSQLSERVER"))
        serverName += "\\" + instanceName;

    // The login: SQL Server authentication when SQLCMDUSER is set, else the process's Windows account.
    const char* sqlUser = std::getenv("SQLCMDUSER");
    std::string loginName;
    // Points into instance.logins, which must not grow or shrink until Session has taken its copy.
    // Adding the system databases below touches only instance.databases.
    const platform::SqlServerLogin* login = nullptr;
    if (sqlUser && *sqlUser) {
        loginName = sqlUser;
        const char* password = std::getenv("SQLCMDPASSWORD");
        // A missing password is hashed as an empty one. The name is compared without regard to
        // case, the hash exactly, so hashes have to be stored as createLogin makes them, in lower
        // case.
        const std::string hash = platform::sqlServerPasswordHash(password ? password : "");
        for (const auto& candidate : instance.logins)
            if (!candidate.windows && sameText(candidate.name, loginName) && candidate.hash == hash)
                login = &candidate;
    } else {
        const char* domain = std::getenv("USERDOMAIN");
        const char* user = std::getenv("USERNAME");
        loginName = std::string(domain ? domain : "") + "\\" + (user ? user : "");
        for (const auto& candidate : instance.logins)
            if (candidate.windows && sameText(candidate.name, loginName))
                login = &candidate;
    }
    if (!login) {
        const std::string text = "Msg 18456, Level 14, State 1, Server " + serverName +
                                 ", Line 1\r\nLogin failed for user '" + loginName + "'.\r\n";
        // The refusal goes where the run's output would have gone, the -o file included. The exit
        // code is 1 whether or not it could be written.
        emit(options, text);
        return 1;
    }

    std::vector<std::string> batches;
    if (options.query) {
        // The text of -Q is one batch: GO is a separator only in a file.
        batches.push_back(*options.query);
    } else {
        std::string script;
        if (!platform::readWholeFile(platform::hostPath(*options.inputFile), script)) {
            std::printf("Sqlcmd: '%s': Invalid filename.\r\n", options.inputFile->c_str());
            return 1;
        }
        // The bytes of a UTF-8 byte order mark would otherwise become symbols in front of the
        // first word, and the first batch would be a syntax error.
        if (script.compare(0, 3, "\xEF\xBB\xBF") == 0)
            script.erase(0, 3);
        std::string batch;
        size_t begin = 0;
        int number = 0;
        while (begin < script.size()) {
            size_t end = script.find('\n', begin);
            const std::string text = script.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
            begin = end == std::string::npos ? script.size() : end + 1;
            ++number;
            const std::string word = trimmed(text);
            // GO separates only when it is alone on its line, in any case and with blanks around
            // it; trimming also removes the carriage return of a CRLF file. Lines are looked at
            // before quotes are, so a GO line inside a literal splits as well.
            if (sameText(word, "GO")) {
                batches.push_back(batch);
                batch.clear();
            } else if (!word.empty() && word[0] == ':') {
                // sqlcmd's own commands (":r", ":!!" ...) are not served here.
                std::printf("Sqlcmd: Error: Syntax error at line %d in file '%s'.\r\n", number,
                            options.inputFile->c_str());
                // The whole file is split before any batch runs, so a script with such a command
                // changes nothing.
                return 1;
            } else {
                // The line feed is put back because a -- comment ends at it; without it, the
                // comment would swallow the lines that follow.
                batch += text + "\n";
            }
        }
        // What follows the last GO is a batch too, unless it is blank.
        if (!trimmed(batch).empty())
            batches.push_back(batch);
    }

    // The system databases put in for this run only. Steps can then find them like any other, and
    // they are taken out again before the instance is written.
    std::vector<std::string> added;
    for (const char* system : kSystemDatabases) {
        bool listed = false;
        for (const auto& database : instance.databases)
            listed |= sameText(database.name, system);
        if (!listed) {
            platform::SqlServerDatabase database;
            database.name = system;
            database.recovery = std::string(system) == "model" ? "FULL" : "SIMPLE";
            // Inserts behind those already added, so they stand at the front in the order of
            // kSystemDatabases. If the instance lists master itself, tempdb goes to the front
            // instead.
            instance.databases.insert(instance.databases.begin() + static_cast<long>(added.size()), database);
            added.push_back(system);
        }
    }
    const size_t loginIndex = static_cast<size_t>(login - instance.logins.data());

    Session session(instance, instance.logins[loginIndex], options, serverName);
    // A copy, because substitute rewrites it. A variable that is not defined costs only its own
    // batch; the ones after it still run.
    for (std::string batch : batches) {
        if (!options.noVariables && !substitute(batch, error)) {
            session.output += error + kEol;
            continue;
        }
        session.runBatch(batch);
    }
    // Only names that were added are removed, so a system database that the instance's file lists
    // stays. What a run changed on an added one goes with it: after BACKUP DATABASE master, the
    // file knows nothing of that backup.
    instance.databases.erase(std::remove_if(instance.databases.begin(), instance.databases.end(),
                                            [&](const platform::SqlServerDatabase& database) {
                                                return std::find(added.begin(), added.end(), database.name) !=
                                                       added.end();
                                            }),
                             instance.databases.end());
    // Written while the lock is still held, and before anything is printed, so output is shown
    // only for changes that were kept. Backup files already written and database files already
    // deleted are not undone by a failure here.
    if (session.changed && platform::writeSqlServerInstance(*lock, instance) != 0) {
        std::printf("Sqlcmd: Error: the instance's state could not be written.\r\n");
        return 1;
    }
    // The exit code tells only whether the output could be written. A statement that failed still
    // ends in 0, so the caller has to look for "Msg" in the text.
    return emit(options, session.output);
}
