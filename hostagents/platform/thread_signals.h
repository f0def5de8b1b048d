#pragma once
// Holding a signal back on the calling thread. A thread created while a signal is held back holds it back too, so
// a program that holds a signal before it starts its first thread and releases it on one thread after its handler
// is in place receives the signal on that thread only, and a signal sent before the handler was ready is delivered
// then rather than ending the process. Child processes start with no signal held back (process_launcher.h).
namespace platform {

// False with the last error set when the signal number is not valid.
bool holdSignalOnThread(int signalNumber);
bool releaseSignalOnThread(int signalNumber);

} // namespace platform
