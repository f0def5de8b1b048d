// The transaction-log backups on log staging volumes after they were written: removing those a retention rule no
// longer needs, and replaying a time range of them into a database restored without recovery.
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/cluster/cluster.h"
#include "hostagents/zurozira/core/file_utils.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/model/application.h"
#include "hostagents/zurozira/sqlserver/sql_app_service.h"
#include "hostagents/zurozira/sqlserver/sql_log_files.h"
#include "hostagents/zurozira/sqlserver/sql_names.h"

#include "rux/common/utils/string_utils.h"

#include <ctime>

namespace {

// Ignores case, so a server message is found however its letters are cased.
bool contains(const std::string& text, const std::string& part) { return findNoCase(text, part) != std::string::npos; }

// Gives the instance part of a path: "SQL01\PROD" becomes "PROD", while a text without a backslash
// comes back whole.
std::string afterLastBackslash(const std::string& text)
{
    const size_t slash = text.rfind('\\');
    return slash == std::string::npos ? text : text.substr(slash + 1);
}

std::string localTimeText(int64_t seconds)
{
    const std::time_t when = static_cast<std::time_t>(seconds);
    std::tm calendar{};
    ::localtime_r(&when, &calendar);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &calendar);
    return text;
}

} // namespace

// Returns two candidate folders, one below the instance name and one directly below the root,
// without checking that either exists; the callers list both. The application must not be null,
// which both callers check first.
std::vector<std::string> SQLAppService::getLogFoldersForQuorlin(const std::shared_ptr<Application>& application,
                                                                const std::string& logRoot,
                                                                const MountedApplicationMap& sources)
{
    std::string databaseName = getDatabaseName(application->getName());
    const auto record = application->getClusterApplication();
    // A failover instance goes by its cluster server name, since its path is not what the folder
    // lookup uses there.
    std::string instance = afterLastBackslash(record && record->kind == Cluster::kSqlFailoverInstance
                                                  ? getClusterServerName(application)
                                                  : application->getPath());
    // A mounted copy can have another name and instance than its source, and the logs lie under
    // the source's names. When the map has a source, it replaces both values.
    const auto source = sources.find(application);
    if (source != sources.end() && source->second) {
        LOG_DEBUG("SQLAppService::getLogFoldersForQuorlin - Found original application. Using original application "
                  "name to lookup log files\n");
        databaseName = getDatabaseName(source->second->getName());
        instance = afterLastBackslash(source->second->getPath());
    }
    const std::string root = !logRoot.empty() && logRoot.back() == '\\' ? logRoot : logRoot + "\\";
    // With root "L:\logs", instance "SQL01\PROD" and database "Sales" the folders are
    // "L:\logs\PROD\Sales" and "L:\logs\Sales". Names are cleaned one by one, so the separators
    // between them survive.
    return {root + sanitizeLogName(instance) + "\\" + sanitizeLogName(databaseName),
            root + sanitizeLogName(databaseName)};
}

// Deletes the log files stamped before the cut-off (in seconds) in both candidate folders. It is
// best effort: a file that cannot be removed is logged, the loop goes on and the result is still
// true. beginPit is written only when logModel is above 1 and a folder holds log files.
bool SQLAppService::cleanupLog(const std::shared_ptr<Application>& application, const std::string& logRoot,
                               int64_t cutOff, int32_t logModel, uint64_t& beginPit)
{
    if (!application)
        return true;
    // No source map is passed, so the database is looked up under its own names.
    const std::vector<std::string> folders = getLogFoldersForQuorlin(application, logRoot, {});
    LOG_DEBUG("SQLAppService::cleanupLog - Removing transaction log files up to time %s\n", localTimeText(cutOff));
    for (std::string folder : folders) {
        if (!folder.empty() && folder.back() == '/')
            folder.back() = '\\';
        if (folder.empty() || folder.back() != '\\')
            folder += '\\';
        std::vector<std::string> files;
        listMatchingFiles(folder + "*.trn", files);
        if (files.empty()) {
            LOG_INFO("No transaction logs found in path %s\n", folder);
            continue;
        }
        // Above 1, the newest file older than the cut-off stays behind as the base for a later
        // replay; otherwise all files before the cut-off go.
        const std::vector<std::string> chosen = logModel > 1 ? selectLogFilesBeforeKeepingNewest(files, cutOff, beginPit)
                                                             : selectLogFilesBefore(files, cutOff);
        if (chosen.empty())
            LOG_INFO("No transaction logs found in path %s that needs to be cleaned up\n", folder);
        for (const std::string& file : chosen) {
            LOG_DEBUG("SQLAppService::cleanupLog - Removing log file %s\n", file);
            const std::wstring wide = platform::fromUtf8(file);
            // The file may have vanished since it was listed; there is then nothing left to
            // remove.
            if (platform::getFileAttributesW(wide) == platform::INVALID_FILE_ATTRIBUTES)
                continue;
            if (!removePath(wide, kRemoveAsFile | kRemoveMissingIsSuccess))
                LOG_WARN("Encountered exception while removing file - %s, %s\n", file,
                         SystemError(static_cast<int32_t>(platform::getLastError())).message());
        }
    }
    return true;
}

// Replays the selected log files in stamp order and, if asked, brings the database online.
// Failures are tolerated until the first file succeeds, since older files may precede the point
// the database was restored to. After that a failure ends the replay, because later logs cannot be
// applied across a gap.
bool SQLAppService::restoreLogs(const std::shared_ptr<Application>& application, const std::string& userName,
                                const std::string& password, const std::vector<std::string>& logVolumes,
                                const SqlLogTime& start, const SqlLogTime& stop, const std::string& timeZone,
                                bool daylightSaving, bool recover, const MountedApplicationMap& sources)
{
    if (!application)
        return false;
    const std::string server = getInstanceNameFromPath(application);
    if (server.empty()) {
        LOG_WARN("SQLAppService::restoreLogs - Failed to get instance name for database, name: %s, path: %s\n",
                 application->getName(), application->getPath());
        return false;
    }
    const std::string databaseName = getDatabaseName(application->getName());

    // Files of all volumes go into one list before the selection, so that the stamp order holds
    // across volumes and not just within a folder.
    std::vector<std::string> files;
    for (const std::string& logVolume : logVolumes) {
        for (const std::string& folder : getLogFoldersForQuorlin(application, logVolume, sources))
            listMatchingFiles(folder + "\\*.trn", files);
    }
    const std::vector<std::string> selected = selectLogFilesForRestore(files, start, stop);
    bool applied = false;
    bool lastSucceeded = true;
    for (const std::string& file : selected) {
        // The outcomes fail, fail, success, success go on to recovery; fail, success, fail stops
        // at the third file; failures alone are caught after the loop.
        lastSucceeded = restoreLog(databaseName, server, userName, password, file, stop, timeZone, daylightSaving);
        if (lastSucceeded) {
            applied = true;
        } else if (applied) {
            return false;
        } else {
            LOG_WARN("SQLAppService::restoreLogs - we are possibly replaying old log %s  ,so please continue to "
                     "replay the logs unless we have at least one success...\n",
                     file);
        }
    }
    // An empty selection is no failure: the database can still be recovered as it stands.
    if (!selected.empty() && !lastSucceeded)
        return false;
    // Without recovery the database stays in the restoring state and can take further logs.
    return recover ? recoverDatabase(databaseName, server, userName, password) : true;
}

// Restores one file with NORECOVERY, so that the next log can follow. Success needs both a good
// exit code and a known message in the output.
bool SQLAppService::restoreLog(const std::string& databaseName, const std::string& server,
                               const std::string& userName, const std::string& password, const std::string& file,
                               const SqlLogTime& stop, const std::string& timeZone, bool daylightSaving)
{
    const std::string stopAt =
        stop.isZero() ? std::string() : ", STOPAT = '" + formatStopAtTime(stop, timeZone, daylightSaving) + "'";
    // The session language is set to English because the outcome is read from the message text,
    // which would otherwise follow the login's language.
    const std::string statement = "SET LANGUAGE us_english; RESTORE LOG " + quoteSqlIdentifier(databaseName) +
                                  " FROM DISK=" + quoteSqlLiteral(file) + " WITH NORECOVERY" + stopAt;
    const int seconds = logBackupSeconds();
    std::string output;
    const int code = runSQLCommand(SqlCommand::query(server, statement, {}, server), userName, password, output,
                                   seconds, 0);
    // A stop time the database has already passed counts as success: there is nothing left to
    // apply from this file.
    if (code == kSqlSucceeded &&
        (contains(output, "RESTORE LOG successfully processed") ||
         contains(output, "The specified STOPAT time is too early. All or part of the database is already rolled "
                          "forward beyond that point")))
        return true;
    // An empty log file counts as applied, so it does not break off the replay. The comma in the
    // search text keeps longer message numbers from matching.
    if (code == kSqlSucceeded && output.find("Msg 3254,") != std::string::npos) {
        LOG_INFO(" SQLAppService::restoreLog - The log file %s for database %s is empty. Ignoring Result: %s\n", file,
                 databaseName, output);
        return true;
    }
    // A timeout gets its own message, as the user can cure it with a larger setting; other
    // failures are logged with the server's output.
    if (code == kSqlTimedOut)
        setErrorMsg("Try increasing the timout(in seconds) by specifying a bigger value for SqlLogBackupTimeout in "
                    "connector.conf file from the current value of " +
                    std::to_string(seconds) + " seconds.");
    else
        LOG_WARN("Failed to restore log for database %s. Result: %s\n", databaseName, output);
    return false;
}

// Ends the restoring state, after which SQL Server accepts no more log restores; it therefore has
// to come after the last restoreLog.
bool SQLAppService::recoverDatabase(const std::string& databaseName, const std::string& server,
                                    const std::string& userName, const std::string& password)
{
    const std::string statement =
        "SET LANGUAGE us_english; RESTORE DATABASE " + quoteSqlIdentifier(databaseName) + " WITH RECOVERY";
    std::string output;
    const int code = runSQLCommand(SqlCommand::query(server, statement, {}, server), userName, password, output,
                                   logBackupSeconds(), 0);
    // As in restoreLog, the exit code alone is not enough: the English completion message must be
    // there too.
    if (code == kSqlSucceeded && contains(output, "RESTORE DATABASE successfully processed"))
        return true;
    LOG_WARN("Failed to recover database %s. Result: %s, Exit code:  %d\n", databaseName, output, code);
    return false;
}
