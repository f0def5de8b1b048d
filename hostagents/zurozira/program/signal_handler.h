#pragma once
// Turns SIGTERM into the agent's stop request, once.
#include <ace/Event_Handler.h>

class ZurOzira;

class SignalHandler : public ACE_Event_Handler {
public:
    explicit SignalHandler(ZurOzira* agent) : agent_(agent) {}

    int handle_signal(int signum, siginfo_t* info = nullptr, ucontext_t* context = nullptr) override;

    bool handled() const { return handled_; }

private:
    bool handled_ = false;
    ZurOzira* agent_;
};
