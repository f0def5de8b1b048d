/*
 * Starts std::threads so that a failed start comes back as false with the last error set. The
 * detached start goes through the joinable one, so both share the fault check, made before any
 * thread exists, and the catch around the constructor.
 */
#include "hostagents/platform/thread_start.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/win32_errors.h"

#include <cerrno>
#include <system_error>

namespace platform {

namespace {

bool refusedByFault(const char* name)
{
    std::optional<uint32_t> fault = injectedFault("CreateThread");
    // The fault on one name is looked up only when there is none on every start.
    if (!fault && name != nullptr)
        fault = injectedFaultOn("CreateThread", name);
    if (!fault)
        return false;
    setLastError(*fault);
    return true;
}

} // namespace

bool startThread(std::thread& thread, std::function<void()> body, const char* name)
{
    if (refusedByFault(name))
        return false;
    try {
        thread = std::thread(std::move(body));
    } catch (const std::system_error&) {
        setLastError(ERROR_NOT_ENOUGH_MEMORY);
        errno = EAGAIN;
        return false;
    }
    return true;
}

bool startDetachedThread(std::function<void()> body, const char* name)
{
    std::thread thread;
    if (!startThread(thread, std::move(body), name))
        return false;
    // A std::thread destroyed while joinable terminates the process, so the local has to let go of
    // its thread before it ends.
    thread.detach();
    return true;
}

} // namespace platform
