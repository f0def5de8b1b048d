#pragma once
// The stale-device thread that start-up starts once, detached, and the work it runs.
#include <functional>

// The work of one pass of the stale-device thread: the clean-up of stale devices, whose result is handed to the
// clean-up of stale storage keys. Installed by the disk subsystem; without it the thread has nothing to do.
struct StaleDeviceWork {
    std::function<int()> staleDeviceCleanup;
    std::function<void(int)> cleanStaleStorageKeys;
};
void setStaleDeviceWork(StaleDeviceWork work);

// Body of the thread: every 5 minutes reads StaleCheckInterval (hours; a text that is no decimal integer means 24,
// with an ERROR line), runs the stale-device clean-up, and the storage-key clean-up when more than that many hours
// have passed since it last ran (always on the first pass).
// Runs until the process ends.
void* staleDeviceThread(void* unused);

// One pass of that loop; lastKeyCleanup (seconds since 1970, 0 for never) is updated when the key clean-up ran.
// Returns whether any work was installed.
bool staleDevicePass(long long& lastKeyCleanup);
