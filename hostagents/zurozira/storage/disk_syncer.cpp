#include "hostagents/zurozira/storage/disk_syncer.h"

#include "hostagents/platform/clock.h"
#include "hostagents/zurozira/common/child_process_runner.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/session/session_context.h"
#include "hostagents/zurozira/syncers/velmor_header_modifier.h"
#include "hostagents/zurozira/syncers/velmor_std_out_logger.h"

#include <exception>
#include <vector>

namespace {

constexpr int kCopyPollIntervalMs = 3000;

} // namespace

DiskSyncer::DiskSyncer(const std::string& sourceDevice, const std::string& targetDevice, SessionContext* session)
    : sourceDevice_(sourceDevice), targetDevice_(targetDevice), session_(session),
      result_(ExecutionResult::kStatusUnset, 0)
{}

DiskSyncer::~DiskSyncer()
{
    // The thread reads this object to its last line: it must have returned before the object goes.
    wait();
}

int DiskSyncer::start()
{
    int code = activate(THR_NEW_LWP | THR_JOINABLE, 1);
    // A copy that never ran must not look as if it still runs: its waiter would wait for ever.
    if (code != 0)
        setResult(ExecutionResult(ExecutionResult::kStatusFailed, kErrorStartFailed));
    return code;
}

int DiskSyncer::svc()
{
    try {
        syncDisks();
    } catch (const std::exception& error) {
        // The waiter polls until the copy leaves the running status: a thread that dies must still say so.
        LOG_WARN("DiskSyncer::syncDisks - copy of %s onto %s failed: %s", sourceDevice_, targetDevice_,
                 std::string(error.what()));
        setResult(ExecutionResult(ExecutionResult::kStatusFailed, kErrorMigrationFailed));
    }
    return 0;
}

int DiskSyncer::waitForCompletion()
{
    ExecutionResult polled = getResult();
    LOG_INFO("DiskSyncer: Migration thread %d status %d", polled.getStatus() == ExecutionResult::kStatusUnset ? 1 : 0,
             polled.getStatus());
    while (getResult().getStatus() == ExecutionResult::kStatusUnset) {
        // The thread always leaves an outcome before it ends: no thread and none means it never ran.
        if (thr_count() == 0 && getResult().getStatus() == ExecutionResult::kStatusUnset) {
            setResult(ExecutionResult(ExecutionResult::kStatusFailed, kErrorSpawnFailed));
            break;
        }
        platform::sleepMs(kCopyPollIntervalMs);
    }
    wait();
    return 0;
}

ExecutionResult DiskSyncer::getResult() const
{
    std::lock_guard<std::mutex> lock(resultLock_);
    return result_;
}

void DiskSyncer::setResult(const ExecutionResult& result)
{
    std::lock_guard<std::mutex> lock(resultLock_);
    result_ = result;
}

void DiskSyncer::syncDisks()
{
    SessionContext::SessionRegistration registration(session_);
    const std::vector<std::string> arguments{InstallationPaths::instance()->executablePath,
                                             "velmor",
                                             "--source",
                                             sourceDevice_,
                                             "--target",
                                             targetDevice_,
                                             "--block-device-copy",
                                             "--report-progress"};
    VelmorStdOutLogger output;
    int32_t status = ChildProcessRunner::kNotStarted;
    int32_t exitCode = 0;
    int childPid = 0;
    {
        ChildProcessRunner runner(arguments, nullptr, &output);
        VelmorHeaderModifier header(&runner);
        status = runner.run(0);
        exitCode = runner.exitCode;
        childPid = runner.getChildPid();
    }
    if (status == ChildProcessRunner::kExited)
        LOG_INFO("DiskSyncer::syncDisks - Migration process (pid %d) ended with exit code: %d", childPid, exitCode);
    setResult(outcomeOf(status, exitCode));
}

ExecutionResult DiskSyncer::outcomeOf(int32_t runnerStatus, int32_t exitCode)
{
    switch (runnerStatus) {
    case ChildProcessRunner::kNotStarted: return ExecutionResult(ExecutionResult::kStatusFailed, kErrorSpawnFailed);
    case ChildProcessRunner::kFailedToFork:
    case ChildProcessRunner::kFailedToExec: return ExecutionResult(ExecutionResult::kStatusFailed, kErrorStartFailed);
    case ChildProcessRunner::kExited:
        return exitCode == 0 ? ExecutionResult(ExecutionResult::kStatusSuccess, 0)
                             : ExecutionResult(ExecutionResult::kStatusFailed, kErrorMigrationFailed);
    default:
        // A time-out, a cancellation or a failed log-on cannot arise without a limit or an account, but any such
        // end is a copy that did not complete: never left as running, never taken for a success.
        LOG_WARN("DiskSyncer::syncDisks - Migration process ended without completing the copy: %s",
                 std::string(ChildProcessRunner::statusText(runnerStatus)));
        return ExecutionResult(ExecutionResult::kStatusFailed, kErrorMigrationFailed);
    }
}
