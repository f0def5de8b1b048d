/*
 * Answers a small fixed set of RMAN commands and SQL queries by matching the whole
 * whitespace-collapsed text against regular expressions and acting on a stored database record.
 * Commands that alter the record go through one helper that locks, reads, changes and writes it
 * back, so a failed change is never stored. Backups are real host files holding one line of text,
 * and the later count of backed-up logs reads that same line, so writer and reader must agree on
 * its form. Allocated channels live in the session and must exist before a backup command. Text
 * that matches no form yields an empty optional rather than a result.
 */
#include "hostagents/platform/tools/oracle_backup_stand_in.h"

#include "hostagents/platform/atomic_file.h"
#include "hostagents/platform/path_mapping.h"
#include "hostagents/platform/tools/oracle_stand_in_text.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <functional>
#include <regex>
#include <set>
#include <sys/stat.h>

namespace backup_stand_in {
namespace {

using platform::OracleDatabase;

// Ignoring case covers the keywords only in matching: captured words keep the case they were typed
// in, which is why the callers pass them through upperText before comparing or storing them.
constexpr auto kNoCase = std::regex::icase | std::regex::ECMAScript;
// A quoted literal's inside: any character, "''" standing for one quote.
const std::string kQuoted = oracle_stand_in_text::kQuotedLiteral;
// The pattern begins with the opening double quote of the time argument but holds no closing one.
// Each user appends its own, because the delete form puts " - <hours>/24" between the date and
// that quote. It adds one capture group, the bare date text.
const std::string kToDate =
    R"re("to_date\('([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2})', 'yyyy-mm-dd hh24:mi:ss'\))re";

using oracle_stand_in_text::collapsed;
using oracle_stand_in_text::unquoted;
using oracle_stand_in_text::upperText;

// Builds a failed outcome with the fixed banner on top. The given lines follow it unchanged, so
// they have to bring their own line breaks.
Outcome failure(const std::string& lines)
{
    return {true, "RMAN-00571: ===========================================================\n"
                  "RMAN-00569: =============== ERROR MESSAGE STACK FOLLOWS ===============\n"
                  "RMAN-00571: ===========================================================\n" +
                      lines};
}

// Reads the database under its lock, lets the change run and writes it back when it succeeded.
Outcome changeDatabase(const std::string& sid, const std::function<Outcome(OracleDatabase&)>& change)
{
    // The lock lives until the function returns, so it covers the read, the change and the write.
    // Without that, two commands run at once could both read the same record and one would
    // overwrite the other's result.
    platform::OracleDatabaseLock lock(sid);
    OracleDatabase database;
    std::string error;
    if (!lock.held() || !platform::readOracleDatabase(sid, database, error))
        return failure("RMAN-03002: failure of command\nORA-01034: ORACLE not available\n");
    // The change works on a local copy. When it reports failure the copy is dropped and the stored
    // record stays as it was, but files the change has already written on the host are not taken
    // back.
    Outcome outcome = change(database);
    if (!outcome.failed && platform::writeOracleDatabase(lock, database) != 0)
        return failure("RMAN-03002: failure of command\nORA-19504: failed to create file\n");
    return outcome;
}

// Writes a file the database makes, at the host path its Windows name maps to.
bool writeDatabaseFile(const std::string& windowsPath, const std::string& content)
{
    // An empty host path means the Windows name has no place on this host; that counts as a failed
    // write, just as an error while writing does.
    const std::string path = platform::hostPath(windowsPath);
    return !path.empty() && platform::writeFileAtomically(path, content, 0644) == 0;
}

// True for anything stat finds under the mapped name, a folder included. A name that maps to no
// host path counts as absent, as does one that stat can't reach.
bool fileExists(const std::string& windowsPath)
{
    struct stat status {};
    const std::string path = platform::hostPath(windowsPath);
    return !path.empty() && ::stat(path.c_str(), &status) == 0;
}

// Reads the text as UTC, the counterpart of formattedTime, so a time survives the round trip
// whatever the host's time zone. Text that does not parse gives 0, the start of the epoch.
std::time_t parsedTime(const std::string& text)
{
    std::tm parts{};
    if (!strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &parts))
        return 0;
    return timegm(&parts);
}

// The fixed-width, zero-padded form from year down to second makes plain string comparison agree
// with order in time. The archive log code relies on this when it compares the next times with <=
// and std::max.
std::string formattedTime(std::time_t time)
{
    std::tm parts{};
    gmtime_r(&time, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    return text;
}

// The record's dbname wins; the SID stands in only when dbname is empty.
std::string databaseName(const OracleDatabase& database)
{
    return upperText(database.dbname.empty() ? database.sid : database.dbname);
}

// Oracle on Windows writes the names of the files it makes in upper case; the folder stays as given.
std::string upperFileName(const std::string& path)
{
    // Either kind of slash ends the folder part. "C:\Bk\ctl_orcl.ora" becomes
    // "C:\Bk\CTL_ORCL.ORA", and a name without a folder is upper-cased whole.
    const size_t separator = path.find_last_of("\\/");
    const size_t start = separator == std::string::npos ? 0 : separator + 1;
    return path.substr(0, start) + upperText(path.substr(start));
}

// Replaces every occurrence of each key, one key after another in the map's order, so "%I" is
// filled before "%d". A value put in for one key is still searched for the keys that come later.
std::string filledFormat(std::string format, const std::map<std::string, std::string>& values)
{
    for (const auto& [key, value] : values) {
        // The search resumes behind the inserted value. A value that contains its own key would
        // otherwise be replaced again and again without end.
        for (size_t at = format.find(key); at != std::string::npos; at = format.find(key, at + value.size()))
            format.replace(at, key.size(), value);
    }
    return format;
}

std::string logName(const platform::OracleArchivelog& log) { return "ARC_" + log.thread + "_" + log.sequence + ".ARC"; }

// ---- sql "..." inside RMAN ----

Outcome hotBackup(const std::string& sid, bool begin)
{
    // All checks run before the first datafile is touched. Beginning needs every file to be
    // inactive, while ending needs just one active file and then resets them all. With no
    // datafiles at all, begin succeeds and end fails.
    return changeDatabase(sid, [begin](OracleDatabase& database) {
        for (const platform::OracleDatafile& file : database.datafiles) {
            const bool active = file.backup == "ACTIVE";
            if (begin && active)
                return failure("RMAN-03009: failure of sql command\nORA-01146: cannot start online backup - file " +
                               file.file + " is already in backup\n");
        }
        if (!begin && std::none_of(database.datafiles.begin(), database.datafiles.end(),
                                   [](const platform::OracleDatafile& f) { return f.backup == "ACTIVE"; }))
            return failure("RMAN-03009: failure of sql command\nORA-01142: cannot end online backup - none of the "
                           "files are in backup\n");
        for (platform::OracleDatafile& file : database.datafiles)
            file.backup = begin ? "ACTIVE" : "NOT ACTIVE";
        return Outcome{};
    });
}

// Appends a new log for thread 1 whose range starts where the latest one ended. With logs 9 and 10
// on record the new one gets sequence 11, and its first time is the latest next time among them.
Outcome archiveLogCurrent(const std::string& sid)
{
    return changeDatabase(sid, [](OracleDatabase& database) {
        platform::OracleArchivelog log;
        log.thread = "1";
        unsigned long sequence = 0;
        std::string first;
        for (const platform::OracleArchivelog& earlier : database.archivelogs) {
            if (earlier.thread != "1")
                continue;
            // Sequences are stored as text, so they are converted before comparing: as strings "9"
            // would beat "10". The next times need no conversion because their text already sorts
            // by time.
            sequence = std::max(sequence, std::strtoul(earlier.sequence.c_str(), nullptr, 10));
            first = std::max(first, earlier.next);
        }
        log.sequence = std::to_string(sequence + 1);
        log.next = formattedTime(std::time(nullptr));
        // The very first log has no predecessor to join on to, so it starts and ends at the same
        // moment and gets sequence 1.
        log.first = first.empty() ? log.next : first;
        log.bytes = "1048576";
        database.archivelogs.push_back(log);
        return Outcome{};
    });
}

std::optional<Outcome> runSqlCommand(RmanSession& session, const std::string& inner)
{
    // Quotes inside the RMAN string are doubled, so one unquoting pass turns ''C:\x.ctl'' into the
    // 'C:\x.ctl' the trace pattern expects. The captured file name is then unquoted a second time,
    // as a literal of the inner statement.
    const std::string sql = collapsed(unquoted(inner));
    std::smatch match;
    static const std::regex hot("alter database (begin|end) backup", kNoCase);
    static const std::regex trace("alter database backup controlfile to trace as '" + kQuoted + "'( reuse)?", kNoCase);
    static const std::regex logSwitch("alter system archive log current", kNoCase);
    Outcome outcome;
    if (std::regex_match(sql, match, hot)) {
        outcome = hotBackup(session.sid, upperText(match[1].str()) == "BEGIN");
    } else if (std::regex_match(sql, match, trace)) {
        const std::string file = unquoted(match[1].str());
        // Without "reuse" an existing file is an error; with it the file is replaced. The optional
        // group has length 0 when the word is absent.
        if (match[2].length() == 0 && fileExists(file))
            return failure("RMAN-03009: failure of sql command\nORA-27038: created file already exists\n");
        if (!writeDatabaseFile(file, "-- control file of " + upperText(session.sid) +
                                         "\nCREATE CONTROLFILE REUSE "
                                         "DATABASE \"" +
                                         upperText(session.sid) + "\" NORESETLOGS ARCHIVELOG\n"))
            return failure("RMAN-03009: failure of sql command\nORA-01580: error creating control backup file " + file +
                           "\n");
    } else if (std::regex_match(sql, logSwitch)) {
        outcome = archiveLogCurrent(session.sid);
    } else {
        return std::nullopt;
    }
    // On success the statement is echoed in place of whatever text the helper returned; on failure
    // the helper's error text has to stay.
    if (!outcome.failed)
        outcome.text = "sql statement: " + sql + "\n";
    return outcome;
}

// ---- control files ----

Outcome backupControlfile(RmanSession& session, bool standby, const std::string& format, const std::string& tag,
                          bool reuse)
{
    // A channel has to be open, but its format plays no part here: the file name comes from the
    // command's own format. The record is only read, so this does not go through changeDatabase.
    if (session.channelFormats.empty())
        return failure("RMAN-03002: failure of backup command\nRMAN-06171: not connected to target database\n");
    platform::OracleDatabase database;
    std::string error;
    if (!platform::readOracleDatabase(session.sid, database, error))
        return failure("RMAN-03002: failure of backup command\nORA-01034: ORACLE not available\n");
    // Placeholders are filled first and the name upper-cased afterwards, so both the filled-in
    // values and the literal parts of the file name end up in upper case. With database orcl,
    // "C:\bk\ctl_%d.bak" becomes "C:\bk\CTL_ORCL.BAK".
    const std::string file =
        upperFileName(filledFormat(format, {{"%d", databaseName(database)}, {"%I", session.dbid}}));
    if (!reuse && fileExists(file))
        return failure("RMAN-03009: failure of backup command\nORA-19504: failed to create file \"" + file + "\"\n");
    if (!writeDatabaseFile(file, std::string(standby ? "standby " : "") + "control file of " + databaseName(database) +
                                     " DBID=" + session.dbid + " tag=" + upperText(tag) + "\n"))
        return failure("RMAN-03009: failure of backup command\nORA-19504: failed to create file \"" + file + "\"\n");
    return {false, "piece handle=" + file + " tag=" + upperText(tag) + " comment=NONE\n"};
}

// Without a value it shows the stored setting and writes nothing; with one it stores that text as
// given, so the caller passes it in upper case already.
Outcome autobackupSetting(const std::string& sid, const std::optional<std::string>& setTo)
{
    if (!setTo) {
        platform::OracleDatabase database;
        std::string error;
        if (!platform::readOracleDatabase(sid, database, error))
            return failure("RMAN-03002: failure of show command\nORA-01034: ORACLE not available\n");
        return {false, "RMAN configuration parameters for database with db_unique_name " + upperText(sid) +
                           " are:\nCONFIGURE CONTROLFILE AUTOBACKUP " + database.cfautobackup + ";\n"};
    }
    return changeDatabase(sid, [&](OracleDatabase& database) {
        database.cfautobackup = *setTo;
        return Outcome{false, "new RMAN configuration parameters:\nCONFIGURE CONTROLFILE AUTOBACKUP " + *setTo +
                                  ";\nnew RMAN configuration parameters are successfully stored\n"};
    });
}

// ---- archive logs ----

Outcome backupArchiveLogs(RmanSession& session, const std::string& from, const std::string& tag)
{
    if (session.channelFormats.empty())
        return failure("RMAN-03002: failure of backup command\nRMAN-12009: no channel allocated with a format\n");
    // One channel's format serves every piece, namely the first in the session's container,
    // however many channels are open. A channel allocated without a format fails the check below.
    const std::string format = session.channelFormats.begin()->second;
    // Each log gets a piece of its own, so a format without "%U" or "%u" would give them all the
    // same name and each would overwrite the one before.
    if (format.find("%U") == std::string::npos && format.find("%u") == std::string::npos)
        return failure("RMAN-03002: failure of backup command\nRMAN-06025: format without a unique name\n");
    // Taken before the database lock is requested, so the recorded job time includes any wait for
    // it.
    const std::string started = formattedTime(std::time(nullptr));
    return changeDatabase(session.sid, [&](OracleDatabase& database) {
        Outcome outcome;
        bool any = false;
        uint64_t input = 0;
        uint64_t written = 0;
        for (platform::OracleArchivelog& log : database.archivelogs) {
            // A log is taken if it ends after the start time, even when it began before it. For a
            // start of 10:00:00, a log ending at 10:00:00 is skipped and one ending at 10:00:01 is
            // backed up.
            if (log.next <= from)
                continue;
            any = true;
            input += std::strtoull(log.bytes.c_str(), nullptr, 10);
            // The number of this backup is part of the piece name, so backing up the same log
            // again makes a new file. With tag arch, thread 1, sequence 42 and one earlier backup,
            // the unique part is "ARCH_1_42_2".
            const unsigned long count = std::strtoul(log.backups.c_str(), nullptr, 10) + 1;
            const std::string unique =
                upperText(tag) + "_" + log.thread + "_" + log.sequence + "_" + std::to_string(count);
            const std::string piece = filledFormat(format, {{"%U", unique}, {"%u", unique}});
            // This is the line backedUpLogRows parses to find out which log a piece holds; change
            // the two together.
            const std::string pieceText =
                "backup piece tag=" + upperText(tag) + " thread=" + log.thread + " sequence=" + log.sequence + "\n";
            if (!writeDatabaseFile(piece, pieceText))
                return failure("RMAN-03009: failure of backup command\nORA-19504: failed to create file \"" + piece +
                               "\"\n");
            written += pieceText.size();
            // The raised count feeds both the next piece name and the "backed up N times"
            // condition of the delete command. It is stored only if every piece of this job could
            // be written.
            log.backups = std::to_string(count);
            outcome.text += "input archived log thread=" + log.thread + " sequence=" + log.sequence +
                            "\npiece handle=" + piece + " tag=" + upperText(tag) + " comment=NONE\n";
        }
        if (!any)
            return failure("RMAN-03002: failure of backup command\nRMAN-06004: ORACLE error from recovery catalog "
                           "database: RMAN-20242: specification does not match any archived log in the repository\n");
        // V$RMAN_BACKUP_JOB_DETAILS: what the job read and wrote.
        database.rmanjobs.push_back({"ARCHIVELOG", started, formattedTime(std::time(nullptr)), std::to_string(input),
                                     std::to_string(written), "COMPLETED", "0"});
        return outcome;
    });
}

// Drops logs that ended at or before the limit and have at least the asked number of backups; 0
// lets any log qualify. Only the record changes, no host file is removed. Finding nothing to
// delete is a success with its own message.
Outcome deleteArchiveLogs(const std::string& sid, const std::string& until, unsigned long backedUp)
{
    return changeDatabase(sid, [&](OracleDatabase& database) {
        Outcome outcome;
        auto& logs = database.archivelogs;
        // The predicate also writes the report line. That works because remove_if calls it exactly
        // once per log, and it reads the log before that element can be overwritten by a later
        // one.
        const auto gone = std::remove_if(logs.begin(), logs.end(), [&](const platform::OracleArchivelog& log) {
            const bool deleted = log.next <= until && std::strtoul(log.backups.c_str(), nullptr, 10) >= backedUp;
            if (deleted)
                outcome.text += "deleted archived log\narchived log file name=" + logName(log) +
                                " thread=" + log.thread + " sequence=" + log.sequence + "\n";
            return deleted;
        });
        logs.erase(gone, logs.end());
        if (outcome.text.empty())
            outcome.text = "specification does not match any archived log in the repository\n";
        return outcome;
    });
}

// Reports every log on record as valid without looking for files. An empty record gives just
// "Crosschecked 0 objects".
Outcome crosscheck(const std::string& sid)
{
    platform::OracleDatabase database;
    std::string error;
    if (!platform::readOracleDatabase(sid, database, error))
        return failure("RMAN-03002: failure of crosscheck command\nORA-01034: ORACLE not available\n");
    Outcome outcome;
    for (const platform::OracleArchivelog& log : database.archivelogs)
        outcome.text += "validation succeeded for archived log\narchived log file name=" + logName(log) +
                        " thread=" + log.thread + " sequence=" + log.sequence + "\n";
    outcome.text += "Crosschecked " + std::to_string(database.archivelogs.size()) + " objects\n";
    return outcome;
}

// How many redo-log rows of the backup pieces whose handle begins with the prefix (letters without case, as the
// linguistic session compares) name the thread and one of the two sequences: each piece names its log in its text.
unsigned long backedUpLogRows(const std::string& handlePrefix, const std::string& thread,
                              const std::set<std::string>& sequences, std::set<std::string>& found)
{
    // The prefix needs at least one backslash to tell which folder to list; without one the count
    // is 0.
    const size_t separator = handlePrefix.find_last_of('\\');
    if (separator == std::string::npos)
        return 0;
    // Must match the whole content of a piece as backupArchiveLogs writes it. Files with other
    // content, such as control file copies in the same folder, are thereby passed over.
    static const std::regex pieceText("backup piece tag=\\w+ thread=(\\d+) sequence=(\\d+)\n?");
    unsigned long rows = 0;
    // The pieces beside the prefix's last name, and those inside it when it names a folder (a handle like
    // '<folder>%' matches the files of the folder).
    const auto countIn = [&](const std::string& folder) {
        const std::string hostFolder = platform::hostPath(folder);
        DIR* listing = hostFolder.empty() ? nullptr : ::opendir(hostFolder.c_str());
        if (!listing)
            return;
        while (const dirent* entry = ::readdir(listing)) {
            // The Windows name is rebuilt from the folder and the entry so that the comparison
            // with the prefix works on handles, not host paths. lstat then leaves out folders and
            // symbolic links.
            const std::string windowsName = folder + "\\" + entry->d_name;
            struct stat status {};
            if (upperText(windowsName).rfind(upperText(handlePrefix), 0) != 0 ||
                ::lstat((hostFolder + "/" + entry->d_name).c_str(), &status) != 0 || !S_ISREG(status.st_mode))
                continue;
            std::ifstream in(hostFolder + "/" + entry->d_name, std::ios::binary);
            const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            std::smatch match;
            if (std::regex_match(content, match, pieceText) && match[1].str() == thread &&
                sequences.count(match[2].str()) != 0) {
                // Every matching piece counts as a row, while the set keeps each sequence once.
                // Two pieces of log 42 give 2 rows but one found sequence.
                ++rows;
                found.insert(match[2].str());
            }
        }
        ::closedir(listing);
    };
    countIn(handlePrefix.substr(0, separator));
    // A prefix ending in a backslash already had its folder listed by the call above; listing it
    // again would count each piece twice.
    if (separator + 1 < handlePrefix.size())
        countIn(handlePrefix);
    return rows;
}

// SQL's LIKE over upper-case texts: "%" any run, "_" any one character, the rest as written.
bool likeUpper(const std::string& text, const std::string& pattern)
{
    std::string expression;
    // Only characters other than letters and digits are escaped. A backslash before a letter could
    // turn it into a regex class, while an unescaped dot or backslash from a path would lose its
    // literal meaning. "C:\BK\%" becomes "C\:\\BK\\.*".
    for (char c : upperText(pattern)) {
        if (c == '%')
            expression += ".*";
        else if (c == '_')
            expression += '.';
        else if (std::isalnum(static_cast<unsigned char>(c)))
            expression += c;
        else
            expression += std::string("\\") + c;
    }
    return std::regex_match(upperText(text), std::regex(expression));
}

// The distinct tags of the backup pieces (the sets the RMAN stand-in keeps, each a real file) whose name is like the
// folder pattern, whose tag is not like the tag pattern and which were completed (last written) after the time.
std::vector<std::string> backupSetTags(const OracleDatabase& database, const std::string& tagPattern,
                                       const std::string& namePattern, std::time_t after)
{
    // The set removes duplicates and sorts the tags. They go in upper-cased, so tags that differ
    // only in case count as one.
    std::set<std::string> tags;
    for (const platform::OracleBackupSet& set : database.backupsets) {
        struct stat status {};
        const std::string path = platform::hostPath(set.path);
        // A set whose file is gone no longer counts, whatever the record says. The time limit is
        // strict: a file last written exactly at that second is left out.
        if (path.empty() || ::stat(path.c_str(), &status) != 0 || status.st_mtime <= after)
            continue;
        if (!likeUpper(set.tag, tagPattern) && likeUpper(set.path, namePattern))
            tags.insert(upperText(set.tag));
    }
    return std::vector<std::string>(tags.begin(), tags.end());
}

} // namespace

// Tries the command forms in turn and runs the first that fits the whole text. An empty result
// means the command is unknown or the session has no SID yet, which differs from a command that
// ran and failed. The match results point into the local text, so it must outlive them.
std::optional<Outcome> runRmanCommand(RmanSession& session, const std::string& command)
{
    const std::string text = collapsed(command);
    std::smatch match;
    static const std::regex allocate("allocate channel (\\w+) device type disk(?: format '" + kQuoted + "')?", kNoCase);
    static const std::regex release("release channel (\\w+)", kNoCase);
    static const std::regex sql("sql \"([^\"]*)\"", kNoCase);
    // Groups: 1 standby, 2 format, 3 tag, 4 reuse. The numbering depends on kQuoted adding exactly
    // one group, as it does for every pattern here that embeds it.
    static const std::regex controlfile(
        "backup current controlfile( for standby)? format '" + kQuoted + "' tag '(\\w+)'( reuse)?", kNoCase);
    static const std::regex show("show controlfile autobackup", kNoCase);
    static const std::regex configure("configure controlfile autobackup (on|off)", kNoCase);
    static const std::regex crosscheckAll("crosscheck archivelog all", kNoCase);
    static const std::regex deleteExpired("delete noprompt expired archivelog all", kNoCase);
    static const std::regex backupLogs("backup (?:as compressed backupset)? ?archivelog from time " + kToDate +
                                           "\" tag (\\w+) filesperset [0-9]+ force(?: skip inaccessible)?",
                                       kNoCase);
    static const std::regex deleteLogs("delete noprompt archivelog until time (?:" + kToDate +
                                           " - ([0-9]+)/24\"|'sysdate-1')(?: backed up ([0-9]+) times to device "
                                           "type disk)?",
                                       kNoCase);
    if (session.sid.empty())
        return std::nullopt;
    if (std::regex_match(text, match, allocate)) {
        // Allocating a name that is already open replaces its format. Names are kept as typed, so
        // a release must spell the channel the same way.
        session.channelFormats[match[1].str()] = unquoted(match[2].str());
        return Outcome{false, "allocated channel: " + match[1].str() + "\n"};
    }
    if (std::regex_match(text, match, release)) {
        if (session.channelFormats.erase(match[1].str()) == 0)
            return failure("RMAN-03002: failure of release command\nRMAN-06012: channel: " + match[1].str() +
                           " not allocated\n");
        return Outcome{false, "released channel: " + match[1].str() + "\n"};
    }
    if (std::regex_match(text, match, sql))
        return runSqlCommand(session, match[1].str());
    if (std::regex_match(text, match, controlfile))
        return backupControlfile(session, match[1].length() > 0, unquoted(match[2].str()), match[3].str(),
                                 match[4].length() > 0);
    if (std::regex_match(text, show))
        return autobackupSetting(session.sid, std::nullopt);
    if (std::regex_match(text, match, configure))
        return autobackupSetting(session.sid, upperText(match[1].str()));
    if (std::regex_match(text, crosscheckAll))
        return crosscheck(session.sid);
    // Nothing can be expired here, since crosscheck reports every recorded log as valid, so the
    // answer is fixed and the database is not read.
    if (std::regex_match(text, deleteExpired))
        return Outcome{false, "specification does not match any archived log in the repository\n"};
    if (std::regex_match(text, match, backupLogs))
        return backupArchiveLogs(session, match[1].str(), match[2].str());
    // Also accepts "as backupset" without "compressed", which backupLogs does not. Both forms have
    // the same groups and do the same work.
    static const std::regex catchUpLogs("backup as (?:compressed )?backupset archivelog from time " + kToDate +
                                            "\" tag (\\w+) filesperset [0-9]+ force(?: skip inaccessible)?",
                                        kNoCase);
    if (std::regex_match(text, match, catchUpLogs))
        return backupArchiveLogs(session, match[1].str(), match[2].str());
    if (std::regex_match(text, match, deleteLogs)) {
        // The hours are a fraction of a day in the command: 10:00:00 with "- 3/24" gives a limit
        // of 07:00:00. The 'sysdate-1' form has no date group and means 24 hours before now.
        const std::string until = match[1].matched
                                      ? formattedTime(parsedTime(match[1].str()) - std::stol(match[2].str()) * 3600)
                                      : formattedTime(std::time(nullptr) - 24 * 3600);
        // Without a "backed up" clause the required count is 0, so logs go even if they were never
        // backed up.
        const unsigned long backedUp = match[3].matched ? std::stoul(match[3].str()) : 0;
        return deleteArchiveLogs(session.sid, until, backedUp);
    }
    return std::nullopt;
}

// Answers one query from the record it is given, which it can't change; creating a pfile writes to
// the host alone. Statements of unknown form give an empty optional, while a known one that fails
// carries an error code and text.
std::optional<SqlOutcome> runSqlStatement(const platform::OracleDatabase& database, const std::string& statement)
{
    const std::string text = collapsed(statement);
    std::smatch match;
    static const std::regex pfile("create pfile='" + kQuoted + "' from spfile", kNoCase);
    static const std::regex hotBackupCount("select count\\(\\*\\) from v\\$backup where status ?= ?'ACTIVE'", kNoCase);
    // Every log here was received by the database that has it: a standby's "registrar = 'RFS'" changes nothing.
    static const std::regex sequences("select thread#, ?max\\(sequence#\\) from v\\$archived_log (?:where "
                                      "registrar ?= ?'RFS' )?group by thread# order by thread#",
                                      kNoCase);
    static const std::regex sysdate("select to_char\\(sysdate, ?'YYYY-MM-DD HH24:MI:SS'\\) from dual", kNoCase);
    if (std::regex_match(text, sysdate))
        return SqlOutcome{0, "", {formattedTime(std::time(nullptr))}};
    static const std::regex sessionSetting("alter session set NLS_(?:COMP|SORT) ?= ?\\w+", kNoCase);
    // Groups: 1 the kind of count, 2 the handle prefix without its final "%", 3 the thread, 4 and
    // 5 the two sequences.
    static const std::regex logBackupCount(
        "select trim\\(count\\((\\*|distinct r\\.sequence#)\\)\\) from v\\$backup_piece p, ?v\\$backup_redolog r where "
        "r\\.set_stamp ?= ?"
        "p\\.set_stamp and r\\.set_count ?= ?p\\.set_count and handle like '" +
            kQuoted +
            "%' and thread# ?= ?([0-9]+) and sequence# in \\(([0-9]+), ?([0-9]+)\\) order by r\\.thread#, "
            "?r\\.sequence#",
        kNoCase);
    if (std::regex_match(text, sessionSetting))
        return SqlOutcome{0, "", {}};
    // Julian seconds: the whole days are an Oracle Julian day number (1970-01-01 is day 2440588).
    static const std::regex otherTags(
        "select distinct tag from v\\$backup_files where backup_type ?= ?'BACKUP SET' and file_type ?= ?'PIECE' and "
        "tag not like upper\\('" +
            kQuoted + "'\\) and upper\\(fname\\) like upper\\('" + kQuoted +
            "'\\) and completion_time > to_date\\(trunc\\(([0-9]{1,15})/86400\\), ?'J'\\) \\+ \\(\\(\\3 - "
            "trunc\\(\\3/86400\\)\\*86400\\)/86400\\)",
        kNoCase);
    if (std::regex_match(text, match, otherTags)) {
        // Taking off the seconds up to the epoch's Julian day gives Unix time: 210866806800 -
        // 2440588 * 86400 = 3600, one hour into the epoch. At most 15 digits are accepted, which
        // fits a long long.
        const long long julianSeconds = std::stoll(match[3].str());
        return SqlOutcome{0, "",
                          backupSetTags(database, unquoted(match[1].str()), unquoted(match[2].str()),
                                        static_cast<std::time_t>(julianSeconds - 2440588LL * 86400))};
    }
    if (std::regex_match(text, match, logBackupCount)) {
        std::set<std::string> found;
        const unsigned long rows =
            backedUpLogRows(unquoted(match[2].str()), match[3].str(), {match[4].str(), match[5].str()}, found);
        // count(*) asks for rows, so repeated backups of a log add up; the distinct form asks how
        // many of the two sequences have at least one piece.
        return SqlOutcome{0, "", {std::to_string(match[1].str() == "*" ? rows : found.size())}};
    }
    if (std::regex_match(text, match, pfile)) {
        const std::string file = unquoted(match[1].str());
        std::string content =
            "*.db_name='" + databaseName(database) + "'\n*.compatible='" + database.compatible + "'\n";
        // The recovery area line is left out when the record has none, rather than written with an
        // empty value.
        if (!database.recoverydest.empty())
            content += "*.db_recovery_file_dest='" + database.recoverydest + "'\n";
        if (!writeDatabaseFile(file, content))
            return SqlOutcome{7391, "ORA-07391: sftopn: fopen error, unable to open text file.", {}};
        return SqlOutcome{0, "", {"File created."}};
    }
    if (std::regex_match(text, hotBackupCount)) {
        const auto active = std::count_if(database.datafiles.begin(), database.datafiles.end(),
                                          [](const platform::OracleDatafile& f) { return f.backup == "ACTIVE"; });
        return SqlOutcome{0, "", {std::to_string(active)}};
    }
    if (std::regex_match(text, sequences)) {
        std::map<std::string, unsigned long> latest;
        // A thread seen for the first time starts from 0. Logs 9 and 10 of thread 1 and log 4 of
        // thread 2 give the rows "1 10" and "2 4"; without logs there are no rows.
        for (const platform::OracleArchivelog& log : database.archivelogs)
            latest[log.thread] = std::max(latest[log.thread], std::strtoul(log.sequence.c_str(), nullptr, 10));
        SqlOutcome outcome;
        for (const auto& [thread, sequence] : latest)
            outcome.rows.push_back(thread + " " + std::to_string(sequence));
        return outcome;
    }
    return std::nullopt;
}

} // namespace backup_stand_in
