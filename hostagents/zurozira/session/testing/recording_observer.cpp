/*
 * Turns messenger events into lines of text that a test can compare with an expected sequence. The
 * callbacks format their arguments and pass through record, which stores the line and then runs
 * the optional hook.
 */
#include "hostagents/zurozira/session/testing/recording_observer.h"

#include <cstdio>

namespace session_testing {

void RecordingObserver::record(Messenger& messenger, std::string call)
{
    // Stored before the hook runs, so the hook finds its own event in calls. The hook gets the
    // parameter, not the stored element, so it may clear calls.
    calls.push_back(call);
    if (after)
        after(messenger, call);
}

void RecordingObserver::onInput(Messenger& m, const std::string& text, uint32_t code, uint32_t type)
{
    record(m, "input " + std::to_string(code) + " " + std::to_string(type) + " " + text);
}

void RecordingObserver::onClose(Messenger& m) { record(m, "close"); }

void RecordingObserver::onTimeout(Messenger& m, const void*) { record(m, "timeout"); }

void RecordingObserver::onHeartbeat(Messenger& m) { record(m, "heartbeat"); }

void RecordingObserver::onSignal(Messenger& m, int signalNumber, siginfo_t*, ucontext_t*)
{
    record(m, "signal " + std::to_string(signalNumber));
}

void RecordingObserver::onOutput(Messenger& m) { record(m, "output"); }

void RecordingObserver::onProgress(Messenger& m, int percentage)
{
    record(m, "progress " + std::to_string(percentage));
}

void RecordingObserver::onDataCopied(Messenger& m, int64_t bytes, double duration)
{
    char text[64];
    // Fixed at three decimals: 10 bytes in 1.5 gives "datacopied 10 1.500".
    std::snprintf(text, sizeof text, "%.3f", duration);
    record(m, "datacopied " + std::to_string(bytes) + " " + text);
}

void RecordingObserver::onAbort(Messenger& m, bool flag) { record(m, std::string("abort ") + (flag ? "1" : "0")); }

} // namespace session_testing
