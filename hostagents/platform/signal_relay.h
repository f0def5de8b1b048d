#pragma once
// Signals delivered to ordinary code. A handler that logs or wakes a reactor must not run inside the signal itself
// (it could meet a lock that the interrupted thread holds), so the signal only writes its number into a pipe and one
// relay thread calls the handler on a normal thread.
#include <functional>

namespace platform {

using SignalCallback = std::function<void(int signalNumber)>;

// Routes a signal to the callback (replacing an earlier one for the same signal). False with the last error set
// when the signal cannot be caught or the relay cannot start.
bool relaySignal(int signalNumber, SignalCallback callback);

// For a program about to end: returns once the callbacks of every signal caught before the call have returned, and
// forgets every callback, so that a signal caught later runs none (what it would call may be gone by the time it
// ran). The signals stay caught, and relaySignal routes one again. On the relay's own thread (from a callback) it only
// forgets the callbacks.
void endSignalRelay();

// Whether an endSignalRelay waits for the relay thread to reach it: a callback that holds the relay thread (a test's)
// learns that the program now waits for it.
bool signalRelayEndPending();

} // namespace platform
