#include "hostagents/zurozira/oracle/oracle_hot_backup_recovery.h"

#include "hostagents/zurozira/core/cancel_notifier.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/oracle/oracle_hot_backup_record.h"
#include "hostagents/zurozira/oracle/oracle_script_runner.h"
#include "rux/common/utils/string_utils.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace {

std::mutex gMutex;
// The databases whose records the thread has still to deal with, the one in hand included.
std::vector<std::string> gPending;
std::atomic<bool> gStopping{false};
std::thread gThread;

void forget(const std::string& sid)
{
    std::lock_guard<std::mutex> lock(gMutex);
    gPending.erase(std::find(gPending.begin(), gPending.end(), sid));
}

void endEachLeftBehind(std::vector<std::string> sids)
{
    // The agent's stop ends the run in progress and keeps any further one from starting.
    OracleRunCancelScope stopping([] { return gStopping.load(); });
    for (const std::string& sid : sids) {
        if (!gStopping.load())
            OracleHotBackupRecord::endLeftBehind(sid);
        forget(sid);
    }
}

} // namespace

namespace OracleHotBackupRecovery {

void start()
{
    std::vector<std::string> sids = OracleHotBackupRecord::leftBehind();
    if (sids.empty())
        return;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        gPending = sids;
    }
    LOG_INFO("OracleHotBackupRecovery: ending the hot-backup mode that jobs of an earlier run left, of %B "
             "database(s), while the agent serves",
             sids.size());
    gThread = std::thread(endEachLeftBehind, std::move(sids));
}

void stop()
{
    if (!gThread.joinable())
        return;
    gStopping.store(true);
    // A run in progress learns of the stop as a job's runs learn of their cancel.
    CancelNotifier::instance()->notifyAll();
    gThread.join();
}

bool isPending(const std::string& sid)
{
    std::lock_guard<std::mutex> lock(gMutex);
    return std::any_of(gPending.begin(), gPending.end(),
                       [&sid](const std::string& pending) { return equalsNoCase(pending, sid); });
}

} // namespace OracleHotBackupRecovery
