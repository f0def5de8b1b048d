/*
 * Carries out the SQL and RMAN commands of a database restore on the stored record of a database
 * and on its files. runSqlStatement and runRmanCommand match a command against whole-text patterns
 * and hand the work to changeRestoredDatabase, which locks, reads, changes and writes back the
 * record; a command that fits no pattern gives nullopt. The record's status ties the commands
 * together: startup nomount gives STARTED, RMAN's mount gives MOUNTED, and open resetlogs gives
 * OPEN. The control file is restored in STARTED; data files are restored and recovered in MOUNTED.
 */
#include "hostagents/platform/tools/oracle_restore_stand_in.h"

#include "hostagents/platform/atomic_file.h"
#include "hostagents/platform/oracle_databases.h"
#include "hostagents/platform/path_mapping.h"
#include "hostagents/platform/tools/oracle_stand_in_text.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <regex>
#include <sys/stat.h>

namespace restore_stand_in {

namespace {

using platform::OracleDatabase;

// Lets keywords match in any case, while captured paths and values keep the case they were written
// in.
constexpr auto kRestoreNoCase = std::regex::icase | std::regex::ECMAScript;
// The patterns below count on this literal bringing exactly one capture group: the pfile is group
// 3 after startup's two options, and the two files of create spfile are groups 1 and 2. Another
// group in it would shift them all.
const std::string kRestoreQuoted = oracle_stand_in_text::kQuotedLiteral;

using oracle_stand_in_text::collapsed;
using oracle_stand_in_text::unquoted;
using oracle_stand_in_text::upperText;

// Carries the number of the ORA error as the code, next to the failed flag.
Outcome sqlFailure(int code, const std::string& text) { return Outcome{code, true, text}; }

// The code stays 0 for RMAN, so a failure shows in the failed flag and the text, not in the code.
Outcome rmanFailure(const std::string& lines) { return Outcome{0, true, lines}; }

// False both when the Windows path has no place on the host and when the file can't be read;
// callers report the two alike.
bool readWindowsFile(const std::string& windowsPath, std::string& content)
{
    const std::string path = platform::hostPath(windowsPath);
    return !path.empty() && platform::readWholeFile(path, content);
}

// Reads the database under its lock, lets the change run and writes it back when it succeeded.
Outcome changeRestoredDatabase(const std::string& sid, const std::function<Outcome(OracleDatabase&)>& change)
{
    // The lock lives until the function returns and so spans the read, the change and the write.
    // Without that, two commands on one database could each write back a record that lacks the
    // other's change.
    platform::OracleDatabaseLock lock(sid);
    OracleDatabase database;
    std::string error;
    if (!lock.held() || !platform::readOracleDatabase(sid, database, error))
        return sqlFailure(1034, "ORA-01034: ORACLE not available");
    // The change works on a local copy of the record. If it fails, the copy is dropped and the
    // stored record stays as it was, so a change may return a failure at any point without undoing
    // its edits to the record.
    Outcome outcome = change(database);
    // A record that can't be written turns a successful change into a failure, so success is
    // reported only once the new state is stored.
    if (!outcome.failed && platform::writeOracleDatabase(lock, database) != 0)
        return sqlFailure(27040, "ORA-27040: file create error, unable to create file");
    return outcome;
}

// Upper case makes the comparisons below independent of how the record spells the status.
std::string state(const OracleDatabase& database) { return upperText(database.status); }

// Without force the instance has to be down; with force any state will do. The parameter file is
// checked before the status is touched.
Outcome startup(OracleDatabase& database, bool nomount, bool force, const std::string& pfile)
{
    if (!force && state(database) != "SHUTDOWN")
        return sqlFailure(1081, "ORA-01081: cannot start already-running ORACLE - shut it down first");
    std::string parameters;
    // A pfile named in the command goes before the spfile kept in the record.
    const std::string file = pfile.empty() ? database.spfile : pfile;
    // The file has to hold the name in exactly this form, a small db_name, no blanks around "="
    // and the name in capitals: with an empty dbname and the sid orcl that is db_name='ORCL'. No
    // file, an unreadable one and one for another database all end in the same error.
    if (file.empty() || !readWindowsFile(file, parameters) ||
        parameters.find("db_name='" + upperText(database.dbname.empty() ? database.sid : database.dbname) + "'") ==
            std::string::npos)
        return sqlFailure(1078, "ORA-01078: failure in processing system parameters\nLRM-00109: could not open "
                                "parameter file '" +
                                    file + "'");
    // Without nomount the status goes straight to OPEN; MOUNTED is reached only through RMAN's
    // "alter database mount".
    database.status = nomount ? "STARTED" : "OPEN";
    if (!nomount)
        database.openmode = "READ WRITE";
    return Outcome{0, false,
                   std::string("ORACLE instance started.") + (nomount ? "" : "\nDatabase mounted.\nDatabase opened.")};
}

} // namespace

// An Outcome, failed or not, means the statement was recognised; nullopt means it was not and
// nothing was read or changed.
std::optional<Outcome> runSqlStatement(const std::string& sid, const std::string& statement)
{
    const std::string text = collapsed(statement);
    std::smatch match;
    // The options are taken in this order only: nomount, force, pfile. Each may be absent, and the
    // matched flags below tell which were given.
    static const std::regex startupForm("startup( nomount)?( force)?(?: pfile ?= ?'" + kRestoreQuoted + "')?",
                                        kRestoreNoCase);
    static const std::regex createSpfile(
        "create spfile ?= ?'" + kRestoreQuoted + "' from pfile ?= ?'" + kRestoreQuoted + "'", kRestoreNoCase);
    static const std::regex shutdown("shutdown immediate", kRestoreNoCase);
    static const std::regex openResetlogs("alter database open resetlogs", kRestoreNoCase);
    if (std::regex_match(text, match, startupForm)) {
        const bool nomount = match[1].matched;
        const bool force = match[2].matched;
        const std::string pfile = match[3].matched ? unquoted(match[3].str()) : "";
        return changeRestoredDatabase(
            sid, [&](OracleDatabase& database) { return startup(database, nomount, force, pfile); });
    }
    if (std::regex_match(text, match, createSpfile)) {
        const std::string spfile = unquoted(match[1].str());
        const std::string pfile = unquoted(match[2].str());
        // Works in any state, since no status is asked for. The parameters are copied as they are;
        // whether they name this database is checked only at startup.
        return changeRestoredDatabase(sid, [&](OracleDatabase& database) {
            std::string parameters;
            if (!readWindowsFile(pfile, parameters))
                return sqlFailure(1078, "ORA-01078: failure in processing system parameters\nLRM-00109: could not "
                                        "open parameter file '" +
                                            pfile + "'");
            const std::string path = platform::hostPath(spfile);
            // The file is written before the record names it, so the record doesn't point to an
            // spfile that could not be created.
            if (path.empty() || platform::writeFileAtomically(path, parameters, 0640) != 0)
                return sqlFailure(27040, "ORA-27040: file create error, unable to create file");
            // Keeps the Windows path, not the host path, because startup maps it again when it
            // reads the file.
            database.spfile = spfile;
            return Outcome{0, false, "File created."};
        });
    }
    if (std::regex_match(text, shutdown))
        return changeRestoredDatabase(sid, [](OracleDatabase& database) {
            if (state(database) == "SHUTDOWN")
                return sqlFailure(1034, "ORA-01034: ORACLE not available");
            // The old state is needed after the status is overwritten, as it picks the lines: OPEN
            // prints three, MOUNTED two and STARTED only the last.
            const std::string was = state(database);
            database.status = "SHUTDOWN";
            return Outcome{0, false,
                           std::string(was == "OPEN" ? "Database closed.\n" : "") +
                               (was != "STARTED" ? "Database dismounted.\n" : "") + "ORACLE instance shut down."};
        });
    if (std::regex_match(text, openResetlogs))
        return changeRestoredDatabase(sid, [](OracleDatabase& database) {
            // An open database has its own error, so it is tested before the check that turns away
            // every state but MOUNTED.
            if (state(database) == "OPEN")
                return sqlFailure(1531, "ORA-01531: a database already open by the instance");
            if (state(database) != "MOUNTED")
                return sqlFailure(1507, "ORA-01507: database not mounted");
            database.status = "OPEN";
            database.openmode = "READ WRITE";
            // Opening with resetlogs begins a new incarnation: "2" becomes "3", and an empty value
            // counts as 0 and becomes "1".
            database.incarnation = std::to_string(std::strtoul(database.incarnation.c_str(), nullptr, 10) + 1);
            return Outcome{0, false, "Database altered."};
        });
    return std::nullopt;
}

namespace {

// Checks the state and the copy but changes nothing in the record; the status stays STARTED until
// the mount command.
Outcome restoreControlfile(OracleDatabase& database, const std::string& copy)
{
    if (state(database) != "STARTED")
        return rmanFailure("RMAN-03002: failure of restore command\nRMAN-06496: must use the TO clause when the "
                           "database is mounted or open\n");
    std::string content;
    // The copy must begin with this text. The blank at its end keeps a copy of ORCL2 from passing
    // for ORCL.
    const std::string expected =
        "control file of " + upperText(database.dbname.empty() ? database.sid : database.dbname) + " ";
    if (!readWindowsFile(copy, content) || content.rfind(expected, 0) != 0)
        return rmanFailure("RMAN-03002: failure of restore command\nRMAN-06172: no AUTOBACKUP found or specified "
                           "handle is not a valid copy or piece\n");
    return Outcome{0, false,
                   "channel ORA_DISK_1: copied control file copy\noutput file name=" + copy + "\nFinished restore\n"};
}

// The newest cataloged, available copy of each datafile, written over the datafile.
Outcome restoreDatafiles(OracleDatabase& database)
{
    // The data files are overwritten, so the database must be mounted and not open.
    if (state(database) != "MOUNTED")
        return rmanFailure("RMAN-03002: failure of restore command\nORA-01507: database not mounted\n");
    std::string printed = "Starting restore\n";
    for (const platform::OracleDatafile& datafile : database.datafiles) {
        const platform::OracleImageCopy* newest = nullptr;
        for (const platform::OracleImageCopy& copy : database.imagecopies) {
            struct stat status {};
            const std::string host = platform::hostPath(copy.path);
            // A copy whose file is gone is skipped like one that is not cataloged or not
            // available, so an older copy that still exists can take its place.
            if (copy.file != datafile.file || !copy.cataloged || upperText(copy.status) != "AVAILABLE" ||
                host.empty() || ::stat(host.c_str(), &status) != 0)
                continue;
            // Keys compare as numbers: 10 is newer than 9, though as text "9" would sort last.
            // std::stoul throws on a key that doesn't start with a number, so the record must hold
            // numeric keys.
            if (!newest || std::stoul(copy.key) > std::stoul(newest->key))
                newest = &copy;
        }
        // One data file without a usable copy ends the whole restore with a failure that names the
        // file.
        if (!newest)
            return rmanFailure("RMAN-03002: failure of restore command\nRMAN-06026: some targets not found - "
                               "aborting restore\nRMAN-06023: no backup or copy of datafile " +
                               datafile.file + " found to restore\n");
        // The copy is read whole into memory and then replaces the data file in one atomic write.
        std::string content;
        const std::string target = platform::hostPath(datafile.path);
        if (!readWindowsFile(newest->path, content) || target.empty() ||
            platform::writeFileAtomically(target, content, 0640) != 0)
            return rmanFailure("RMAN-03002: failure of restore command\nORA-19505: failed to identify file \"" +
                               datafile.path + "\"\n");
        printed += "restoring datafile " + datafile.file + " from datafile copy " + newest->path +
                   " RECID=" + newest->key + "\n";
    }
    return Outcome{0, false, printed + "Finished restore\n"};
}

} // namespace

// Follows the same contract as runSqlStatement: nullopt for a command of no known form, otherwise
// an Outcome whose failed flag tells the result.
std::optional<Outcome> runRmanCommand(const std::string& sid, const std::string& command)
{
    const std::string text = collapsed(command);
    std::smatch match;
    static const std::regex controlfile("restore controlfile from '" + kRestoreQuoted + "'", kRestoreNoCase);
    static const std::regex mount("alter database mount", kRestoreNoCase);
    static const std::regex resetIncarnation("reset database to incarnation ([0-9]+)", kRestoreNoCase);
    static const std::regex untilTime(
        "set until time \"to_date\\('[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"
        "', 'yyyy-mm-dd hh24:mi:ss'\\)\"",
        kRestoreNoCase);
    static const std::regex restoreDatabase("restore database", kRestoreNoCase);
    static const std::regex recoverDatabase("recover database", kRestoreNoCase);
    static const std::regex sqlText("sql \"([^\"]*)\"", kRestoreNoCase);
    static const std::regex recoveryDest(
        "alter system set db_recovery_file_dest ?= ?'" + kRestoreQuoted + "' scope ?= ?both", kRestoreNoCase);
    // Answered without opening the record: only the form of the time is checked, and the time
    // itself is not kept.
    if (std::regex_match(text, untilTime))
        return Outcome{0, false, "executing command: SET until clause\n"};
    if (std::regex_match(text, match, controlfile)) {
        const std::string copy = unquoted(match[1].str());
        return changeRestoredDatabase(sid,
                                      [&](OracleDatabase& database) { return restoreControlfile(database, copy); });
    }
    if (std::regex_match(text, mount))
        return changeRestoredDatabase(sid, [](OracleDatabase& database) {
            if (state(database) != "STARTED")
                return rmanFailure("RMAN-03002: failure of sql statement command\nORA-01100: database already "
                                   "mounted\n");
            // Status and open mode are set together, as the queries on v$instance and v$database
            // report them separately.
            database.status = "MOUNTED";
            database.openmode = "MOUNTED";
            return Outcome{0, false, "Statement processed\n"};
        });
    if (std::regex_match(text, match, resetIncarnation)) {
        const std::string incarnation = match[1].str();
        return changeRestoredDatabase(sid, [&](OracleDatabase& database) {
            if (state(database) != "MOUNTED")
                return rmanFailure("RMAN-03002: failure of reset command\nORA-01507: database not mounted\n");
            // The number is taken as given, without a check against known incarnations. A later
            // open resetlogs counts on from it: reset to 4, then opened, gives 5.
            database.incarnation = incarnation;
            return Outcome{0, false, "database reset to incarnation " + incarnation + "\n"};
        });
    }
    if (std::regex_match(text, restoreDatabase))
        return changeRestoredDatabase(sid, restoreDatafiles);
    if (std::regex_match(text, recoverDatabase))
        return changeRestoredDatabase(sid, [](OracleDatabase& database) {
            // Recovery only requires the mounted state and prints its messages; the record is
            // written back unchanged.
            if (state(database) != "MOUNTED")
                return rmanFailure("RMAN-03002: failure of recover command\nORA-01507: database not mounted\n");
            return Outcome{0, false, "starting media recovery\nmedia recovery complete\nFinished recover\n"};
        });
    std::smatch inner;
    std::string sql;
    if (std::regex_match(text, match, sqlText))
        sql = unquoted(match[1].str()); // RMAN's doubled quotes undone: four quotes are the empty literal
    // The value is quoted twice, once for RMAN and once for SQL: ''D:\fra'' in the command becomes
    // 'D:\fra' in the statement and D:\fra in the record. Any other statement inside sql "..."
    // falls through to nullopt.
    if (!sql.empty() && std::regex_match(sql, inner, recoveryDest)) {
        const std::string value = unquoted(inner[1].str());
        return changeRestoredDatabase(sid, [&](OracleDatabase& database) {
            // The parameter can be set in any state except SHUTDOWN, so already after startup
            // nomount.
            if (state(database) == "SHUTDOWN")
                return rmanFailure("RMAN-03009: failure of sql command\nORA-01034: ORACLE not available\n");
            database.recoverydest = value;
            return Outcome{0, false,
                           "sql statement: ALTER SYSTEM SET DB_RECOVERY_FILE_DEST = '" + value + "' SCOPE=BOTH\n"};
        });
    }
    return std::nullopt;
}

} // namespace restore_stand_in
