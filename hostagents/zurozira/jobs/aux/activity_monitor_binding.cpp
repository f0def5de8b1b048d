/*
 * Builds a binding to the service in a fixed order: compose the address string, bind to it, set
 * authentication, set the two time-outs, then ping. Every step but the time-outs is required, and
 * a failure once composing has succeeded closes the client again before false is returned.
 */
#include "hostagents/zurozira/jobs/aux/activity_monitor_binding.h"

#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

namespace {

// The communication time-out value the binding asks for, and the call time-out (30 minutes).
constexpr uint32_t kComTimeout = 1;
constexpr uint32_t kCallTimeoutMs = 1800000;

// The status is unsigned while SystemError takes a signed code; the cast keeps the same 32 bits.
SystemError statusText(uint32_t status) { return SystemError(static_cast<int32_t>(status)); }

} // namespace

bool ActivityMonitorBinding::open()
{
    close();
    if (uint32_t status = platform::ActivityMonitorClient::composeBinding(stringBinding_)) {
        LOG_ERROR("Failed to compose RPC string binding for Activity Monitor: %s\n", statusText(status));
        return false;
    }
    if (uint32_t status = client_.bind(stringBinding_)) {
        LOG_ERROR("Failed to create RPC binding for Activity Monitor: %s\n", statusText(status));
        close();
        return false;
    }
    // An unauthenticated binding would talk to whoever holds the socket: it ends here instead.
    if (uint32_t status = client_.setAuthInfo()) {
        LOG_ERROR("Failed to set AuthInfo for RPC binding: %s\n", statusText(status));
        close();
        return false;
    }
    // A time-out that cannot be set is only logged, and opening goes on to the ping.
    if (uint32_t status = client_.setComTimeout(kComTimeout))
        LOG_ERROR("Failed to set communication timeout for RPC binding: %s\n", statusText(status));
    if (uint32_t status = client_.setCallTimeout(kCallTimeoutMs))
        LOG_ERROR("Failed to set call timeout for RPC binding: %s\n", statusText(status));
    if (client_.ping() != 0) {
        close();
        return false;
    }
    return true;
}

// Runs at the head of open, on its failures and in the destructor, so it is also called with
// nothing bound.
void ActivityMonitorBinding::close()
{
    client_.close();
    stringBinding_.clear();
}
