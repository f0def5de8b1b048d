/*
 * Builds RMAN command texts and SQL statements for the control file, the parameter file, archived
 * logs and hot backup mode, and runs them for the proxy's instance. Folders, tags and times are
 * checked before they enter a command, and quotes in folder and file names are doubled; a refusal
 * gives -1 with empty output before anything has run. Otherwise the status of the run is handed
 * back, except that the yes-or-no queries turn a failed run into false. The methods share the
 * proxy's options and instance and keep no results between calls.
 */
#include "hostagents/zurozira/common/option_list.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/oracle/oracle_util.h"
#include "hostagents/zurozira/oracle/rman_proxy.h"
#include "rux/common/utils/string_utils.h"

#include <cctype>

namespace {

// What RMAN takes as a tag without quoting trouble: letters, digits and "_", at most 30 characters.
bool controlFilesIsRmanTag(const std::string& tag)
{
    // The limit covers the finished tag, suffix included: with "standby_ctl" (11 characters) the
    // configured tag may have 19 characters, with "ctl" 27.
    if (tag.empty() || tag.size() > 30)
        return false;
    for (char c : tag)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_')
            return false;
    return true;
}

// A folder or file name that can stand inside a quoted literal at all: a double quote would end RMAN's sql text
// and a line break the command.
bool controlFilesIsQuotable(const std::string& text)
{
    for (char c : text)
        if (c == '"' || c == '\r' || c == '\n' || c == '\0')
            return false;
    return true;
}

// The text inside '...': each "'" doubled.
std::string controlFilesLiteral(const std::string& text)
{
    std::string out;
    for (char c : text) {
        out += c;
        if (c == '\'')
            out += '\'';
    }
    return out;
}

std::string controlFilesTrimmed(const std::string& text)
{
    const size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos)
        return "";
    return text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1);
}

int32_t controlFilesRefuse(const char* operation, const char* what, const std::string& value, std::string& output)
{
    output.clear();
    LOG_WARN("RMANProxy::%s: refusing the %s '%s': it cannot be told to RMAN safely", operation, what, value);
    return -1;
}

} // namespace

// A quote in the trace path passes through two readers, so it is doubled twice: o'k is written as
// o''''k, RMAN's sql text reduces that to o''k, and the database reads o'k. The same holds for the
// paired quotes around the path.
int32_t RMANProxy::backupControlfileToTrace(std::string& output)
{
    const std::string trace =
        formatDirectory(options()->parameterFileFolder) + instance()->getName() + "_controlfile.trace";
    if (!controlFilesIsQuotable(trace))
        return controlFilesRefuse("backupControlfileToTrace", "trace file", trace, output);
    // The SQL literal's quotes are doubled once more inside RMAN's quoted sql text.
    const std::string text = "run {\n"
                             "allocate channel d1 device type disk;\n"
                             "sql \"alter database backup controlfile to trace as ''" +
                             controlFilesLiteral(controlFilesLiteral(trace)) +
                             "'' reuse\";\n"
                             "release channel d1;\n"
                             "}";
    return runCommandFile("r_ctr2trace.rcv", text, output);
}

namespace {

std::string controlFileBackupText(const std::string& directory, const std::string& forStandby,
                                  const std::string& fileSuffix, const std::string& tag)
{
    return "run {\n"
           "allocate channel d1 device type disk;\n"
           "backup current controlfile " +
           forStandby + "format '" + controlFilesLiteral(directory) + "cf-D_%d-id_%I" + fileSuffix + ".ctl' tag '" +
           tag +
           "' reuse;\n"
           "release channel d1;\n"
           "}";
}

} // namespace

int32_t RMANProxy::backupControlfile(std::string& output)
{
    const std::string directory = formatDirectory(options()->parameterFileFolder);
    const std::string tag = options()->tag + "ctl";
    if (!controlFilesIsQuotable(directory))
        return controlFilesRefuse("backupControlfile", "folder", directory, output);
    if (!controlFilesIsRmanTag(tag))
        return controlFilesRefuse("backupControlfile", "tag", tag, output);
    return runCommandFile("r_backupctrl.rcv", controlFileBackupText(directory, "", "", tag), output);
}

int32_t RMANProxy::backupStandbyControlfile(std::string& output)
{
    // An instance that is itself a standby has nothing to do here, which counts as success: 0 with
    // empty output.
    if (instance()->isStandby()) {
        output.clear();
        return 0;
    }
    const std::string directory = formatDirectory(options()->parameterFileFolder);
    const std::string tag = options()->tag + "standby_ctl";
    if (!controlFilesIsQuotable(directory))
        return controlFilesRefuse("backupStandbyControlfile", "folder", directory, output);
    if (!controlFilesIsRmanTag(tag))
        return controlFilesRefuse("backupStandbyControlfile", "tag", tag, output);
    return runCommandFile("r_backupctrl.rcv", controlFileBackupText(directory, "for standby ", "_standby", tag),
                          output);
}

int32_t RMANProxy::createPfileBackup(std::string& output)
{
    const std::string folder =
        options()->parameterFileFolder.empty() ? options()->destination : options()->parameterFileFolder;
    if (!controlFilesIsQuotable(folder))
        return controlFilesRefuse("createPfileBackup", "folder", folder, output);
    if (!controlFilesIsRmanTag(options()->tag))
        return controlFilesRefuse("createPfileBackup", "tag", options()->tag, output);
    // This goes to the database as plain SQL, so one doubling of quotes is enough. The folder is
    // used as configured, without formatDirectory, which is why the separator is added here.
    return runSqlStatement("create pfile='" + controlFilesLiteral(folder + "\\" + options()->tag + "_backup.ora") +
                               "' from spfile;",
                           output);
}

bool RMANProxy::isControlfileAutobackupOn()
{
    std::string output;
    // The search is case-sensitive and matches RMAN's upper-case answer, not the lower-case
    // command should it be echoed. A failed run gives false, the same as autobackup being off.
    return runCommandFile("r_ctrlautostat.rcv", "show controlfile autobackup;", output) == 0 &&
           output.find("AUTOBACKUP ON") != std::string::npos;
}

// RMAN keeps this setting after the session ends, so a caller that turns autobackup off for a
// while has to turn it on again.
int32_t RMANProxy::setControlfileAutobackup(bool on)
{
    std::string output;
    return runCommandFile("r_ctrlautobackupoff.rcv",
                          std::string("configure controlfile autobackup ") + (on ? "on" : "off") + ";", output);
}

int32_t RMANProxy::archiveLogCurrent(std::string& output)
{
    return runCommandFile("r_archlogcur.rcv", "run {\nsql \"alter system archive log current\";\n}", output);
}

int32_t RMANProxy::queryLogSequences(std::string& output)
{
    return runStoredScript(instance()->isStandby() ? "dgLogReceived" : "logSequences", output);
}

int32_t RMANProxy::backupArchiveLogs(const std::string& fromTime, const std::string& folder, std::string& output)
{
    const RmanBackupOptions& opts = *options();
    const std::string name = instance()->getName();
    if (!isOracleTimeText(fromTime))
        return controlFilesRefuse("backupArchiveLogs", "from time", fromTime, output);
    const std::string pieceFolder = folder.empty() ? opts.destination : folder;
    if (!controlFilesIsQuotable(pieceFolder))
        return controlFilesRefuse("backupArchiveLogs", "folder", pieceFolder, output);
    const std::string tag = name + (opts.quorlinLogBackup ? "_arc_log" : "_arc_db");
    if (!controlFilesIsRmanTag(tag))
        return controlFilesRefuse("backupArchiveLogs", "tag", tag, output);
    if (!opts.logPurgeRetention.empty() && !OracleUtil::isNumber(opts.logPurgeRetention))
        return controlFilesRefuse("backupArchiveLogs", "log purge retention (hours)", opts.logPurgeRetention, output);
    if (!opts.logPurgeRetentionNum.empty() && !OracleUtil::isNumber(opts.logPurgeRetentionNum))
        return controlFilesRefuse("backupArchiveLogs", "backed-up count", opts.logPurgeRetentionNum, output);

    std::string now;
    // The database's time serves only as the starting point of the purge below. If it cannot be
    // had, fromTime stands in; being the earlier of the two for a past start, it moves the limit
    // back and keeps more logs.
    if (instance()->querySysdate(now) != 0 || !isOracleTimeText(controlFilesTrimmed(now)))
        now = fromTime;
    now = controlFilesTrimmed(now);
    const std::string instanceOptions = instance()->getOptions();
    std::string value;
    const bool truncate = getOptionValue(instanceOptions, "truncatelog", value) && equalsNoCase(value, "yes");
    value.clear();
    const bool quorlinManaged = getOptionValue(instanceOptions, "quorlin", value) && equalsNoCase(value, "true");

    const std::string channels =
        allocateChannels(opts.asmDestination ? "%u" : "%U", "d", controlFilesLiteral(pieceFolder), true);
    const std::string releases = channels.empty() ? "" : releaseChannels("d", true);
    std::string text = "run {" + channels;
    if (opts.quorlinLogBackup && opts.crosscheckArchivelog)
        text += "crosscheck archivelog all;";
    // The crosscheck has to come before delete expired, which removes the records it marked, so
    // that the backup does not ask for logs that are gone. The search avoids a second crosscheck
    // when the step above has already added one.
    if (instance()->childBackup) {
        if (text.find("crosscheck archivelog all;") == std::string::npos)
            text += "crosscheck archivelog all;";
        text += "delete noprompt expired archivelog all;";
    }
    text += "backup " + std::string(opts.compressedBackupset ? "as compressed backupset" : "") +
            " archivelog from time \"to_date('" + fromTime + "', 'yyyy-mm-dd hh24:mi:ss')\"";
    text += " tag " + tag;
    text += " FILESPERSET " + std::to_string(opts.filesPerSet < 1 ? 1 : opts.filesPerSet) + " force";
    if (opts.isSkipInaccessibleLogs())
        text += " skip inaccessible";
    text += ";";
    // With truncatelog=yes, an instance marked quorlin=true is purged only by a run with
    // quorlinLogBackup set; other instances are purged by either kind. The purge must follow the
    // backup: RMAN leaves the run block at the first error, so a failed backup deletes no logs.
    if (truncate && (opts.quorlinLogBackup || !quorlinManaged)) {
        // The retention is in hours, hence the division: "48" gives now - 48/24, two days back.
        // Without one the limit is a day.
        if (!opts.logPurgeRetention.empty())
            text += "delete noprompt archivelog until time \"to_date('" + now + "', 'yyyy-mm-dd hh24:mi:ss') - " +
                    opts.logPurgeRetention + "/24\"";
        else
            text += "delete noprompt archivelog until time 'sysdate-1'";
        // A log never backed up is never deleted: without a count, once is the least.
        const bool counted = !opts.logPurgeRetentionNum.empty() && opts.logPurgeRetentionNum != "0";
        // A count of "2" asks for two backups on disk before a log may go; an empty count or "0"
        // becomes 1.
        text +=
            " backed up " + (counted ? opts.logPurgeRetentionNum : std::string("1")) + " times to device type disk;";
    }
    text += releases + "}";
    return runCommandFile("r_backuparchlog.rcv", text, output);
}

bool RMANProxy::isInHotBackupMode()
{
    std::string output;
    // On a standby an empty answer from a successful script means yes; on a primary the script
    // must answer with a number.
    if (instance()->isStandby())
        return runStoredScript("dataguardRACRecoveryNode", output) == 0 && output.empty();
    if (runStoredScript("checkHotBackupMode", output) != 0 || !OracleUtil::isNumber(output))
        return false;
    // Any digit other than 0 means yes, so "3" gives true while "0" and "000" give false.
    return output.find_first_not_of('0') != std::string::npos;
}

std::string RMANProxy::hotBackupCommands(const std::string& mode)
{
    return "sql \"alter database " + mode + " backup\";";
}

// The datafiles stay in backup mode until endHotBackup runs, and the database writes more redo
// meanwhile, so each successful begin needs its end, even when the copying in between fails.
int32_t RMANProxy::beginHotBackup(std::string& output)
{
    return runCommandFile("r_hotbackup.rcv", "run {" + hotBackupCommands("begin") + "}", output);
}

int32_t RMANProxy::endHotBackup(std::string& output)
{
    return runCommandFile("r_outhotbackup.rcv", "run {" + hotBackupCommands("end") + "}", output);
}
