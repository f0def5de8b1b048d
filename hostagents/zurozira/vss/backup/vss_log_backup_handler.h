#pragma once
// SQL Server transaction-log backups onto a log staging volume. A log-backup job takes no snapshot: the handler
// builds one staging volume set of its own ("<appid>_TransactionLog", on the volume of the agent's installation
// folder), mounts it, and backs up every database's log onto it with at most SqlLogBackupThreadCount tasks at a
// time. When the disk fills, the next job is told a larger size. A regular job uses a temporary one for the log
// backup or truncation it asks for after the snapshot (backupApplicationLogs).
#include "hostagents/zurozira/vss/backup/vss_backup_handler.h"

#include <cstdint>
#include <memory>
#include <string>

class Application;
class LogStagingDiskSizer;
class SQLAppService;
class SQLLogBackupHandler;

class VssLogBackupHandler : public VssBackupHandler {
public:
    static constexpr int kJobTerminated = 5017;
    static constexpr int kLogStagingNotMounted = 5056;
    static constexpr int kJobCanceled = 5140;
    static constexpr int kLogStagingDiskFull = 5519;

    using VssBackupHandler::VssBackupHandler;
    Kind kind() const override { return Kind::Log; }

    // The previous backup's host, then the log staging volume set.
    int identifyBackupTargets(ExecutionResult& result, ConfigFileTable configFiles) override;
    // No snapshot: nothing to prepare, freeze or clean up, and no configuration files.
    int prepareApplications(ExecutionResult&) override { return 0; }
    int freezeApplications(ExecutionResult&) override { return 0; }
    int unfreezeApplications(ExecutionResult&) override { return 0; }
    int cleanupPostSnapshot(ExecutionResult&) override { return 0; }
    int getBackupConfigFiles(ExecutionResult&, ConfigFileTable&) override { return 0; }
    // The log tasks set each database's log window themselves.
    void setLogSequenceTimes(const std::tm&, const std::tm&) override {}
    // Mounts the log staging volumes, backs the logs up, unmounts; 5056 when a volume cannot be mounted and
    // written, else the log backup's code.
    int syncStagingVolumes(ExecutionResult& result) override;

    // One set, one staging volume over the installation folder holding every application of the job; its size
    // the option "logstagingdisksize", else under log model 2 the computed initial size. 0 or the failure's code.
    int createStagingVolumeSet() override;

    // Chooses, mounts and checks (written to) the mount point of every staging volume of the job; false when the
    // job has none or one fails.
    bool setStagingDiskMountPoint();
    // Runs the log tasks: 0, -1 (no SQL Server service), 5017, 5131, 5140, 5519 or a task's start code.
    int backupTransactionLog();
    // Prepares and unmounts the staging volumes; after a full disk under log model 2 the next size goes to the
    // freeze reply as a restart hint. Always true.
    bool unmountLogStagingVolumes(int logBackupResult);
    // The first staging volume's mount point found through the sets' volume maps; empty when none.
    std::string getLogStagingMountPoint();
    // The post-snapshot log backup or truncation of a regular job; false (the SQL service's text in the job's
    // error message) when one failed.
    bool backupApplicationLogs();

    uint64_t getComputedLogStagingDiskSize() const { return computedLogStagingDiskSize; }

protected:
    // The log task of one database.
    virtual std::shared_ptr<SQLLogBackupHandler> makeLogTask(const std::shared_ptr<SQLAppService>& sqlService,
                                                             const std::shared_ptr<Application>& application,
                                                             const std::string& logRoot, const std::string& appOptions,
                                                             bool newStagingDisk);

private:
    // The options of the request item of the application's name (the first one, or with `last` the last one);
    // false, options untouched, when no item has the name.
    bool applicationOptions(const std::string& name, bool last, std::string& options);
    std::string applicationOptions(const std::string& name);
    // The sizer over the job's databases and what the appliance said of the previous disk.
    std::unique_ptr<LogStagingDiskSizer> makeSizer(const std::string& mountPoint);

    uint64_t computedLogStagingDiskSize = 0;
};
