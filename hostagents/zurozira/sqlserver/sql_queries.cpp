// The queries every SQL Server operation shares. Outside names (databases, instances) enter a statement only as a
// bracketed identifier or a Unicode literal, and each statement reaches sqlcmd as one argument.
#include "hostagents/platform/file_io.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/private_temp_file.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/sqlserver/recovery_model_cache.h"
#include "hostagents/zurozira/sqlserver/sql_app_service.h"
#include "hostagents/zurozira/sqlserver/sql_file_access.h"
#include "hostagents/zurozira/sqlserver/sql_names.h"

#include "rux/common/utils/string_utils.h"

#include <cctype>

namespace {

// -h -1 makes sqlcmd leave out the column headers, so the output holds data only. -W also strips
// the padding that would otherwise fill each column to its full width.
const std::vector<std::string> kNoHeaders = {"-h", "-1"};
const std::vector<std::string> kNoHeadersTrimmed = {"-h", "-1", "-W"};

std::string trimmed(const std::string& text)
{
    const size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos)
        return std::string();
    // A character that is not blank exists by now, so the backward search cannot fail either.
    return text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1);
}

// Removes the prefix (ignoring case) and trims the rest; false when the text does not begin with it.
bool dropPrefix(std::string& text, const std::string& prefix)
{
    if (text.size() < prefix.size() || !equalsNoCase(std::string_view(text).substr(0, prefix.size()), prefix))
        return false;
    text = trimmed(text.substr(prefix.size()));
    return true;
}

// Splits at each line feed and keeps empty pieces: "a\nb\n" gives "a", "b" and an empty last line,
// and an empty text gives one empty line. A carriage return stays at the end of its line, so
// callers trim each line and skip the blank ones.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    size_t begin = 0;
    while (begin <= text.size()) {
        size_t end = text.find('\n', begin);
        if (end == std::string::npos)
            end = text.size();
        out.push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
    return out;
}

} // namespace

// Counts the rows of that name in master.sys.databases and returns how the query ended. The output
// parameter is written only when the query succeeded. On a refusal or failure it keeps the
// caller's value, so the result must be checked first.
int SQLAppService::discoverDatabase(const std::string& databaseName, const std::string& instance,
                                    const std::string& userName, const std::string& password, bool& found)
{
    const SqlCommand command = SqlCommand::query(
        getServerName(instance),
        "SET NOCOUNT ON; SELECT COUNT(*) FROM master.sys.databases WHERE name = " + quoteSqlLiteral(databaseName),
        kNoHeaders, instance);
    std::string output;
    const int result = runSQLCommand(command, userName, password, output, kQuerySeconds, 0);
    if (result == kSqlSucceeded) {
        found = equalsNoCase(output, "1");
        if (found)
            LOG_DEBUG("discoverDatabase: database %s found\n", databaseName);
    } else if (result == kSqlRefused) {
        LOG_WARN("discoverDatabase: runSQLCommand %s failed due to authentication issue\n", command.text());
    } else {
        LOG_WARN("discoverDatabase: runSQLCommand %s failed %s\n", command.text(), output);
    }
    return result;
}

// Writes a script that takes the database offline and then drops or detaches it, and returns the
// script's path. An empty path means that there is nothing to run.
std::string createDetachScript(const std::string& databaseName, bool drop, const std::string& readerAccount)
{
    LOG_DEBUG("Preparing %s script for database: %s\n", drop ? "drop" : "detach", databaseName);
    // Bracket quoting does not cover this case: sqlcmd reads the script line by line before the
    // server parses any identifier, so a line break inside the brackets would still start a new
    // line.
    if (!fitsSqlScriptLine(databaseName)) {
        LOG_WARN("createDetachScript: the database name %s holds a line break or control character\n", databaseName);
        return std::string();
    }
    const std::string name = quoteSqlIdentifier(databaseName);
    // The language is set first so that the messages come in the English wording scriptMessages
    // strips. ROLLBACK IMMEDIATE ends open transactions; without it, going offline would wait for
    // them. The GO before sp_detach_db is needed, because a procedure called without EXEC must be
    // the first statement of its batch.
    const std::string script = "SET LANGUAGE us_english;\nUSE master;\nGO\nALTER DATABASE " + name +
                               " SET OFFLINE WITH ROLLBACK IMMEDIATE\nGO\n" +
                               (drop ? "drop database " : "sp_detach_db ") + name + "\nGO\n";
    return writeSqlScript(script, readerAccount);
}

// Returns what a script's output says beyond the two notices its opening lines cause. Those
// notices alone give an empty text, which deleteDatabase takes as success. They are expected in
// script order: if the language notice is not first, nothing is stripped and the whole trimmed
// output comes back.
std::string scriptMessages(const std::string& output)
{
    std::string remainder = trimmed(output);
    if (dropPrefix(remainder, "Changed language setting to us_english."))
        dropPrefix(remainder, "Changed database context to 'master'.");
    return remainder;
}

// Stores the script in a new private file below the sqlcmd temp folder and lets the reader account
// open it. The caller owns the returned file and must delete it. On failure the path is empty and
// no half-written script is returned.
std::string writeSqlScript(const std::string& script, const std::string& readerAccount)
{
    const std::string folder = InstallationPaths::instance()->tmpDataPath("sqlcmd");
    std::wstring path;
    platform::HANDLE file = platform::createPrivateTempFile(platform::fromUtf8(folder), L".sql", path);
    if (file == platform::INVALID_HANDLE_VALUE) {
        LOG_WARN("writeSqlScript: cannot create a script in %s\n", folder);
        return std::string();
    }
    uint32_t written = 0;
    const bool whole = platform::writeFile(file, script.data(), static_cast<uint32_t>(script.size()), &written) &&
                       written == script.size();
    // The close comes first in the condition so that the handle is closed even after a failed
    // write, and a failed close counts as a failed write. Access is granted only once the content
    // is complete.
    if (!platform::closeHandle(file) || !whole || !grantSqlcmdAccess(path, readerAccount, false)) {
        LOG_WARN("writeSqlScript: cannot write %s\n", platform::toUtf8(path));
        platform::deleteFileW(path);
        return std::string();
    }
    return platform::toUtf8(path);
}

// Detaches or drops through a script and returns true only if the script ran without extra
// messages or a later check shows the database gone. A refused or failed run is logged and returns
// false without setting the error text here.
bool SQLAppService::deleteDatabase(const std::string& databaseName, const std::string& instance,
                                   const std::string& userName, const std::string& password, bool reportError,
                                   bool drop)
{
    const std::string server = getServerName(instance);
    const std::string script = createDetachScript(databaseName, drop, userName);
    if (script.empty()) {
        // Nothing that was not written may run: a script the agent cannot vouch for is never handed to sqlcmd.
        if (reportError)
            setErrorMsg("SQL detach script for database " + databaseName + " could not be written.");
        return false;
    }
    std::string output;
    const int result = runSQLScript(script, server, userName, password, output);
    // Done before the result is looked at, so that each outcome below leaves no script behind.
    platform::deleteFileW(platform::fromUtf8(script));
    if (result == kSqlRefused) {
        LOG_DEBUG("deleteDatabase: authentication failed while deleting database %s\n", databaseName);
        return false;
    }
    if (result != kSqlSucceeded) {
        LOG_DEBUG("deleteDatabase: deleteDatabase failed for %s\n", databaseName);
        return false;
    }
    const std::string remainder = scriptMessages(output);
    if (remainder.empty())
        return true;

    LOG_DEBUG("deleteDatabase: detachdatabase script for %s returned %s\n", databaseName, remainder);
    // Starts as true because discoverDatabase leaves it alone when its query does not succeed.
    bool found = true;
    // Only a database seen to be gone counts as deleted: a refused check proves nothing.
    if (discoverDatabase(databaseName, instance, userName, password, found) == kSqlSucceeded && !found)
        return true;
    if (reportError)
        setErrorMsg("SQL detach script failed with error " + remainder + ".");
    return false;
}

// Without a cache, asks for this one database. With a cache, a miss loads the models of all
// databases of the instance in one query, so later calls for its other databases need none. An
// empty result means that the model could not be found out.
std::string SQLAppService::getRecoveryModel(const std::string& databaseName, const std::string& instance,
                                            const std::string& userName, const std::string& password)
{
    std::string output;
    RecoveryModelCache* cache = recoveryModelCache();
    if (!cache) {
        const SqlCommand command =
            SqlCommand::query(instance,
                              "SET NOCOUNT ON; SELECT recovery_model_desc FROM sys.databases WHERE name = " +
                                  quoteSqlLiteral(databaseName),
                              kNoHeaders, instance);
        if (runSQLCommand(command, userName, password, output, kQuerySeconds, 0) != kSqlSucceeded)
            return std::string();
        return output;
    }
    // An empty entry means not known yet, so a database missing from an earlier listing is asked
    // for again.
    std::string& entry = (*cache)[instance][databaseName];
    if (!entry.empty())
        return entry;
    LOG_DEBUG("SQLAppService::getRecoveryModel: Caching recovery model for databses in instance %s", instance);
    // The model is selected first because it holds no blank, while a database name may. Line
    // breaks must be kept, since each row is read as one line.
    const SqlCommand command = SqlCommand::query(
        instance, "SET NOCOUNT ON; SELECT recovery_model_desc, name FROM sys.databases", kNoHeadersTrimmed, instance);
    if (runSQLCommand(command, userName, password, output, kQuerySeconds, kKeepLineBreaks | kUnicodeOutputFile) !=
        kSqlSucceeded)
        return std::string();
    for (const std::string& raw : lines(output)) {
        const std::string line = trimmed(raw);
        if (line.empty())
            continue;
        // Cuts at the first blank only: "FULL Sales 2019" stores FULL under "Sales 2019".
        const size_t cut = line.find_first_of(" \t");
        if (cut == std::string::npos)
            continue;
        (*cache)[instance][trimmed(line.substr(cut + 1))] = line.substr(0, cut);
    }
    return (*cache)[instance][databaseName];
}

// Only a model beginning with SIMPLE gives false. An empty model from a failed query gives true,
// so true does not prove full or bulk-logged recovery.
bool SQLAppService::isNotSimpleRecovery(const std::string& databaseName, const std::string& instance,
                                        const std::string& userName, const std::string& password)
{
    const std::string model = getRecoveryModel(databaseName, instance, userName, password);
    return !(model.size() >= 6 && equalsNoCase(std::string_view(model).substr(0, 6), "SIMPLE"));
}

// Appends the paths of the database's data and log files to the caller's list without clearing it.
// For an unknown database DB_ID yields NULL, which matches no row, so the call succeeds and adds
// nothing.
int SQLAppService::getPhysicalFiles(const std::string& databaseName, const std::string& instance,
                                    const std::string& userName, const std::string& password,
                                    std::vector<std::string>& files)
{
    const std::string server = getServerName(instance);
    const SqlCommand command = SqlCommand::query(
        server,
        "USE master; SET NOCOUNT ON; SELECT '?' + physical_name + '?' FROM sys.master_files WHERE database_id = "
        "DB_ID(" +
            quoteSqlLiteral(databaseName) + ")",
        kNoHeaders, server);
    std::string output;
    const int result = runSQLCommand(command, userName, password, output, kQuerySeconds, 0);
    if (result == kSqlRefused) {
        LOG_WARN("getPhysicalFiles: runSQLCommand %s failed due to authentication issue\n", command.text());
        return result;
    }
    if (result != kSqlSucceeded) {
        LOG_WARN("getPhysicalFiles: runSQLCommand %s failed\n", command.text());
        return result;
    }
    // Each path arrives framed by "?", which no Windows path holds, and the rows' line breaks are blanks by now,
    // so paths keep their blanks. What comes before the first "?" is no path.
    size_t begin = output.find('?');
    // Each "?" ends one piece and begins the next. In "?C:\a.mdf? ?C:\a.ldf?" the pieces are the
    // first path, a blank, the second path and an empty rest; the empty check drops the second and
    // fourth.
    while (begin != std::string::npos) {
        const size_t end = output.find('?', begin + 1);
        const std::string path =
            trimmed(output.substr(begin + 1, end == std::string::npos ? std::string::npos : end - begin - 1));
        if (!path.empty())
            files.push_back(path);
        begin = end;
    }
    return result;
}

// Lists the files of all databases on the instance in one query, grouping physical paths by
// database and mapping each path to its logical name. Both maps are added to, not cleared.
int SQLAppService::getSQLFiles(const std::string& instance, const std::string& userName, const std::string& password,
                               std::map<std::string, std::vector<std::string>>& filesByDatabase,
                               std::map<std::string, std::string>& logicalNames)
{
    const SqlCommand command = SqlCommand::query(
        getServerName(instance),
        "SET NOCOUNT ON;select master.sys.databases.name,sys.master_files.physical_name,sys.master_files.name from "
        "(sys.master_files inner join master.sys.databases on master.sys.databases.database_id = "
        "sys.master_files.database_id)",
        {"-h", "-1", "-W", "-s", "|"}, instance);
    std::string output;
    const int result =
        runSQLCommand(command, userName, password, output, kQuerySeconds, kKeepLineBreaks | kUnicodeOutputFile);
    if (result == kSqlRefused) {
        LOG_WARN("getSQLFiles: runSQLCommand %s failed due to authentication issue\n", command.text());
        return result;
    }
    if (result != kSqlSucceeded) {
        LOG_WARN("getSQLFiles: runSQLCommand %s failed\n", command.text());
        return result;
    }
    for (const std::string& raw : lines(output)) {
        const std::string line = trimmed(raw);
        if (line.empty())
            continue;
        std::vector<std::string> fields(1);
        for (char c : line) {
            if (c == '|')
                fields.emplace_back();
            else
                fields.back() += c;
        }
        // A row such as Sales|D:\Data\Sales.mdf|Sales_Data has exactly three fields. A Windows
        // path cannot hold "|", but a database or logical name can; such a row splits into more
        // fields and is skipped, since its parts could not be told apart.
        if (fields.size() != 3) {
            LOG_WARN("getSQLFiles: found invalid line %s\n", line);
            continue;
        }
        filesByDatabase[fields[0]].push_back(fields[1]);
        logicalNames[fields[1]] = fields[2];
    }
    return result;
}

// IS_SRVROLEMEMBER gives 1 for a member, 0 for others and NULL when the role or login is not
// valid. Anything but 1, and a query that did not succeed, counts as not sysadmin, so false does
// not prove that the login lacks the role.
bool SQLAppService::isSysadmin(const std::string& instance, const std::string& userName, const std::string& password)
{
    const SqlCommand command = SqlCommand::query(
        getServerName(instance), "SET NOCOUNT ON;SELECT IS_SRVROLEMEMBER('sysadmin')", kNoHeaders, std::nullopt);
    std::string output;
    return runSQLCommand(command, userName, password, output, kQuerySeconds, 0) == kSqlSucceeded &&
           equalsNoCase(output, "1");
}
