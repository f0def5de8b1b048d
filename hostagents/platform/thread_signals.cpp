/*
 * Blocks or unblocks one signal in the calling thread's mask. Both public calls share one helper
 * that builds a one-signal set, and they differ only in the direction they pass to it.
 */
#include "hostagents/platform/thread_signals.h"

#include "hostagents/platform/last_error.h"

#include <cerrno>
#include <csignal>
#include <pthread.h>

namespace platform {
namespace {

bool changeMask(int how, int signalNumber)
{
    sigset_t set;
    sigemptyset(&set);
    if (sigaddset(&set, signalNumber) != 0) {
        setLastErrorFromErrno(errno);
        return false;
    }
    // pthread_sigmask returns its error code and does not set errno, so the returned value is what
    // gets recorded.
    int err = pthread_sigmask(how, &set, nullptr);
    if (err != 0) {
        setLastErrorFromErrno(err);
        return false;
    }
    return true;
}

} // namespace

bool holdSignalOnThread(int signalNumber) { return changeMask(SIG_BLOCK, signalNumber); }

bool releaseSignalOnThread(int signalNumber) { return changeMask(SIG_UNBLOCK, signalNumber); }

} // namespace platform
