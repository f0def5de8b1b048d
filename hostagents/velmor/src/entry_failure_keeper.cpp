/*
 * Runs each entry's work behind a catch-all, so that only the first exception is logged and held
 * back for the caller.
 */
#include "hostagents/velmor/src/entry_failure_keeper.h"

#include "hostagents/zurozira/core/talvoro_logger.h"

void EntryFailureKeeper::run(const std::function<void()>& processEntry)
{
    try {
        processEntry();
    } catch (...) {
        if (kept_)
            return;
        TAL_LOG(LogChannel::VELMOR, LogLevel::TRACE,
                "Exception caught from processEntry, continuing until all work has been completed");
        kept_ = std::current_exception();
    }
}

void EntryFailureKeeper::rethrowKept()
{
    if (kept_) {
        // Moved out before the throw: the keeper is empty again, and a second call does nothing.
        std::exception_ptr failure = kept_;
        kept_ = nullptr;
        std::rethrow_exception(failure);
    }
}
