/*
 * Holds one process-wide set of thread bodies and runs each on a detached thread of its own. The
 * bodies have to be installed before the matching starter is called: a starter's first call uses
 * up its once flag even when it finds no body, so one installed later is not picked up.
 */
#include "hostagents/zurozira/jobs/restore/restore_background_threads.h"

#include "hostagents/zurozira/core/talvoro_logger.h"

#include <mutex>
#include <thread>

namespace {

std::mutex workMutex;
RestoreBackgroundWork installedWork;

bool startOnce(std::once_flag& once, std::function<void()> RestoreBackgroundWork::*member, const char* what)
{
    bool started = false;
    std::call_once(once, [&] {
        std::function<void()> body;
        {
            // The body is copied under the lock and started outside it, so a long-running thread
            // does not hold workMutex.
            std::lock_guard<std::mutex> lock(workMutex);
            body = installedWork.*member;
        }
        if (!body) {
            LOG_DEBUG("%s - not carried by this agent, no thread started\n", what);
            return;
        }
        std::thread(std::move(body)).detach();
        started = true;
    });
    return started;
}

} // namespace

void setRestoreBackgroundWork(RestoreBackgroundWork work)
{
    std::lock_guard<std::mutex> lock(workMutex);
    installedWork = std::move(work);
}

bool startVdsRefreshThread()
{
    static std::once_flag once;
    return startOnce(once, &RestoreBackgroundWork::vdsRefresh, "startVdsRefreshThread");
}

bool startRebootRemountThread()
{
    static std::once_flag once;
    return startOnce(once, &RestoreBackgroundWork::rebootRemount, "startRebootRemountThread");
}

bool startRemountCleanupThread()
{
    static std::once_flag once;
    return startOnce(once, &RestoreBackgroundWork::remountCleanup, "startRemountCleanupThread");
}
