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

} // namespace platform
