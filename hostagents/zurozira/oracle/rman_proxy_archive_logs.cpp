// Archive-log backup sets on the staging disk: the catch-up backup from a point in time, the tags of foreign backup
// sets, uncatalog by tag, crosscheck and deletion (through RMAN and on the file system), and the check that a log
// backup really holds two sequences.
#include "hostagents/platform/clock.h"
#include "hostagents/platform/files.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/oracle/oracle_util.h"
#include "hostagents/zurozira/oracle/rman_literals.h"
#include "hostagents/zurozira/oracle/rman_proxy.h"
#include "rux/common/utils/string_utils.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace {

// Output is emptied so that a caller reading it after a refusal finds no text left from an earlier
// command.
int32_t archiveLogsRefuse(const char* operation, const char* what, const std::string& value, std::string& output)
{
    output.clear();
    LOG_WARN("RMANProxy::%s: refusing the %s '%s': it cannot be told to RMAN or SQL*Plus safely", operation, what,
             value);
    return -1;
}

// The whole text as a decimal 32-bit number.
bool archiveLogsWholeNumber(const std::string& text, int32_t& value)
{
    // The length test comes first, so strtoll gets at most ten characters and cannot overflow.
    // "2147483647" passes, "2147483648" is refused by the range test below, and on refusal value
    // keeps what the caller had in it.
    if (!OracleUtil::isNumber(text) || text.size() > 10)
        return false;
    const long long parsed = std::strtoll(text.c_str(), nullptr, 10);
    if (parsed > std::numeric_limits<int32_t>::max())
        return false;
    value = static_cast<int32_t>(parsed);
    return true;
}

// Days as the retention text gives them: an optional sign and leading digits, 0 without any, never below 0 (a
// negative age limit would take every file), held within 64 bits.
int64_t archiveLogsRetentionDays(const std::string& text)
{
    const long long days = std::strtoll(text.c_str(), nullptr, 10);
    // The cap leaves room for the caller, which adds one day and multiplies by 86400: (max / 86400
    // - 1 + 1) * 86400 does not pass the 64-bit maximum.
    return days < 0 ? 0 : std::min<long long>(days, std::numeric_limits<int64_t>::max() / 86400 - 1);
}

// A folder of which every regular file may be an old backup: named, and not a drive, share or the file system's
// root however it is written ("C:\.\", "\\?\C:\", "C:/"): its "." components and a device-path prefix are
// dropped before the root is looked for, and a ".." component refuses the folder whatever it would leave.
bool archiveLogsIsDeletableFolder(const std::string& folder)
{
    std::string path = folder;
    std::replace(path.begin(), path.end(), '/', '\\');
    // A device path names what follows its prefix; "\\?\UNC\server\share" is "\\server\share".
    if (startsWithNoCase(path, "\\\\?\\UNC\\"))
        path = "\\\\" + path.substr(8);
    else if (startsWithNoCase(path, "\\\\?\\") || startsWithNoCase(path, "\\\\.\\"))
        path = path.substr(4);
    // Tested after the device prefix is gone: "\\?\UNC\server\share" has become "\\server\share"
    // and counts as a share, while "\\?\C:\" is now a plain drive path.
    const bool share = path.rfind("\\\\", 0) == 0;
    std::vector<std::string> components;
    // After the last separator find gives npos, which min turns into the length; begin then moves
    // past the end and stops the loop. Doubled and trailing separators yield empty components,
    // which are dropped.
    for (size_t begin = 0; begin <= path.size();) {
        const size_t end = std::min(path.find('\\', begin), path.size());
        const std::string component = path.substr(begin, end - begin);
        if (component == "..")
            return false;
        if (!component.empty() && component != ".")
            components.push_back(component);
        begin = end + 1;
    }
    const bool drive = !components.empty() && components.front().size() == 2 && components.front()[1] == ':';
    // What names a root: nothing, a drive, or a share's server and name.
    const size_t rootComponents = share ? 2 : drive ? 1 : 0;
    // Something must remain below the root: "C:\backup" has two components against one and passes,
    // "C:\.\" has one against one and fails, and "\\server\share" fails with two against two.
    return components.size() > rootComponents;
}

// Writes a query of this run alone into the scripts' private scratch folder, runs it as the instance's SQL*Plus
// account and removes it: two jobs of the host never read each other's query.
int32_t archiveLogsRunScratchSql(const OracleInstance& instance, const std::string& stem, const std::string& text,
                                 std::string& output)
{
    output.clear();
    std::string argument;
    if (!instance.checkedConnectArgument(false, argument))
        return -1;
    const OracleScriptRunner runner;
    const std::string folder = runner.getScriptFolder() + "\\tmp_sql";
    if (!OracleUtil::preparePrivateFolder(folder)) {
        SystemError failure;
        LOG_WARN("RMANProxy: the folder %s is not the agent's alone (%s)", folder, failure);
        return -1;
    }
    // The runner takes the name relative to its script folder, while writing and deleting need the
    // full path. "tmp_sql" must stay the same here and in the folder prepared above.
    const std::string name = "tmp_sql\\" + OracleUtil::uniqueSqlFileName(stem);
    const std::string path = runner.getScriptFolder() + "\\" + name;
    if (!platform::files().writeFileAtomically(path, text, 0600)) {
        SystemError failure;
        LOG_WARN("RMANProxy: failed to write %s (%s)", path, failure);
        return -1;
    }
    const int32_t status = runner.runSqlScript(argument, name, output, "");
    OracleUtil::deletefile(path);
    return status;
}

} // namespace

int32_t RMANProxy::backupArchivelogFromTime(const std::string& fromTime, const std::string& folder, std::string& output)
{
    const RmanBackupOptions& opts = *options();
    if (!isOracleTimeText(fromTime))
        return archiveLogsRefuse("backupArchivelogFromTime", "from time", fromTime, output);
    std::string pieceFolder;
    if (!rmanLiteral(folder.empty() ? opts.destination : folder, pieceFolder))
        return archiveLogsRefuse("backupArchivelogFromTime", "folder", folder, output);
    // The ending tells the two kinds of log backup apart: an instance named ORCL gives
    // ORCL_arc_log with quorlinLogBackup set and ORCL_arc_db without it.
    const std::string tag = instance()->getName() + (opts.quorlinLogBackup ? "_arc_log" : "_arc_db");
    if (!isRmanTag(tag))
        return archiveLogsRefuse("backupArchivelogFromTime", "tag", tag, output);

    const std::string channels = allocateChannels(opts.asmDestination ? "%u" : "%U", "d", pieceFolder, true);
    // When no channels were allocated in the run block there is nothing to release, and RMAN would
    // fail on the name of an unallocated channel.
    const std::string releases = channels.empty() ? "" : releaseChannels("d", true);
    std::string text = "run {" + channels + "backup ";
    text += opts.compressedBackupset ? "as compressed backupset" : "as backupset";
    text += " archivelog from time \"to_date('" + fromTime + "', 'yyyy-mm-dd hh24:mi:ss')\"";
    text += " tag " + tag;
    // RMAN needs at least one file per set, so 0 or a negative option becomes 1. The force that
    // follows writes logs again even if backup optimization would skip them as already backed up.
    text += " FILESPERSET " + std::to_string(opts.filesPerSet < 1 ? 1 : opts.filesPerSet);
    text += " force";
    if (opts.isSkipInaccessibleLogs())
        text += " skip inaccessible";
    text += ";" + releases + "}";
    return runCommandFile("r_catchuparchlog.rcv", text, output);
}

// Asks for the tags of pieces under the datafile folder that do not begin with this backup's own
// tag and were completed after the reference time. An empty text means an input was refused and
// must not be run.
std::string RMANProxy::backupSetTagsQuery(const std::string& referenceTime) const
{
    std::string tag;
    std::string datafileFolder;
    if (!OracleUtil::isNumber(referenceTime) || !isRmanTag(options()->tag) || !rmanLiteral(options()->tag, tag) ||
        !rmanLiteral(getDatafileDirectory(), datafileFolder))
        return "";
    // The reference time is taken as seconds counted from Julian day 0: whole days go through
    // to_date(..., 'J') and the rest is added as a fraction of a day. 211813491600 gives day
    // 2451545 with 3600 seconds left, so 01:00 on that day.
    const std::string& t = referenceTime;
    return "set pages 0\nset head off\nset feed off\nset timing off\nset echo off\n"
           "select distinct tag from v$backup_files where backup_type = 'BACKUP SET' AND file_type = 'PIECE' and "
           "tag not like upper('" +
           tag + "%') and upper(fname) like upper('%" + datafileFolder + "%') and completion_time > to_date(trunc(" +
           t + "/86400), 'J') + ((" + t + " - trunc(" + t + "/86400)*86400)/86400);\nexit;";
}

int32_t RMANProxy::getRmanBackupsetTag(const std::string& referenceTime, std::string& output)
{
    const std::string text = backupSetTagsQuery(referenceTime);
    if (text.empty())
        return archiveLogsRefuse("getRmanBackupsetTag", "reference time, tag or datafile folder",
                                 referenceTime + " " + options()->tag, output);
    return archiveLogsRunScratchSql(*instance(), "getRmanBackupsetTag", text, output);
}

int32_t RMANProxy::uncatalogBackupPieces(const std::string& tag)
{
    std::string output;
    if (!isRmanTag(tag))
        return archiveLogsRefuse("uncatalogBackupPieces", "tag", tag, output);
    // Uncatalog removes the pieces from RMAN's records and leaves the files on disk. RMAN's output
    // is dropped; the caller gets the status alone.
    return runCommandFile("r_uncatbackup.rcv", "run {\nchange backuppiece tag '" + tag + "' uncatalog;\n}", output);
}

bool RMANProxy::archiveBackupCrosscheckDue() const
{
    const RmanBackupOptions& opts = *options();
    if (!opts.crosscheckBackupOfArchivelogDaily)
        return opts.crosscheckBackupOfArchivelog;
    LOG_INFO("%s: prevDbEndPit=%llu prevLogEndPit=%llu", "RMANProxy::crosscheckArchiveBackup",
             static_cast<unsigned long long>(opts.prevDbEndPit), static_cast<unsigned long long>(opts.prevLogEndPit));
    // Due while the last database backup is newer than the last log backup: with ends of 200 and
    // 150 it is due, and once a log backup has ended at 210 it no longer is. An end of 0 on either
    // side gives false.
    return opts.archiveLogBackupsPresent && opts.prevDbEndPit != 0 && opts.prevLogEndPit != 0 &&
           opts.prevDbEndPit > opts.prevLogEndPit;
}

int32_t RMANProxy::crosscheckArchiveBackup(std::string& output)
{
    output.clear();
    if (!archiveBackupCrosscheckDue())
        return 0;
    // The order matters: crosscheck marks records whose pieces are not found as expired, and
    // delete expired then removes those records. Without the crosscheck it would act on marks left
    // by earlier runs.
    return runCommandFile("r_crosscheckarchivebackup.rcv",
                          "run {\n"
                          "allocate channel d1 device type disk;\n"
                          "allocate channel d2 device type disk;\n"
                          "crosscheck backup of archivelog all;\n"
                          "delete noprompt expired backup of archivelog all;\n"
                          "release channel d1;\n"
                          "release channel d2;\n"
                          "}\n",
                          output);
}

// Works in two stages with the same number of days: RMAN deletes the backups it knows, then a
// sweep of the folder takes old files that remain. The sweep is reached only if RMAN succeeded,
// and its failures do not change the result.
int32_t RMANProxy::deleteArchivelogBackups(const std::string& retentionDays, std::string& output)
{
    const std::string days = retentionDays == "0" ? "7" : retentionDays;
    // The days become part of an RMAN expression.
    if (!OracleUtil::isNumber(days))
        return archiveLogsRefuse("deleteArchivelogBackups", "retention in days", retentionDays, output);
    std::string folder;
    if (!rmanLiteral(options()->archiveLogDestination, folder))
        return archiveLogsRefuse("deleteArchivelogBackups", "archive-log folder", options()->archiveLogDestination,
                                 output);
    std::string text = "run {\nallocate channel d1 device type disk;\n";
    if (options()->crosscheckArchivelog)
        text += "crosscheck archivelog all;\n";
    // Cataloguing precedes the delete because RMAN deletes only what its records hold; this brings
    // in pieces in the folder that it did not know of.
    text += "catalog start with '" + folder + "' noprompt;\n";
    text += "DELETE NOPROMPT BACKUP OF ARCHIVELOG until time 'SYSDATE - " + days + "';\n";
    text += "release channel d1;\n}";
    const int32_t status = runCommandFile("r_deletelog.rcv", text, output);
    if (status != 0)
        return status;
    return deleteArchivelogBackupFromFilesystem(days);
}

// Looks only at files directly in the folder, not in subfolders. Every path returns 0, even when
// listing or deleting fails, so trouble shows up in the log and not in the status.
int32_t RMANProxy::deleteArchivelogBackupFromFilesystem(const std::string& retentionDays)
{
    static const char* kMethod = "RMANProxy::deleteArchivelogBackupFromFilesystem";
    if (!options()->crosscheckBackupOfArchivelog) {
        LOG_INFO("%s: Not attempting to delete archivelog backups at filesystem level as cross check backup of "
                 "archivelog option is not set",
                 kMethod);
        return 0;
    }
    const std::string& folder = options()->archiveLogDestination;
    if (!archiveLogsIsDeletableFolder(folder)) {
        LOG_WARN("%s: refusing to delete archivelog backups in '%s': not a folder of its own", kMethod, folder);
        return 0;
    }
    LOG_INFO("%s: Attempting to delete archivelog backups at filesystem level for %s", kMethod, folder);
    std::string base = folder;
    // The folder check has already found a component that is not empty, so a character other than
    // a separator remains and back() never meets an empty string.
    while (base.back() == '\\' || base.back() == '/')
        base.pop_back();
    std::vector<platform::FolderEntry> entries;
    if (!platform::files().listFolder(base, entries)) {
        SystemError failure;
        LOG_WARN("%s: cannot list %s (%s)", kMethod, folder, failure);
        return 0;
    }
    // One day is added to the retention: 7 days give 8 * 86400 = 691200 seconds, so a file stays a
    // full day longer here than under RMAN's SYSDATE - 7.
    const int64_t limit = (archiveLogsRetentionDays(retentionDays) + 1) * 86400;
    const int64_t now = platform::unixSeconds();
    unsigned long removed = 0;
    for (const platform::FolderEntry& entry : entries) {
        // Backup pieces are plain files: folders and links are never anyone's backup to delete here.
        if (!entry.isRegular || entry.isLink || entry.name == "." || entry.name == "..")
            continue;
        const std::string path = base + "\\" + entry.name;
        platform::FileStatus status;
        if (!platform::files().getStatus(path, status, false) || !status.isRegular)
            continue;
        // lastWrite is divided down from nanoseconds to match now. A write time in the future
        // gives a negative age, which is below the limit, so the file stays.
        if (now - status.lastWrite / 1000000000 < limit)
            continue;
        LOG_INFO("%s: Deleting archivelog backup file %s at filesystem level", kMethod, path);
        if (platform::files().unlink(path)) {
            ++removed;
        } else {
            SystemError failure;
            LOG_WARN("%s: failed to delete %s (%s)", kMethod, path, failure);
        }
    }
    LOG_INFO("%s: Deleted %lu archivelog backup files at filesystem level for %s", kMethod, removed, folder);
    return 0;
}

std::string RMANProxy::logBackupCheckQuery(const std::string& handlePrefix, const std::string& thread, int32_t lowest,
                                           int32_t highest)
{
    std::string handle;
    if (!OracleUtil::isNumber(thread) || !rmanLiteral(handlePrefix, handle))
        return "";
    return "set pages 0\nset head off\nset timing off\nset echo off\nset feed off\nset numwidth 18\n"
           "alter session set NLS_COMP=LINGUISTIC;\nalter session set NLS_SORT=BINARY_CI;\n"
           "select trim(count(distinct r.sequence#)) from v$backup_piece p, v$backup_redolog r where r.set_stamp = "
           "p.set_stamp and "
           "r.set_count = p.set_count and handle like '" +
           handle + "%' and thread#=" + thread + " and sequence# in (" + std::to_string(lowest) + "," +
           std::to_string(highest) + ") order by r.thread#, r.sequence#;\nexit;";
}

bool RMANProxy::hasValidLogBackup(const std::string& handlePrefix, const std::string& thread,
                                  const std::string& lowestSequence, const std::string& highestSequence)
{
    static const char* kMethod = "RmanProxy.hasValidLogBackup";
    LOG_INFO("RmanProxy.hasValidLogBackup handle=%s, thread=%s, minSeq=%s, maxSeq=%s", handlePrefix, thread,
             lowestSequence, highestSequence);
    // A backup that cannot be checked is not known to be there.
    int32_t lowest = 0;
    int32_t highest = 0;
    // Equal sequences are accepted, for a backup of a single log. Each failure from here on
    // returns false, so false can also mean that the check did not run.
    if (!archiveLogsWholeNumber(lowestSequence, lowest) || !archiveLogsWholeNumber(highestSequence, highest) ||
        lowest > highest) {
        LOG_WARN("%s: the sequences %s and %s are not an ordered pair of numbers: the backup is not known valid",
                 kMethod, lowestSequence, highestSequence);
        return false;
    }
    const std::string text = logBackupCheckQuery(handlePrefix, thread, lowest, highest);
    if (text.empty()) {
        LOG_WARN("%s: refusing the handle prefix '%s' or thread '%s'", kMethod, handlePrefix, thread);
        return false;
    }
    std::string output;
    if (archiveLogsRunScratchSql(*instance(), "validateLogBackup", text, output) != 0) {
        LOG_WARN("%s: the check could not run: the backup is not known valid", kMethod);
        return false;
    }
    int32_t count = 0;
    if (!archiveLogsWholeNumber(output, count)) {
        LOG_WARN("%s: the check answered '%s', not a count", kMethod, output);
        return false;
    }
    // The distinct count reduces a sequence found in several pieces to one. For 120 and 125 both
    // must be found, so 2 is needed; for 120 and 120 one is enough. Sequences between the two are
    // not looked up.
    return count >= (lowest == highest ? 1 : 2);
}
