// Transaction-log backups of SQL Server databases through sqlcmd's BACKUP LOG: to "NUL" to truncate a log, beside
// the database's files, or into the database's folder on a log staging volume; and the clean-up of the files a
// job wrote.
#include "hostagents/platform/clock.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/cluster/cluster.h"
#include "hostagents/zurozira/constants/config_key_ids.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/core/file_utils.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/model/application.h"
#include "hostagents/zurozira/sqlserver/sql_app_service.h"
#include "hostagents/zurozira/sqlserver/sql_log_files.h"
#include "hostagents/zurozira/sqlserver/sql_names.h"
#include "hostagents/zurozira/vss/vss_requestor.h"

#include "rux/common/utils/string_utils.h"

#include <algorithm>
#include <chrono>
#include <climits>

namespace {

// Letter case is ignored; backupLog uses this to recognise SQL Server's messages in sqlcmd's
// output.
bool contains(const std::string& text, const std::string& part) { return findNoCase(text, part) != std::string::npos; }

// HOST\INST gives INST; a text without a backslash comes back whole, so a plain server name serves
// as its own folder name.
std::string afterLastBackslash(const std::string& text)
{
    const size_t slash = text.rfind('\\');
    return slash == std::string::npos ? text : text.substr(slash + 1);
}

std::string withSeparator(const std::string& logRoot)
{
    return !logRoot.empty() && logRoot.back() == '\\' ? logRoot : logRoot + "\\";
}

// 0 stands for no application or no cluster record, so callers need no null check before they
// compare the kind.
int clusterKind(const std::shared_ptr<Application>& application)
{
    const auto record = application ? application->getClusterApplication() : nullptr;
    return record ? record->kind : 0;
}

// Deletes one file the service wrote; false (logged) when it stays.
bool deleteLogBackupFile(const std::string& path)
{
    // A path whose attributes cannot be read counts as already gone. cleanupApplications relies on
    // this, because its second pass meets files the first has deleted.
    const std::wstring wide = platform::fromUtf8(path);
    if (platform::getFileAttributesW(wide) == platform::INVALID_FILE_ATTRIBUTES)
        return true;
    // The missing-is-success flag covers a file that disappears between the attribute check and
    // the removal.
    if (removePath(wide, kRemoveAsFile | kRemoveMissingIsSuccess))
        return true;
    // The error code is the one removePath left behind, so no call that could overwrite it may be
    // put between the two.
    LOG_WARN("Failed to delete %W: %s\n", wide,
             SystemError(static_cast<int32_t>(platform::getLastError())).message());
    return false;
}

} // namespace

// Read from the configuration at each call; it limits both the log backup and the full backup that
// may have to come before it.
int SQLAppService::logBackupSeconds() { return ConnectorConfig::instance()->getInt(kConfigSqlLogBackupTimeout); }

// The server name sqlcmd connects to. An entity that is not an Application, a service without a
// requestor and an empty path all end as "(local)", the machine's default instance.
std::string SQLAppService::logBackupServer(const std::shared_ptr<ManagedEntity>& entity)
{
    const auto application = std::dynamic_pointer_cast<Application>(entity);
    std::string server = application && getRequestor() ? getRequestor()->getApplicationPath(application, false) : "";
    return server.empty() ? "(local)" : server;
}

int SQLAppService::backupApplicationLog(const std::shared_ptr<Application>& application, const std::string& userName,
                                        const std::string& password, bool truncate, const std::string& target)
{
    if (!application || !equalsNoCase(application->getType(), VssWriterNames::kSqlServerWriter))
        return kLogBackupFailed;
    // The file is named here, so that the list of written files holds the file itself, not an empty text.
    const std::string path = target.empty() ? getDefaultLogBackupPath(application) : target;
    const int result = backupLog(application, userName, password, truncate, path, true, false, 0, 0);
    // Only a successful backup is recorded, and cleanupApplications deletes nothing that is not
    // recorded. "NUL" may be recorded too; the clean-up passes over it.
    if (result == kLogBackedUp)
        addLogBackupTarget(path);
    return result;
}

// The checks go from cheap to costly, and nothing is created on disk until the database is known
// to need a log backup. kNothingToBackUp is no failure and sets no error text, while each
// kLogBackupFailed leaves one behind.
int SQLAppService::backupLog(const std::shared_ptr<ManagedEntity>& application, const std::string& userName,
                             const std::string& password, bool truncate, const std::string& target,
                             bool retryAfterFullBackup, bool compress, int bufferCount, int maxTransferSize)
{
    if (!application) {
        setErrorMsg("No database was given for the transaction log backup.");
        return kLogBackupFailed;
    }
    const std::string databaseName = getDatabaseName(application->getName());
    const std::string server = logBackupServer(application);
    // SQL Server allows only full backups of master, so its log is not even tried.
    if (equalsNoCase(databaseName, "master"))
        return kNothingToBackUp;
    const std::string path =
        target.empty() ? getDefaultLogBackupPath(std::dynamic_pointer_cast<Application>(application)) : target;
    if (path.empty()) {
        // SQL Server would be asked to write to a file without a name.
        const std::string text = "No folder is known for the transaction log backup of database " + databaseName;
        LOG_WARN("%s\n", text);
        setErrorMsg(text);
        return kLogBackupFailed;
    }
    // Any answer that does not begin with SIMPLE goes on to the backup; the server's own refusal
    // is then recognised in the output further down.
    if (startsWithNoCase(getRecoveryModel(databaseName, server, userName, password), "SIMPLE"))
        return kNothingToBackUp;
    // NUL is the null device, not a file, so it has no folder to create.
    if (!equalsNoCase(path, "NUL"))
        createParentDirectories(path);

    // The outcome is read from the message text below, which is English only because the session's
    // language is set first. The name and path are quoted for their places in the statement.
    // Negative sizes become 0 before the cast, as -1 would otherwise turn into a huge unsigned
    // number.
    const std::string statement = "SET LANGUAGE us_english; BACKUP LOG " + quoteSqlIdentifier(databaseName) +
                                  " TO DISK=" + quoteSqlLiteral(path) +
                                  logBackupOptionText(truncate, compress, static_cast<uint64_t>(std::max(bufferCount, 0)),
                                                      static_cast<uint64_t>(std::max(maxTransferSize, 0)));
    const int seconds = logBackupSeconds();
    std::string output;
    const int code = runSQLCommand(SqlCommand::query(server, statement, {}, server), userName, password, output,
                                   seconds, 0);
    // Both the exit code and the server's message are required, so a run that ends without the
    // message is not taken for a backup.
    if (code == kSqlSucceeded && contains(output, "BACKUP LOG successfully processed")) {
        if (truncate)
            setLogTruncated(true);
        return kLogBackedUp;
    }
    if (contains(output, "BACKUP LOG cannot be performed because there is no current database backup")) {
        LOG_WARN("No backup exists for database: %s\n", databaseName);
        // The retry passes false for retryAfterFullBackup, so there is at most one full backup and
        // one second attempt. It also passes the path already chosen, so the file written is the
        // one the caller records. If the full backup fails, control falls through and the first
        // attempt's output becomes the error text.
        if (retryAfterFullBackup && createFirstFullBackup(application, userName, password))
            return backupLog(application, userName, password, truncate, path, false, compress, 0, 0);
    } else if (contains(output, "is not allowed while the recovery model is SIMPLE")) {
        LOG_WARN("The database: %s is in simple recovery mode. Log backups are not allowed in simple recovery mode. "
                 "Ignoring the failure\n",
                 databaseName);
        return kNothingToBackUp;
    }
    // On a timeout the error text names the setting to raise and its current value in place of
    // sqlcmd's output.
    if (code == kSqlTimedOut) {
        setErrorMsg("Try increasing the timout(in seconds) by specifying a bigger value for SqlLogBackupTimeout in "
                    "connector.conf file from the current value of " +
                    std::to_string(seconds) + " seconds.");
    } else {
        setErrorMsg(output);
        LOG_WARN("Failed to backup log for database %s. Result: %s\n", databaseName, output);
    }
    return kLogBackupFailed;
}

// Satisfies the server's condition for log backups: writing to NUL discards the data, yet SQL
// Server registers a full backup and the log chain begins. backupLog has checked that the
// application is not null; this method does not check again.
bool SQLAppService::createFirstFullBackup(const std::shared_ptr<ManagedEntity>& application,
                                          const std::string& userName, const std::string& password)
{
    const std::string databaseName = getDatabaseName(application->getName());
    const std::string server = logBackupServer(application);
    const std::string statement =
        "SET LANGUAGE us_english; BACKUP DATABASE " + quoteSqlIdentifier(databaseName) + " TO DISK=N'NUL'";
    std::string output;
    const int code = runSQLCommand(SqlCommand::query(server, statement, {}, server), userName, password, output,
                                   logBackupSeconds(), 0);
    if (code == kSqlSucceeded && output.find("BACKUP DATABASE successfully processed") != std::string::npos) {
        LOG_DEBUG("Successfully created first backup for database: %s. Retrying transaction log backup", databaseName);
        return true;
    }
    LOG_WARN("Failed to backup database %s. Aborting application backup...", databaseName);
    return false;
}

int SQLAppService::backupLogToLogVolume(const std::shared_ptr<Application>& application, const std::string& userName,
                                        const std::string& password, bool truncate, const std::string&,
                                        const std::string& logRoot, bool compress, uint64_t& logBytes,
                                        int64_t bufferCount, int64_t maxTransferSize)
{
    if (!application || logRoot.empty()) {
        setErrorMsg("No log volume was given for the transaction log backup.");
        return kLogBackupFailed;
    }
    // Asked for once and kept, because the name holds the current time: a second call could give a
    // different file from the one just written.
    const std::string target = getLogVolumeBackupPath(application, logRoot);
    // backupLog takes int. Plain narrowing would turn 3000000000 into -1294967296; clamping gives
    // 2147483647, and a negative value becomes 0.
    auto limited = [](int64_t value) { return static_cast<int>(std::clamp<int64_t>(value, 0, INT32_MAX)); };
    // The target is not passed to addLogBackupTarget, so cleanupApplications does not count staged
    // backups among its own files and they remain on the log volume.
    const int result = backupLog(application, userName, password, truncate, target, true, compress,
                                 limited(bufferCount), limited(maxTransferSize));
    if (result == kLogBackedUp) {
        // Written only after a successful backup; otherwise the caller's value stays as it was.
        // The 0 stands if the size query stores nothing.
        logBytes = 0;
        getCompressedFileSize(platform::fromUtf8(target), &logBytes);
        LOG_INFO("backupLogToLogVolume - GetAllocatedSize for file %s returned %Q\n", target, logBytes);
    }
    return result;
}

// A clock reading of 1500 ms gives a name ending in \talvoro_1500.trn. Asking for the path is not
// free of effects, since getLogVolumeFolder may first move an older folder.
std::string SQLAppService::getLogVolumeBackupPath(const std::shared_ptr<Application>& application,
                                                  const std::string& logRoot)
{
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           platform::clock().now().time_since_epoch())
                           .count();
    return getLogVolumeFolder(application, logRoot) + "\\talvoro_" + std::to_string(ms) + ".trn";
}

std::string SQLAppService::getLogVolumeFolder(const std::shared_ptr<Application>& application,
                                              const std::string& logRoot)
{
    const std::string databaseName = getDatabaseName(application->getName());
    // Done before the new path is handed out, so earlier backups are brought over before the next
    // one is written.
    moveOldLogVolumeFolder(application, logRoot);
    // For root L:\Logs, path HOST\PROD and database Sales the folder is L:\Logs\PROD\Sales,
    // provided sanitizing changes neither name. A failover instance takes its instance part from
    // the cluster server name instead of the application's path.
    const std::string instance =
        afterLastBackslash(clusterKind(application) == Cluster::kSqlFailoverInstance ? getClusterServerName(application)
                                                                                     : application->getPath());
    return withSeparator(logRoot) + sanitizeLogName(instance) + "\\" + sanitizeLogName(databaseName);
}

// The two cluster kinds go in opposite directions: an availability group moves from the cluster
// server name to the application's path, a failover instance from the path to the cluster server
// name. Every other kind returns at once.
void SQLAppService::moveOldLogVolumeFolder(const std::shared_ptr<Application>& application,
                                           const std::string& logRoot)
{
    std::string oldName, newName;
    const int kind = clusterKind(application);
    if (kind == Cluster::kSqlAvailabilityGroup) {
        oldName = afterLastBackslash(getClusterServerName(application));
        if (oldName.empty() && getRequestor())
            oldName = getRequestor()->getApplicationPath(application, false);
        // The folder getLogVolumeFolder names, so that the moved backups are found where the next ones go.
        newName = sanitizeLogName(afterLastBackslash(application->getPath()));
    } else if (kind == Cluster::kSqlFailoverInstance) {
        oldName = afterLastBackslash(application->getPath());
        newName = afterLastBackslash(getClusterServerName(application));
    } else {
        return;
    }
    // An empty old name would make `from` the log root itself, and equal names would copy a folder
    // onto itself.
    if (oldName.empty() || newName.empty() || equalsNoCase(oldName, newName))
        return;
    const std::string from = withSeparator(logRoot) + oldName;
    const uint32_t attributes = platform::getFileAttributesW(platform::fromUtf8(from));
    if (attributes == platform::INVALID_FILE_ATTRIBUTES || !(attributes & platform::FILE_ATTRIBUTE_DIRECTORY))
        return;
    const std::string to = withSeparator(logRoot) + newName;
    LOG_INFO("Moving the transaction log backups of %s from %s to %s\n", application->getName(), from, to);
    // A failed move is only logged; the coming backup still goes to the new folder.
    if (!copyDirectory(from, to))
        LOG_WARN("SQLAppService::moveOldLogVolumeFolder - could not move every file from %s to %s\n", from, to);
}

int SQLAppService::cleanupApplications(const ApplicationList& applications)
{
    LOG_DEBUG("Running cleanup for SQL application service\n");
    std::vector<std::string> written;
    {
        // Swapping empties the shared list and releases the lock before the slow file work. A
        // target recorded from here on belongs to the next clean-up.
        std::lock_guard<std::mutex> hold(logBackupTargetsLock_);
        written.swap(logBackupTargets_);
    }
    // Windows paths ignore letter case, so a listed file matches its record even when the two are
    // spelled differently.
    auto recorded = [&written](const std::string& path) {
        return std::find_if(written.begin(), written.end(),
                            [&](const std::string& entry) { return equalsNoCase(entry, path); }) != written.end();
    };
    // Only the files this service wrote: another job's backups beside the same database stay.
    for (const std::shared_ptr<Application>& application : applications) {
        if (!application || !equalsNoCase(application->getType(), VssWriterNames::kSqlServerWriter))
            continue;
        std::vector<std::string> files;
        getLogBackupFiles(application, files, std::string());
        for (const std::string& file : files) {
            if (recorded(file))
                deleteLogBackupFile(file);
        }
    }
    // Catches the recorded files that the listing above did not return, such as a target outside
    // the database's own folder.
    for (const std::string& path : written) {
        if (!path.empty() && !equalsNoCase(path, "NUL"))
            deleteLogBackupFile(path);
    }
    closeUserLoginsFile();
    // Failed deletions have been logged one by one and do not change the result.
    return 0;
}

void SQLAppService::addLogBackupTarget(const std::string& target)
{
    std::lock_guard<std::mutex> hold(logBackupTargetsLock_);
    // Each target is held once, so truncating many logs to "NUL" leaves a single entry.
    if (std::find(logBackupTargets_.begin(), logBackupTargets_.end(), target) == logBackupTargets_.end())
        logBackupTargets_.push_back(target);
}

std::vector<std::string> SQLAppService::getLogBackupTargets() const
{
    std::lock_guard<std::mutex> hold(logBackupTargetsLock_);
    // The copy is made while the lock is held, so the caller can walk it freely while other
    // threads add targets.
    return logBackupTargets_;
}
