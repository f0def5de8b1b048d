#pragma once
// One SQL Server database's transaction-log backup onto the log staging volume, on a thread of its own. Before the
// backup it removes the database's expired log backups from the volume (by retention in log model 2, up to the
// appliance's consistency date in log model 1); after it, the database's log sequence names the window the volume
// now holds. The log backup handler starts the tasks, polls getResult and joins them with wait.
#include "hostagents/zurozira/session/execution_result.h"

#include <ace/Task.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

class Application;
class BackupService;
class SessionContext;
class SQLAppService;

class SQLLogBackupHandler : public ACE_Task<ACE_MT_SYNCH> {
public:
    // The code of a task that failed before SQL Server was asked (an option that is not a whole number).
    static constexpr int32_t kLogBackupError = 5131;

    // service and session are not owned and outlive the task; the SQL service is shared by all tasks of the job.
    SQLLogBackupHandler(BackupService* service, std::shared_ptr<SQLAppService> sqlService,
                        std::shared_ptr<Application> application, const std::string& logRoot,
                        const std::string& appOptions, const std::string& policyOptions, SessionContext* session,
                        bool newStagingDisk);
    ~SQLLogBackupHandler() override;

    // Starts the one joinable thread; ACE's activation result. The inherited wait joins it.
    int open(void* = nullptr) override;
    // 0 on success, -1 on failure; the poller reads getResult instead.
    int svc() override;

    // Status unset while running; failed with the code; success (-1) when finished.
    virtual ExecutionResult getResult() const;
    // Honoured between the clean-up and the backup.
    virtual void requestStop() { stopRequested_ = true; }
    virtual bool isStopRequested() const { return stopRequested_; }
    virtual std::shared_ptr<Application> getApplication() const { return application_; }
    virtual std::string getErrorMessage() const;
    virtual void setLogTruncated(bool value) { logTruncated_ = value; }
    virtual bool isLogTruncated() const { return logTruncated_; }
    virtual uint64_t getLogBytes() const { return logBytes_; }
    virtual void setLogBackedUp(bool value) { logBackedUp_ = value; }
    virtual bool isLogBackedUp() const { return logBackedUp_; }

private:
    std::string getOption(const std::string& name) const;
    std::string getPolicyOption(const std::string& name) const;
    // A non-negative decimal option, 0 when absent; false (with the task's error text set) when it is not one.
    bool wholeNumberOption(const std::string& name, const std::string& text, int64_t& value);
    int cleanupLogStaging();
    int backupDatabaseLog();

    BackupService* service_;
    std::shared_ptr<SQLAppService> sqlService_;
    std::shared_ptr<Application> application_;
    const std::string logRoot_;
    const std::string appOptions_;
    const std::string policyOptions_;
    std::atomic<bool> stopRequested_{false};
    mutable std::mutex resultLock_;
    ExecutionResult result_{ExecutionResult::kStatusUnset, 0};
    std::string errorMessage_;
    SessionContext* session_;
    const bool newStagingDisk_;
    uint64_t beginPit_ = 0;
    std::atomic<bool> logTruncated_{false};
    std::atomic<bool> logBackedUp_{false};
    std::atomic<uint64_t> logBytes_{0};
    // Set when the task failed on its own input rather than on SQL Server's answer.
    std::string inputError_;
};
