#pragma once
// Copies one whole disk onto another on a thread of its own: the agent program is started again as the copy engine
// in block-device mode, from the source device onto the target device, and its exit code is the outcome. The
// thread that started it polls the result, which is handed over under a lock; a syncer goes only after its thread
// has returned (waitForCompletion joins it, and so does the destructor of one that was never waited for).
#include "hostagents/zurozira/session/execution_result.h"

#include <ace/Synch_Traits.h>
#include <ace/Task.h>

#include <mutex>
#include <string>

class SessionContext;

class DiskSyncer : public ACE_Task<ACE_MT_SYNCH> {
public:
    // The copy engine could not be started at all, or its process could not be made or run.
    static constexpr int32_t kErrorSpawnFailed = 5018;
    static constexpr int32_t kErrorStartFailed = 5019;
    // The engine ended with a non-zero code, or the run ended some other way (time-out, cancellation, log-on).
    static constexpr int32_t kErrorMigrationFailed = 5906;

    DiskSyncer(const std::string& sourceDevice, const std::string& targetDevice, SessionContext* session);
    ~DiskSyncer() override;
    DiskSyncer(const DiskSyncer&) = delete;
    DiskSyncer& operator=(const DiskSyncer&) = delete;

    // Starts the one thread that runs the copy; the task framework's code (0 when the thread runs). A thread that
    // cannot be started leaves the result failed with kErrorStartFailed.
    virtual int start();
    // Polls every 3 s until the result has left the running status, then joins the thread: 0. A syncer that was
    // never started fails with kErrorSpawnFailed instead of being waited for.
    virtual int waitForCompletion();
    virtual std::string getSourceDevice() const { return sourceDevice_; }
    virtual std::string getTargetDevice() const { return targetDevice_; }
    // A copy taken under the result's lock: status 0 while the copy runs, -1 done, 1 failed with its code.
    virtual ExecutionResult getResult() const;

    int svc() override;

    // The result of a copy-engine run that ended with the runner's status (and the child's exit code): success
    // only for an exit with 0; 5018 for a run that never started, 5019 for one whose process could not be made or
    // run, 5906 for any other end.
    static ExecutionResult outcomeOf(int32_t runnerStatus, int32_t exitCode);

protected:
    // The copy itself, on the syncer's thread; leaves its outcome in the result.
    virtual void syncDisks();
    void setResult(const ExecutionResult& result);

private:
    std::string sourceDevice_;
    std::string targetDevice_;
    SessionContext* session_;
    mutable std::mutex resultLock_;
    ExecutionResult result_;
};
