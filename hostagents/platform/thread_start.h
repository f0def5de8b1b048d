#pragma once
// CreateThread: a thread started for a caller that must go on when the system has no thread to give. A std::thread
// that cannot start throws, which a detached start or a destructor would turn into the end of the process; these
// answer false instead, with the last error ERROR_NOT_ENOUGH_MEMORY, as CreateThread fails.
//
// Fault point "CreateThread", on every start or (as the fault's object) on the starts of one name.
#include <functional>
#include <thread>

namespace platform {

// Starts `body` on `thread` (which must not hold a thread); false when it could not start (`thread` left empty).
bool startThread(std::thread& thread, std::function<void()> body, const char* name);

// Starts `body` on a detached thread; false when it could not start (the body is dropped, never run).
bool startDetachedThread(std::function<void()> body, const char* name);

} // namespace platform
