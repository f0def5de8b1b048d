#pragma once
// What a messenger tells its observers. Every operation does nothing unless overridden; calls come on the
// messenger's reactor thread with its receive lock held.
#include <csignal>
#include <cstdint>
#include <string>
#include <ucontext.h>

class Messenger;

class MessengerEventObserver {
public:
    virtual ~MessengerEventObserver() = default;

    // An ordinary message; the text is shared with the other observers and must not change.
    virtual void onInput(Messenger& messenger, const std::string& text, uint32_t code, uint32_t type) {}
    virtual void onClose(Messenger& messenger) {}
    virtual void onTimeout(Messenger& messenger, const void* argument) {}
    virtual void onHeartbeat(Messenger& messenger) {}
    virtual void onSignal(Messenger& messenger, int signalNumber, siginfo_t* information, ucontext_t* context) {}
    // A reactor notification or output event.
    virtual void onOutput(Messenger& messenger) {}
    virtual void onProgress(Messenger& messenger, int percentage) {}
    virtual void onDataCopied(Messenger& messenger, int64_t bytes, double duration) {}
    virtual void onAbort(Messenger& messenger, bool flag) {}
    // Asked only for an ordinary message whose text is empty: such a message reaches only observers that want it.
    virtual bool acceptsEmptyMessage() { return false; }
};
