#pragma once
// The manager of an Oracle database's archive-log backups (log management of type "log"): its target is one log
// staging volume named after the application, its preparation records the database's current log sequences, and
// it sizes the log staging disk from the database's archive-log history when the user gives no size. Freeze,
// copy, unfreeze, clean-up and the configuration files are the base manager's.
#include "hostagents/zurozira/oracle/oracle_backup_mgr.h"

#include <cstdint>
#include <string>

// What the log staging size is computed from: the log backup retention and the buffer in days, the days of
// archive-log history the database holds, its average archive-log bytes a day, the change rate (percent of the
// database a day, 0 for none) and the database's size in bytes.
struct LogStagingFigures {
    uint64_t logBackupRetention = 0;
    uint64_t logSizeBuffer = 0;
    uint64_t historyDays = 0;
    uint64_t dailyAverage = 0;
    uint64_t changeRate = 0;
    uint64_t databaseSize = 0;
};

// The log staging size in bytes: the daily average (raised to the change rate's share of the database) times
// retention plus buffer, a quarter more for the days the history lacks, raised to the next multiple of 10 GiB above
// it. False (WARN) when a step would not fit in 64 bits; `bytes` is then untouched.
bool computeLogStagingSize(const LogStagingFigures& figures, uint64_t& bytes);

class OracleLogBackupMgr : public OracleBackupMgr {
public:
    using OracleBackupMgr::OracleBackupMgr;
    ~OracleLogBackupMgr() override;

    // 1 when the database can have its logs backed up to a log staging disk or the alternate location; 0 for
    // another type or with neither a size nor an alternate location; else 5557, 5558, 5559 or 5586.
    int32_t isAppSupported(const std::string& name, const std::string& type, const std::string& options) override;
    // One volume set and staging volume, both "<instance>_archivelog", of the staging size; the live group's code.
    int32_t identifyBackupTargets(ExecutionResult& result, ConfigFileTable files) override;
    // Records the database's current log sequences (one all-"0" record when the query fails); the query's code.
    int32_t prepareApplications(ExecutionResult& result) override;
    // "stagingdiskfstype", then "logstagingdisksize" or, without one, the computed size. 0, or kErrorProtect
    // (WARN, error text) when the computation overflows.
    int32_t setStagingdiskSize(const std::string& options) override;

    virtual std::shared_ptr<QuorlinProcessor> getLogQuorlinProcessor() const { return getQuorlinProcessor(); }
    // The computed size from the database's history; false when it overflows.
    virtual bool calculateStagingSize(const std::string& options, uint64_t& bytes);
    // The existing log staging size plus the computed size; false when either overflows.
    virtual bool getResizedStagingSize(const std::string& options, uint64_t& bytes);
    // Yes when the archive expected since the previous end point exceeds the available log staging space.
    virtual bool needResize();
};
