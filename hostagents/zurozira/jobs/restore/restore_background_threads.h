#pragma once
// The restore subsystem's background threads that the agent's start-up starts: the periodic refresh of the VDS
// service object while jobs run, the remount of images after a reboot from saved restore requests, and the daily
// clean-up of saved remount requests. Each starts at most once per process, detached.
#include <functional>

// The bodies of the three threads, installed by the restore subsystem before start-up reaches them. A starter
// without a body logs that the work is not carried by this agent and starts nothing.
struct RestoreBackgroundWork {
    std::function<void()> vdsRefresh;
    std::function<void()> rebootRemount;
    std::function<void()> remountCleanup;
};
void setRestoreBackgroundWork(RestoreBackgroundWork work);

// Each returns whether its thread was started by this call.
bool startVdsRefreshThread();
bool startRebootRemountThread();
bool startRemountCleanupThread();
