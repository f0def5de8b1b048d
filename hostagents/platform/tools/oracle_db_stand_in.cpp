/*
 * Answers a fixed set of SQL statements from an OracleDatabase record and from the files its paths
 * name. runStatement brings the text into one form, looks it up in a table of exact statements,
 * then tries the patterns for statements that carry a value, such as a factor, a tag or a time,
 * and returns false when none fits. The table's answers and the repository statements only read
 * the record; killing a session is the one branch that alters it and sets `changed`. Rows are
 * plain strings, with the columns of a row joined by one blank.
 */
#include "hostagents/platform/tools/oracle_db_stand_in.h"

#include "hostagents/platform/atomic_file.h"
#include "hostagents/platform/path_mapping.h"
#include "hostagents/platform/platform_root.h"
#include "hostagents/platform/volumes.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <ctime>
#include <cstdlib>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <sys/stat.h>

namespace db_stand_in {
namespace {

using platform::OracleDatabase;

// Lower case, blanks (and line breaks) collapsed to one, none around "(", ")", ",", "=" and quotes kept as they are.
std::string normalised(const std::string& statement)
{
    // Quoted literals are lowered too, so the table's keys and the patterns have to spell them in
    // lower case. "  SELECT  dbid FROM v$database " becomes "select dbid from v$database".
    std::string text;
    bool blank = false;
    for (char c : statement) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            blank = true;
            continue;
        }
        // A run of blanks is written only once the next character arrives, so blanks at the start
        // (text still empty) and at the end (no character follows) vanish.
        if (blank && !text.empty())
            text += ' ';
        blank = false;
        text += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// Reads leading decimal digits and stops at the first other character: "512 MB" gives 512, an
// empty text gives 0, so a missing size adds nothing to a sum.
uint64_t number(const std::string& text) { return std::strtoull(text.c_str(), nullptr, 10); }

// Whether oracle/session-kill-lingers names the session (a line of its own).
bool lingersAfterKill(const std::string& session)
{
    // The file is read anew on each call, so an edit to it counts from the next kill on. When it
    // can't be read no session lingers. A line must equal the id exactly; a trailing blank is
    // enough to miss it.
    std::string text;
    if (!platform::readWholeFile(platform::platformPath("oracle/session-kill-lingers"), text))
        return false;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line == session)
            return true;
    return false;
}

// The size of a data file: the size of the real file its path names; 0 when there is none.
uint64_t fileBytes(const std::string& path)
{
    // Any failure of stat counts as 0, so one unreachable file lowers a sum instead of failing the
    // statement.
    struct stat status {};
    return ::stat(platform::hostPath(path).c_str(), &status) == 0 ? static_cast<uint64_t>(status.st_size) : 0;
}

// Adds up the data files whatever their status. Both "sum(bytes)" and the "ceil(sum(bytes) *
// factor)" statement use it, so the two rest on the same figure.
uint64_t datafileBytes(const OracleDatabase& database)
{
    uint64_t sum = 0;
    for (const platform::OracleDatafile& file : database.datafiles)
        sum += fileBytes(file.path);
    return sum;
}

// Makes a one-row answer. An empty value is still a row, an empty line, which differs from the
// empty vector that means no rows.
std::vector<std::string> one(const std::string& value) { return {value}; }

// The RMAN job of the database's latest start (the last of them in the file on a tie), or null when it has none.
const platform::OracleRmanJob* latestRmanJob(const OracleDatabase& database)
{
    // Points into database.rmanjobs, so the result holds only as long as that list is left alone.
    // The >= lets a later entry with an equal start replace the earlier one.
    const platform::OracleRmanJob* latest = nullptr;
    for (const platform::OracleRmanJob& job : database.rmanjobs)
        if (!latest || job.start >= latest->start)
            latest = &job;
    return latest;
}

using Answer = std::function<std::vector<std::string>(const OracleDatabase&)>;

// Maps each statement, spelled as normalised() leaves it, to the function that answers it. A key
// with a capital letter or a double blank would never be found. The table is built on the first
// call and shared afterwards; its functions take the database as const, so none of them can change
// it.
const std::map<std::string, Answer>& fixedStatements()
{
    static const std::map<std::string, Answer> answers = {
        {"select log_mode from v$database", [](const OracleDatabase& d) { return one(d.logmode); }},
        {"select banner from v$version where banner like 'oracle database%'",
         [](const OracleDatabase& d) {
             return one("Oracle Database 19c Enterprise Edition Release " + d.version + " - Production");
         }},
        {"select trim(count(ts#)) from v$tablespace",
         [](const OracleDatabase& d) {
             // Counts distinct names, and all temp files together as one more tablespace: files in
             // SYSTEM, SYSTEM and USERS plus two temp files give 2 + 1 = 3.
             std::set<std::string> spaces;
             for (const auto& file : d.datafiles)
                 spaces.insert(file.tablespace);
             return one(std::to_string(spaces.size() + (d.tempfiles.empty() ? 0 : 1)));
         }},
        {"select trim(count(file#)) from v$datafile where status != 'offline'",
         [](const OracleDatabase& d) {
             return one(std::to_string(std::count_if(d.datafiles.begin(), d.datafiles.end(),
                                                     [](const auto& file) { return file.status != "OFFLINE"; })));
         }},
        {"select dbid from v$database", [](const OracleDatabase& d) { return one(d.dbid); }},
        {"select incarnation# from v$database_incarnation where status = 'current'",
         [](const OracleDatabase& d) { return one(d.incarnation); }},
        {"select sum(bytes) from v$tempfile",
         [](const OracleDatabase& d) {
             // Temp file sizes come from the record itself, unlike data file sizes, which are
             // taken from the files on disk.
             uint64_t sum = 0;
             for (const auto& file : d.tempfiles)
                 sum += number(file.second);
             return one(std::to_string(sum));
         }},
        {"select count(*) from v$cell", [](const OracleDatabase&) { return one("0"); }},
        {"select count(group#), max(bytes) from v$log",
         [](const OracleDatabase& d) {
             // Two columns in one row: groups of 100 and 200 bytes give "2 200", and no groups
             // give "0 0".
             uint64_t largest = 0;
             for (const auto& log : d.redo)
                 largest = std::max(largest, number(log.second));
             return one(std::to_string(d.redo.size()) + " " + std::to_string(largest));
         }},
        {"select value from v$parameter where upper(name)='db_recovery_file_dest'",
         [](const OracleDatabase& d) { return one(d.recoverydest); }},
        {"select database_role from v$database", [](const OracleDatabase& d) { return one(d.role); }},
        {"select open_mode from v$database", [](const OracleDatabase& d) { return one(d.openmode); }},
        {"select status from v$instance", [](const OracleDatabase& d) { return one(d.status); }},
        {"select value from v$parameter where upper(name)='db_name'",
         [](const OracleDatabase& d) { return one(d.dbname); }},
        {"select count(*) from v$datafile where name like '+%'",
         [](const OracleDatabase& d) {
             // rfind with position 0 looks only at the start of the path, so a "+" further inside
             // does not count.
             return one(std::to_string(std::count_if(d.datafiles.begin(), d.datafiles.end(),
                                                     [](const auto& file) { return file.path.rfind('+', 0) == 0; })));
         }},
        {"select status from v$block_change_tracking", [](const OracleDatabase& d) { return one(d.bct); }},
        {"select value from v$parameter where upper(name)='spfile'",
         [](const OracleDatabase& d) { return one(d.spfile); }},
        {"select value from v$parameter where upper(name)='compatible'",
         [](const OracleDatabase& d) { return one(d.compatible); }},
        {"select count(value) from v$parameter where upper(name)='db_create_file_dest'",
         [](const OracleDatabase& d) { return one(d.omf.empty() ? "0" : "1"); }},
        {"select to_char(first_time, 'yyyy-mm-dd'), sum(blocks*block_size) from v$archived_log group by "
         "to_char(first_time, 'yyyy-mm-dd')",
         [](const OracleDatabase& d) {
             // The first ten characters of the log's time are its day, "YYYY-MM-DD". The map adds
             // up the logs of a day and keeps the days in order, so logs of 100 and 50 bytes on
             // one day give a single row ending in 150.
             std::map<std::string, uint64_t> days;
             for (const auto& log : d.archivelogs)
                 days[log.first.substr(0, 10)] += number(log.bytes);
             std::vector<std::string> rows;
             for (const auto& [day, bytes] : days)
                 rows.push_back(day + " " + std::to_string(bytes));
             return rows;
         }},
        {"select distinct substr(name, 2, instr(name, '/') - 2) from v$datafile where name like '+%'",
         [](const OracleDatabase& d) {
             // The group is the text between "+" and the first "/": in "+DATA/orcl/a.dbf" the
             // slash is at 5, so 4 characters from position 1 give "DATA". The set names each
             // group once.
             std::set<std::string> groups;
             for (const auto& file : d.datafiles)
                 if (file.path.rfind('+', 0) == 0)
                     groups.insert(file.path.substr(1, file.path.find('/') - 1));
             return std::vector<std::string>(groups.begin(), groups.end());
         }},
        {"select sum(bytes) from v$datafile",
         [](const OracleDatabase& d) { return one(std::to_string(datafileBytes(d))); }},
        {"select sum(bytes) from dba_free_space", [](const OracleDatabase&) { return one("0"); }},
        {"select distinct substr(name, 1, 2) from v$datafile",
         // The file-system devices: the volume of each data file's drive, as the volume calls name it.
         [](const OracleDatabase& d) {
             // Paths without a drive letter, such as those beginning with "+", are passed over,
             // and the set asks for each drive's volume once. A drive whose volume can't be found
             // yields no row.
             std::set<std::string> drives;
             for (const auto& file : d.datafiles)
                 if (file.path.size() > 2 && file.path[1] == ':')
                     drives.insert(file.path.substr(0, 2));
             std::vector<std::string> rows;
             for (const std::string& drive : drives) {
                 std::wstring volume;
                 if (platform::getVolumeNameForVolumeMountPointW(std::wstring(drive.begin(), drive.end()) + L"\\",
                                                                 volume))
                     rows.emplace_back(volume.begin(), volume.end());
             }
             return rows;
         }},
        {"select substr(name, 2, instr(name, '/') - 2), name, 'false' from v$datafile where name like '+%'",
         [](const OracleDatabase& d) {
             // One row for each such file, not for each group: "+DATA/orcl/a.dbf" gives "DATA
             // +DATA/orcl/a.dbf FALSE".
             std::vector<std::string> rows;
             for (const auto& file : d.datafiles)
                 if (file.path.rfind('+', 0) == 0)
                     rows.push_back(file.path.substr(1, file.path.find('/') - 1) + " " + file.path + " FALSE");
             return rows;
         }},
        {"select count(*) from v$session where program like 'rman%'",
         [](const OracleDatabase& d) {
             return one(std::to_string(std::count_if(d.sessions.begin(), d.sessions.end(), [](const auto& session) {
                 return session.second.rfind("rman", 0) == 0;
             })));
         }},
        {"select status from v$rman_status where start_time = (select max(start_time) from v$rman_status)",
         [](const OracleDatabase& d) {
             // A database without jobs gives no rows here, while the error count in the next entry
             // gives a row of "0".
             const platform::OracleRmanJob* latest = latestRmanJob(d);
             return latest ? one(latest->status) : std::vector<std::string>();
         }},
        {"select count(*) from v$rman_output where session_recid = (select max(session_recid) from v$rman_status) "
         "and (output like 'rman-%' or output like 'ora-%')",
         [](const OracleDatabase& d) {
             const platform::OracleRmanJob* latest = latestRmanJob(d);
             return one(latest ? latest->errors : std::string("0"));
         }},
        {"select sid || ',' || serial# from v$session where program like 'rman%'",
         [](const OracleDatabase& d) {
             // The ids are "<sid>,<serial#>", the same form the kill statement in runStatement
             // takes, so a row can be put into it unchanged.
             std::vector<std::string> rows;
             for (const auto& [id, program] : d.sessions)
                 if (program.rfind("rman", 0) == 0)
                     rows.push_back(id);
             return rows;
         }},
        {"select listagg(name, ' ') within group (order by file#) from v$datafile where enabled = 'read only'",
         [](const OracleDatabase& d) {
             // Paths are joined with blanks in the order of the record. With no read-only file the
             // answer is one empty row, not zero rows.
             std::string names;
             for (const auto& file : d.datafiles)
                 if (file.readonly)
                     names += (names.empty() ? "" : " ") + file.path;
             return one(names);
         }},
        // The server process of each session (v$process.spid) is numbered as the session's SID; orakill takes it.
        {"select p.spid from v$process p, v$session s where p.addr = s.paddr and s.program like 'rman%'",
         [](const OracleDatabase& d) {
             // Keeps what stands before the comma: session "12,345" gives "12".
             std::vector<std::string> rows;
             for (const auto& [id, program] : d.sessions)
                 if (program.rfind("rman", 0) == 0)
                     rows.push_back(id.substr(0, id.find(',')));
             return rows;
         }},
    };
    return answers;
}

// ---- The RMAN repository, database time and RMAN job output ----

// Julian day number times 86400 plus the second of the day, of the local time now.
std::string julianSecondsNow()
{
    // timegm reads the local clock fields as if they were UTC, so the division gives the local
    // calendar day, not the UTC one. 2440588 is the Julian day number of the Unix epoch. One day
    // after the epoch at 01:00:10 gives 2440589 * 86400 + 3610 = 210866893210.
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    ::localtime_r(&now, &local);
    const int64_t days = static_cast<int64_t>(timegm(&local)) / 86400 + 2440588;
    return std::to_string(days * 86400 + local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec);
}

// Julian seconds as "YYYY-MM-DD HH24:MI:SS".
std::string timeOfJulianSeconds(int64_t seconds)
{
    // The inverse of julianSecondsNow. The seconds already count local time, so gmtime_r is right
    // here; localtime_r would apply the zone offset a second time. 210866803200, which is 2440588
    // * 86400, comes out as midnight of the epoch day.
    const std::time_t unixTime = static_cast<std::time_t>(seconds - int64_t{2440588} * 86400);
    std::tm time {};
    ::gmtime_r(&unixTime, &time);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &time);
    return text;
}

// Tries the statements about image copies, the clock and job output. When it returns false, rows
// is untouched and runStatement goes on to its last pattern.
bool runRepositoryStatement(const OracleDatabase& database, const std::string& text, std::vector<std::string>& rows)
{
    std::smatch match;
    static const std::regex copies(R"(select (fname|count\(\*\)) from v\$backup_files where file_type = 'datafile' )"
                                   R"(and backup_type = 'copy' and tag = upper\('(\w+)'\))");
    if (std::regex_match(text, match, copies)) {
        std::vector<std::string> names;
        // The tag arrives in lower case from normalised() and is raised again, as the statement's
        // upper() asks: 'nightly' looks for "NIGHTLY". The stored tag is compared as it stands, so
        // one with small letters never matches. Copies that are not cataloged are left out.
        for (const platform::OracleImageCopy& copy : database.imagecopies) {
            std::string tag = match[2].str();
            std::transform(tag.begin(), tag.end(), tag.begin(), [](unsigned char c) { return std::toupper(c); });
            if (copy.cataloged && copy.tag == tag)
                names.push_back(copy.path);
        }
        // Both forms use the same list, so the count agrees with the names. Without a match the
        // names give no rows and the count gives "0".
        rows = match[1].str() == "fname" ? names : one(std::to_string(names.size()));
        return true;
    }
    if (text == "select to_char(sysdate, 'j') * 86400 + to_char(sysdate, 'sssss') from dual") {
        rows = one(julianSecondsNow());
        return true;
    }
    static const std::regex output(
        R"(select sum\(output_bytes\) from v\$rman_backup_job_details where input_type in \('db full', 'db incr', )"
        R"('controlfile', 'spfile', 'archivelog'\) and start_time (>=?) to_date\(trunc\(([0-9]{1,15})/86400\), 'j'\) \+ )"
        R"(\(\(([0-9]{1,15}) - trunc\(([0-9]{1,15})/86400\)\*86400\)/86400\))");
    // The statement splits one number into its day and its second of the day, so the number
    // appears three times. Only when all three are equal does the expression stand for that
    // number; otherwise the statement is not answered. Fifteen digits at most keep it within
    // int64_t.
    if (std::regex_match(text, match, output) && match[2] == match[3] && match[2] == match[4]) {
        const std::string since = timeOfJulianSeconds(std::strtoll(match[2].str().c_str(), nullptr, 10));
        const bool inclusive = match[1] == ">=";
        uint64_t sum = 0;
        bool any = false;
        for (const platform::OracleRmanJob& job : database.rmanjobs) {
            // The same kinds as in the pattern's input_type list, in the upper case the record is
            // compared in; a kind added to one has to be added to the other.
            static const std::set<std::string> kinds = {"DB FULL", "DB INCR", "CONTROLFILE", "SPFILE", "ARCHIVELOG"};
            // Both are "YYYY-MM-DD HH24:MI:SS" texts, which compare as the DATEs do.
            if (kinds.count(job.type) && (job.start > since || (inclusive && job.start == since))) {
                sum += number(job.output);
                any = true;
            }
        }
        // A sum over no rows is NULL: an empty line.
        rows = one(any ? std::to_string(sum) : std::string());
        return true;
    }
    return false;
}

} // namespace

// Tries the exact table first, then the patterns, and stops at the first that fits. Each pattern
// has to cover the whole statement, so extra text at either end makes it unknown. True means the
// statement was recognised, not that it succeeded: Oracle errors come back as rows.
bool runStatement(OracleDatabase& database, const std::string& statement, std::vector<std::string>& rows, bool& changed)
{
    changed = false;
    const std::string text = normalised(statement);
    const auto fixed = fixedStatements().find(text);
    if (fixed != fixedStatements().end()) {
        rows = fixed->second(database);
        return true;
    }
    std::smatch match;
    // The staging size: the data files' size times the factor, rounded up.
    static const std::regex maximum(R"(select ceil\(sum\(bytes\) \* ([0-9]+(\.[0-9]+)?)\) from v\$datafile)");
    if (std::regex_match(text, match, maximum)) {
        // 1001 bytes with a factor of 1.5 make 1501.5, which is answered as "1502".
        rows = one(std::to_string(static_cast<uint64_t>(
            std::ceil(static_cast<double>(datafileBytes(database)) * std::strtod(match[1].str().c_str(), nullptr)))));
        return true;
    }
    static const std::regex window(
        R"(select input_bytes from v\$rman_backup_job_details where input_type='archivelog' and start_time (>=?) )"
        R"(to_date\('([0-9: -]{19})', 'yyyy-mm-dd hh24:mi:ss'\) and end_time <= to_date\('([0-9: -]{19})', )"
        R"('yyyy-mm-dd hh24:mi:ss'\))");
    if (std::regex_match(text, match, window)) {
        // One row per job, without a sum; no fitting job leaves rows empty. The operator in the
        // statement decides whether a job starting exactly at the lower bound counts, while the
        // upper bound always includes its own second.
        rows.clear();
        const std::string start = match[2].str();
        const bool inclusive = match[1] == ">=";
        // The times compare as texts: "YYYY-MM-DD HH24:MI:SS" sorts as it runs.
        for (const platform::OracleRmanJob& job : database.rmanjobs)
            if (job.type == "ARCHIVELOG" && (job.start > start || (inclusive && job.start == start)) &&
                job.end <= match[3].str())
                rows.push_back(job.input);
        return true;
    }
    if (runRepositoryStatement(database, text, rows))
        return true;
    // Digits, a comma and digits, with no blank between: '12,345' fits, '12, 345' does not and is
    // left unanswered.
    static const std::regex kill(R"(alter system kill session '([0-9]+,[0-9]+)' immediate)");
    if (std::regex_match(text, match, kill)) {
        rows.clear();
        auto& sessions = database.sessions;
        const auto session = std::find_if(sessions.begin(), sessions.end(),
                                          [&](const auto& entry) { return entry.first == match[1].str(); });
        // An unknown session is still an answered statement: the error is its row, and `changed`
        // stays false, so there is nothing to write back.
        if (session == sessions.end()) {
            rows = one("ORA-00030: User session ID does not exist.");
            return true;
        }
        // Has to come before the erase, since a lingering session must stay in the list and leave
        // `changed` false.
        if (lingersAfterKill(session->first)) {
            rows = one("ORA-00031: session marked for kill");
            return true;
        }
        // Removes the session from the caller's record, so later session queries on it no longer
        // show it. A successful kill has no rows.
        sessions.erase(session);
        changed = true;
        return true;
    }
    return false;
}

} // namespace db_stand_in
