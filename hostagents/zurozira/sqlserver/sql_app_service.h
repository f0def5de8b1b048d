#pragma once
// The SQL Server application service: the application service of SQL Server's writer and of its instances, and
// the machinery every SQL Server operation stands on. The agent links no SQL Server client: each statement runs
// in a sqlcmd child process, logged on as the job's Windows account (or the agent's own), and its answer is read
// back from the process's output. Every call is synchronous on the caller's thread. Made with the VSS requestor
// and the job service that owns it; its error message tells why a call failed.
#include "hostagents/zurozira/sqlserver/sql_command.h"
#include "hostagents/zurozira/sqlserver/sql_instance_map.h"
#include "hostagents/zurozira/sqlserver/sql_log_files.h"
#include "hostagents/zurozira/vss/restore/app_service.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class BaseService;
class ManagedEntity;
class VssRequestor;

class SQLAppService : public AppService {
public:
    // Answers of backupLog.
    static constexpr int kLogBackedUp = 0;
    static constexpr int kLogBackupFailed = 1;

    // Results of runSQLCommand and of the queries that pass it on.
    static constexpr int kSqlSucceeded = 0;
    static constexpr int kSqlFailed = -1;
    static constexpr int kSqlRefused = -2; // log-on failed, or SQL Server refused the login or the action
    static constexpr int kSqlTimedOut = -3;
    // Flags of runSQLCommand.
    static constexpr int kKeepLineBreaks = 1;
    static constexpr int kUnicodeOutputFile = 2;

    // The time-out of the shared queries and scripts, in seconds.
    static constexpr int kQuerySeconds = 3600;

    SQLAppService(VssRequestor* requestor, AppServiceOwner* owner) : AppService(requestor, owner) {}
    ~SQLAppService() override;

    // "SqlServerWriter" or "SqlInstance", exactly.
    bool supportsWriter(const std::string& writerName) override;
    // The files of the applications of SQL Server's writer (its name in any case).
    std::vector<std::string> getFileListForApplications(const ApplicationList& applications, const std::string& volume,
                                                        bool resolve) override;
    // Whether the database's log can be backed up: its recovery model is not SIMPLE (an unknown one counts as
    // not SIMPLE).
    bool isLogBackupSupported(const std::shared_ptr<Application>& application, const std::string& userName,
                              const std::string& password) override;

    // Backs the database's log up to target ("NUL" truncates only; empty: getDefaultLogBackupPath) with BACKUP
    // LOG: kLogBackedUp, kLogBackupFailed (getErrorMsg says why), or kNothingToBackUp for "master" and a database
    // in the SIMPLE recovery model. A database never fully backed up gets one full backup to "NUL" and one retry
    // when retryAfterFullBackup allows it. A buffer count or transfer size (64 KiB units) of 0 passes no such
    // option. A truncating backup sets the log-truncated flag (sql_log_backup.cpp).
    virtual int backupLog(const std::shared_ptr<ManagedEntity>& application, const std::string& userName,
                          const std::string& password, bool truncate, const std::string& target,
                          bool retryAfterFullBackup, bool compress, int bufferCount, int maxTransferSize);
    // Copies the error log of each instance, with its older generations (ERRORLOG.1, .2 ... up to the first one
    // missing), into the agent's own temporary folder as <prefix>_<file name>, the prefix being the instance's
    // network name, else the upper-cased short host name for the default instance, else the instance's name; an
    // earlier copy of the same name is replaced. Appends the copies' paths; an instance or a file that fails is
    // logged and passed over. Always 0.
    virtual int gatherAppLogs(std::vector<std::string>& files);

    // ---- Instances and databases ----

    // The host's instances (sql_instance_map.h), discovered once per process.
    SqlInstanceMap getInstanceDetails();
    // The database's version text (its instance's) and recovery model.
    std::shared_ptr<Details> getApplicationDetails(const std::shared_ptr<Application>& application,
                                                   const std::string& userName, const std::string& password) override;
    // The SQL Server databases' files that lie on the volume whose mount point is `volumeMountPoint` (letter case
    // ignored), each moved below `targetRoot`. With skipMaster a database named exactly "master" is left out.
    std::vector<std::string> getRestoreFileListForApplications(const ApplicationList& applications,
                                                               const std::string& targetRoot,
                                                               const std::string& volumeMountPoint,
                                                               bool skipMaster) override;
    // The SQL Server databases' files at the paths their components recorded.
    std::vector<std::string> getOrginalFileListOfApplications(const ApplicationList& applications, bool skipMaster);
    // The exact match of AppService, else the first database of the item's name (letter case ignored) whose server
    // is the item's path (or any, for an item without path); when only other instances have it, the error text
    // names the old and the discovered instance.
    std::shared_ptr<Application> findApplication(ApplicationList applications, const BackupItem& item) override;

    // ---- Mounts and clones (sql_mount_preparation.cpp) ----

    // Whether the request's databases can be mounted on the target instance of the provisioning options, and the
    // instance and target folders made ready: 0, or the agent's code with the reason in the error text.
    int prepareApplicationsForMount(const ApplicationList& applications, const NameValueCollection& provisioningOptions,
                                    bool mountReplaceRestore, const OpenFiles& configFiles) override;

    // ---- Mapped disks of a clustered instance (sql_cluster_disks.cpp) ----

    // Before the mapped volumes of a mount are brought up for a clustered instance: the disks under the databases'
    // files become cluster disks of the instance's group, its SQL Server resource depending on each, their volumes
    // unmounted first; rescanRequired is then set. A clone, a standalone instance or no database leave them alone.
    int prepareMappedVolumes(const ApplicationList& applications, const VolumeSetList& volumeSets,
                             const OpenFiles& configFiles, const NameValueCollection& provisioningOptions,
                             bool& rescanRequired) override;
    // Appends, for each backed-up file in order, the mounted volume of the longest backed-up volume (volumeMap's
    // key) that begins its path, letter case ignored. 0; -1 with the file in the error text at the first file on
    // no mapped volume.
    int findMountedVolumesOfFiles(const std::vector<std::string>& files,
                                  const std::map<std::string, std::string>& volumeMap,
                                  std::vector<std::string>& volumes);
    // Unmounts the volumes of the disks' LUNs; a disk whose LUN is not found, and a failed unmount, are logged only.
    virtual void unmountLuns(std::set<std::string> disks);
    // Adds each disk to the cluster in the group of the SQL Server resource and makes the resource depend on it,
    // stopping at the first failure (earlier disks stay added): 0, -1, or the failed dependency's code.
    int addDisksToSqlGroup(const std::set<std::string>& disks, const std::string& sqlResourceName);

    // ---- Logins (sql_logins.cpp) ----

    // With "sqluserlogins" true (any case): the logins of every instance of the SQL Server databases (an
    // availability group's database: its group record's instance), each instance once, saved as
    // tmpdata\<job>\SqlUserLogins.xml (getUserLoginsFile), private to the agent and the run-as account. 0 or 5268.
    int prepareApplicationsForBackup(const ApplicationList& applications, const std::string& policyOptions,
                                     const std::string& jobName) override;
    // Closes the saved logins to the run-as account again (part of cleanupApplications).
    void closeUserLoginsFile();
    // Runs the export script for one instance. True on failure.
    bool exportInstanceLogins(const std::string& user, const std::string& password, const std::string& instance,
                              const std::string& loginsFile);
    // restoreSqlSecurities (with the mounts, below) re-creates, on the target instance, the saved logins the mounted databases'
    // users need: 0, 5270 or 5483. This does it for the databases and their target names. True on failure; a
    // login that cannot be created is only logged.
    bool restoreUserLogins(const ApplicationList& applications, const std::vector<std::string>& targetNames,
                           const OpenFiles& configFiles, const std::string& userLogins,
                           const std::string& targetInstance, const std::string& user, const std::string& password,
                           const std::string& jobName);
    // CREATE LOGIN for a Windows login (marker other than "0"), else for a SQL Server login with its saved hash and
    // SID, which must be hexadecimal literals. True on failure, also when SQL Server printed an error.
    bool createLogin(const std::string& user, const std::string& password, const std::string& server,
                     const std::string& name, const std::string& hash, const std::string& sid,
                     const std::string& isntname);
    // A read-write entry for the accounts of the host's instances on each file and on its folders below the
    // volume's mount point, a folder once across calls sharing `treated`. Always true.
    static bool setPermissionOnFiles(const std::vector<std::string>& files, std::set<std::string>& treated);

    // ---- Availability groups (sql_availability_groups.cpp) ----

    // Whether tmpdata\SqlAGDetails.xml names a group whose name is the application's path (any case); the outputs
    // then hold the group's name, its instance and the database as the file spells them.
    bool isAvaiabilityGroupDatabase(const std::shared_ptr<Application>& application, std::string& groupName,
                                    std::string& instanceName, std::string& databaseName);
    // Runs the group script for every availability-group database of the list in turn: 0, or 1 at the first that
    // fails (a name that cannot be handed to it included).
    virtual int addOrRemoveAvailabilityGroupDatabase(const ApplicationList& applications, bool add);
    // Removes the databases from their groups before a restore.
    int prepareApplicationsForRestore(const ApplicationList& applications) override;
    // Adds them back after a restore with "recover" "yes" and no "recoverytime".
    int processApplicationsPostRestore(const ApplicationList& applications, const std::string& powerOnVm,
                                       const std::string& restoreOptions, const OpenFiles& configFiles) override;

    // ---- Diagnostics ----

    // When a backup found requested applications offline (code 5011): logs whether SQL Server's VSS writer, each
    // item's instance service or cluster resource, and each database are there. Only log lines; nothing changes.
    void diagnoseOfflineApplications(int* errorCode, const std::vector<BackupItem>& items) override;
    // Logs, for each clustered instance, the volumes its cluster resource depends on and their mount points.
    virtual void printSQLDependentPartitions();

    // The SQL Server side of mounting a backup image. mountMappedApplications (sql_mount_image.cpp) names and
    // places the databases (sql_mount_plan.h), copies relocated files out of the image, restores or attaches the
    // databases and pairs each with its backed-up one: 0 when there is nothing to mount or all is mounted, 5483 for
    // missing metadata or files, else the failing copy's or restore's code; a relocating mount that fails after
    // its copy began takes the copied files and their folders away again.
    // renameSqlDatabaseFiles (sql_rename_files.cpp) renames the mounted databases' files, the mountReplaceRestore
    // flag keeping their names: 0, 5483, or the renaming's code. The unmount is in sql_unmount.cpp.
    int mountMappedApplications(const ApplicationList& applications, const VolumeSetList& volumeSets,
                                const OpenFiles& configFiles, const NameValueCollection& provisioningOptions,
                                MountedApplicationMap& mountedApplications, bool mountReplaceRestore,
                                bool recover) override;
    int renameSqlDatabaseFiles(const ApplicationList& applications, const VolumeSetList& volumeSets,
                               const OpenFiles& configFiles, const NameValueCollection& provisioningOptions,
                               MountedApplicationMap& mountedApplications, bool mountReplaceRestore, bool recover,
                               const std::string& jobName) override;
    int restoreSqlSecurities(const ApplicationList& applications, const VolumeSetList& volumeSets,
                             const OpenFiles& configFiles, const NameValueCollection& provisioningOptions,
                             MountedApplicationMap& mountedApplications, bool mountReplaceRestore, bool recover,
                             const std::string& jobName) override;
    int unmountMappedApplications(const ApplicationList& applications, const NameValueCollection& provisioningOptions,
                                  const VolumeSetList& volumeSets) override;

    // ---- Copying, restoring and attaching mounted databases, and taking them away (sql_staging_copy.cpp,
    // sql_attach.cpp, sql_unmount.cpp) ----

    // Copies the databases' files out of the mounted image into their new folders with the copy engine: one copy
    // per file at most MaxVelmorProcessCount at a time (file level: restore locations of files, or
    // usesourcelocation), else one per mapped volume with a target plus one for its FILESTREAM containers, all at
    // once. mountMap: backed-up mount point -> mounted mount point; fileMap: mounted file -> its mounted mount point.
    // 0, the first failing copy's code, or 5140 when the job was cancelled; every copy has ended on return.
    int copyFilesFromStagingVolumes(const ApplicationList& applications, const VolumeSetList& volumeSets,
                                    const std::map<std::string, std::string>& mountMap,
                                    const std::map<std::string, std::string>& fileMap, bool renameFiles);
    // Has SQL Server's writer restore the databases' components (the document from modifyBackupMetadata) under
    // their new names (nameMap: database name -> new name) and paths, or, on a remount or after the writer
    // failed, attaches their files when recover is asked. 0, 5482 (validation), 5481 (pre-restore or attach) or
    // 5241 (completion); the requestor's text is added to the error text.
    int restoreMountedDatabases(const std::string& document, const ApplicationList& applications,
                                const std::map<std::string, std::string>& nameMap,
                                const std::map<std::string, std::string>& pathMapping, bool recover,
                                const std::string& targetInstance, const std::string& userName,
                                const std::string& password, bool fileLevel);
    // Attaches every database from its files in one script (CREATE DATABASE ... FOR ATTACH), each under its new
    // name, and checks each is there afterwards: 0, -1, or runSQLScript's failing code.
    int attachMountedDatabase(const ApplicationList& applications, const std::map<std::string, std::string>& nameMap,
                              const std::map<std::string, std::string>& pathMapping, const std::string& targetInstance,
                              const std::string& userName, const std::string& password);
    // Removes the folders a relocating mount copied into: the volume targets of the restore locations, else the
    // folders of the stored target files; only folders without files go. The last removal's result.
    int removeTargetDirectories();

    // ---- Log backups onto the log staging volume ----

    // Answer of backupLogToLogVolume besides kLogBackedUp and kLogBackupFailed: nothing to back up (a database in
    // the SIMPLE recovery model).
    static constexpr int kNothingToBackUp = 2;
    // Backs the database's log up into <logRoot>\<instance>\<database>\talvoro_<ms since 1970>.trn (the
    // unused argument is kept for the callers); on kLogBackedUp logBytes receives the file's allocated size.
    virtual int backupLogToLogVolume(const std::shared_ptr<Application>& application, const std::string& userName,
                                     const std::string& password, bool truncate, const std::string& target,
                                     const std::string& logRoot, bool compress, uint64_t& logBytes,
                                     int64_t bufferCount, int64_t maxTransferSize);
    // Deletes the database's log backups in its folders below logRoot (getLogFoldersForQuorlin) stamped before
    // cutOff (seconds since 1970), and nothing else. Under a log model above 1 the newest of them stays, and
    // beginPit receives its time in seconds (0 when none was older), set by the last folder that holds files.
    // Failures are logged; always true.
    virtual bool cleanupLog(const std::shared_ptr<Application>& application, const std::string& logRoot,
                            int64_t cutOff, int32_t logModel, uint64_t& beginPit);
    // The database's log backup into the target (empty: its default file) for the VSS log backup step: 1 for an
    // application of another writer; the file is recorded for cleanupApplications on kLogBackedUp.
    virtual int backupApplicationLog(const std::shared_ptr<Application>& application, const std::string& userName,
                                     const std::string& password, bool truncate, const std::string& target);
    // One BACKUP DATABASE to "NUL", which lets the log be backed up.
    bool createFirstFullBackup(const std::shared_ptr<ManagedEntity>& application, const std::string& userName,
                               const std::string& password);
    // <logRoot>\<instance>\<database> (each name with \ / : * ? " < > | as "_"), the instance being the cluster's
    // network name for a failover-cluster instance; an earlier folder of the database is moved there first.
    std::string getLogVolumeFolder(const std::shared_ptr<Application>& application, const std::string& logRoot);
    std::string getLogVolumeBackupPath(const std::shared_ptr<Application>& application, const std::string& logRoot);
    void moveOldLogVolumeFolder(const std::shared_ptr<Application>& application, const std::string& logRoot);
    // Deletes the log backup files this service wrote (never "NUL", never another job's) and closes the saved
    // logins again; always 0.
    int cleanupApplications(const ApplicationList& applications) override;

    // ---- Log replay (sql_log_restore.cpp) ----

    // The database's folder and its older folder (<logRoot>\<database>) on one log volume; a database mounted
    // under another name (a key of sources) is found under its source's names.
    std::vector<std::string> getLogFoldersForQuorlin(const std::shared_ptr<Application>& application,
                                                     const std::string& logRoot, const MountedApplicationMap& sources);
    // Applies the log backups from start up to the first one at or after stop (a zero stop: only the first at or
    // after start) with RESTORE LOG ... WITH NORECOVERY[, STOPAT], in time order, then with recover brings the
    // database online. Files that fail before the first success are passed over as older than the database; a
    // failure after a success ends it with false.
    virtual bool restoreLogs(const std::shared_ptr<Application>& application, const std::string& userName,
                             const std::string& password, const std::vector<std::string>& logVolumes,
                             const SqlLogTime& start, const SqlLogTime& stop, const std::string& timeZone,
                             bool daylightSaving, bool recover, const MountedApplicationMap& sources);
    bool restoreLog(const std::string& databaseName, const std::string& server, const std::string& userName,
                    const std::string& password, const std::string& file, const SqlLogTime& stop,
                    const std::string& timeZone, bool daylightSaving);
    bool recoverDatabase(const std::string& databaseName, const std::string& server, const std::string& userName,
                         const std::string& password);

    // ---- Rolling restored and mounted databases forward ----

    // A mounted database and the backed-up databases it stands for.
    using RolledForwardMap = std::map<std::shared_ptr<Application>, ApplicationList>;
    // The replay above for the log restore step: the consistency point and recovery time in whole seconds, each
    // mounted database known by the first backed-up database it stands for.
    virtual bool restoreLogs(const std::shared_ptr<Application>& application, const std::string& userName,
                             const std::string& password, const std::vector<std::string>& logVolumes,
                             int64_t consistencyPointTime, int64_t recoveryTime, const std::string& timeZone,
                             bool isdst, bool recover, const RolledForwardMap& databaseMap);
    // The databases a mount with these options makes, predicted without touching anything (the names of
    // mountMappedApplications, the instance without cluster lookup); each recorded in mountedApplications, keyed
    // by the backed-up database.
    virtual ApplicationList getMountedApplications(const ApplicationList& applications,
                                                   const NameValueCollection& provisioningOptions,
                                                   MountedApplicationMap& mountedApplications,
                                                   bool mountReplaceRestore);

    // Set once any log backup of this service truncated a log; shared by every task of a job.
    void setLogTruncated(bool truncated) { logTruncated_ = truncated; }
    bool isLogTruncated() const { return logTruncated_; }

    // ---- Running sqlcmd ----

    // Runs the command, logged on as the user when one is given (no credential ever stands on its command line),
    // and judges it: 0 when it exited with 0 (a T-SQL error printed with exit code 0 included); kSqlRefused when
    // the log-on failed (the output left as it was), when the output begins with "Msg 18456" or holds "Access is
    // denied", or begins with "Msg 15247" or holds "not have permission"; kSqlTimedOut when the time-out (seconds,
    // 0 or less: none) passed; kSqlFailed otherwise. Each failure adds its sentence to the error text. The output
    // is trimmed; without kKeepLineBreaks every line break becomes two blanks. With kUnicodeOutputFile the output
    // also comes through a "-u -o" file, UTF-16LE, which is deleted after the run.
    int runSQLCommand(const SqlCommand& command, const std::string& userName, const std::string& password,
                      std::string& output, int timeoutSeconds, int flags);
    // Runs a script file against the server ("-i script -h -1"), an hour at most.
    int runSQLScript(const std::string& scriptPath, const std::string& serverName, const std::string& userName,
                     const std::string& password, std::string& output);

    // ---- Shared queries (instance: SERVER or SERVER\INSTANCE) ----

    // Whether the instance lists the database, in `found` (left as it was on failure); runSQLCommand's result.
    int discoverDatabase(const std::string& databaseName, const std::string& instance, const std::string& userName,
                         const std::string& password, bool& found);
    // Takes the database offline and drops it (files kept, being offline) or detaches it, by a script. True when
    // the script printed nothing but the language and context notices, or when the database is gone afterwards.
    bool deleteDatabase(const std::string& databaseName, const std::string& instance, const std::string& userName,
                        const std::string& password, bool reportError, bool drop);
    // The recovery model ("FULL", "SIMPLE" ...), empty when the query gives none. On a thread with a recovery-model
    // cache (enableRecoveryModelCache) one query answers every database of the instance.
    std::string getRecoveryModel(const std::string& databaseName, const std::string& instance,
                                 const std::string& userName, const std::string& password);
    bool isNotSimpleRecovery(const std::string& databaseName, const std::string& instance, const std::string& userName,
                             const std::string& password);
    // Appends the database's physical files in the order SQL Server lists them; runSQLCommand's result.
    int getPhysicalFiles(const std::string& databaseName, const std::string& instance, const std::string& userName,
                         const std::string& password, std::vector<std::string>& files);
    // Every file of the instance: database -> its physical files, and physical file -> its logical name. A line
    // that is not three fields is logged and skipped. runSQLCommand's result.
    int getSQLFiles(const std::string& instance, const std::string& userName, const std::string& password,
                    std::map<std::string, std::vector<std::string>>& filesByDatabase,
                    std::map<std::string, std::string>& logicalNames);
    // Whether the account is in the instance's sysadmin role; every failure is false.
    bool isSysadmin(const std::string& instance, const std::string& userName, const std::string& password);

    // The instance path (SERVER\INSTANCE) of an application: its writer component's, else the cluster record's
    // whose network name is its logical path, else the instance path of its full path.
    std::string getInstanceNameFromPath(const std::shared_ptr<Application>& application);

    // Removes the tree's directories, deepest first; a file anywhere keeps its directories and makes it false.
    static bool removeDirectoryTree(const std::wstring& directory);

    // The backup components document with the SQL Server components of the applications moved to the server
    // (sql_restore_metadata.cpp).
    virtual std::string modifyBackupMetadata(const std::string& document, const ApplicationList& applications,
                                             const std::string& serverName);

    // The targets this service's log backups have gone to, each once, in the order first recorded; emptied by
    // cleanupApplications.
    void addLogBackupTarget(const std::string& target);
    std::vector<std::string> getLogBackupTargets() const;

    // The database restore step holds it for its whole run.
    std::mutex& getRestoreLock() { return restoreLock_; }
    bool isLogBackupDone() const { return logTruncated_; }
    void setLogBackupDone(bool done) { logTruncated_ = done; }
    const std::string& getUserLoginsFile() const { return userLoginsFile_; }
    void setUserLoginsFile(const std::string& path) { userLoginsFile_ = path; }

private:
    struct MountPreparation;
    int findMountInstance(MountPreparation& work, const ApplicationList& sqlApplications);
    int checkExistingDatabases(MountPreparation& work, const ApplicationList& sqlApplications);
    int prepareRelocatedFiles(MountPreparation& work, const ApplicationList& sqlApplications,
                              const OpenFiles& configFiles, bool recover);
    int workingTarget(MountPreparation& work, const std::string& databaseName, const std::string& targetName,
                      const std::string& file, std::string& working);
    int checkTarget(MountPreparation& work, const std::string& databaseName,
                    const std::map<std::string, std::string>& fileMap, const std::string& source,
                    const std::string& target);

    int logBackupSeconds();
    std::string logBackupServer(const std::shared_ptr<ManagedEntity>& application);

    std::mutex restoreLock_;
    std::atomic<bool> logTruncated_{false};
    mutable std::mutex logBackupTargetsLock_;
    std::vector<std::string> logBackupTargets_;
    std::string userLoginsFile_;
};

// The detach (or drop) script of a database, private to the agent: SET LANGUAGE us_english; USE master; the
// database taken offline WITH ROLLBACK IMMEDIATE; then dropped or detached, each batch ended by GO. Its Windows
// path, empty when it could not be written or the name cannot stand in a script line. `readerAccount`, when not
// empty, is the account sqlcmd runs as, which is given read access.
std::string createDetachScript(const std::string& databaseName, bool drop, const std::string& readerAccount = "");

// What a script's output says beyond the notices of its first lines (language, then database context), trimmed.
std::string scriptMessages(const std::string& output);
// Writes the script into a file private to the agent, with read access for `readerAccount` (sqlcmd's account,
// none for the agent's own); its Windows path, or empty when it could not be written. The caller deletes it.
std::string writeSqlScript(const std::string& script, const std::string& readerAccount);

// The path moved onto its mounted volume: the longest backed-up mount point of the map (letter case ignored; the
// first in map order among equally long ones) that begins it, replaced by its mounted mount point. Unchanged when
// none does.
std::vector<std::string> toMountedPath(const std::map<std::string, std::string>& mountMap, const std::string& path);
// The entry of the map whose non-empty key is the longest that begins the path (letter case ignored; the first in
// map order among equally long ones); the map's end when none does.
std::map<std::string, std::string>::const_iterator longestMatchingSource(const std::map<std::string, std::string>& map,
                                                                         const std::string& path);
// Deletes the files (a name holding "*" or "?" stands for the matching files of its folder; a path ending in "\*"
// for the files of a FILESTREAM container, whose folder then goes when left empty). Failures are logged; always 0.
int deleteFiles(const std::vector<std::string>& paths);

// Moves (never copies) the directory's files and sub-directories into the target, and removes the source when it
// is left empty. A target of three characters or fewer (a drive root) is not created. False when the source cannot
// be listed, the target cannot be made, or an entry stays behind.
bool copyDirectory(const std::string& sourceDirectory, const std::string& targetDirectory);

// The agent's SQL Server service.
std::unique_ptr<SQLAppService> createSQLAppService(VssRequestor* requestor, BaseService* owner);
