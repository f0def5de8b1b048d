#pragma once
// An observer that writes down every call it gets, in order, as one line of text each.
#include "hostagents/zurozira/session/messenger_event_observer.h"

#include <functional>
#include <string>
#include <vector>

namespace session_testing {

class RecordingObserver : public MessengerEventObserver {
public:
    explicit RecordingObserver(std::string name = "observer", bool acceptsEmpty = false)
        : name_(std::move(name)), acceptsEmpty_(acceptsEmpty)
    {}

    void onInput(Messenger& messenger, const std::string& text, uint32_t code, uint32_t type) override;
    void onClose(Messenger& messenger) override;
    void onTimeout(Messenger& messenger, const void* argument) override;
    void onHeartbeat(Messenger& messenger) override;
    void onSignal(Messenger& messenger, int signalNumber, siginfo_t* information, ucontext_t* context) override;
    void onOutput(Messenger& messenger) override;
    void onProgress(Messenger& messenger, int percentage) override;
    void onDataCopied(Messenger& messenger, int64_t bytes, double duration) override;
    void onAbort(Messenger& messenger, bool flag) override;
    bool acceptsEmptyMessage() override { return acceptsEmpty_; }

    const std::string& name() const { return name_; }
    // "input <code> <type> <text>", "close", "timeout", "heartbeat", "signal <n>", "output", "progress <n>",
    // "datacopied <bytes> <duration>", "abort <0|1>".
    std::vector<std::string> calls;
    // Runs after each recorded call (a test hook, e.g. to remove the observer from within its call).
    std::function<void(Messenger&, const std::string&)> after;

private:
    void record(Messenger& messenger, std::string call);

    std::string name_;
    bool acceptsEmpty_;
};

} // namespace session_testing
