#include "hostagents/zurozira/session/connection_move.h"

#include "hostagents/platform/last_error.h"
#include "hostagents/platform/socket_handle.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/session/mev_engine_messenger.h"
#include "hostagents/zurozira/session/session_log.h"
#include "hostagents/zurozira/session/tal_ssl_sock_stream.h"

namespace {

std::string lastErrorText() { return SystemError(static_cast<int32_t>(platform::getLastError())).message(); }

// The calling session lets go of its connection without a word on it: no SSL closing exchange, since the socket
// now serves the other session. Its reactor forgets the handle before the number can be reused.
void releaseFromSession(MevEngineMessenger& fromMessenger, TAL_SSL_SockStream& fromStream, ACE_HANDLE handle)
{
    fromMessenger.MessengerImpl::makeOffline(false);
    platform::closeSocketHandle(static_cast<int>(handle));
    fromStream.set_handle(ACE_INVALID_HANDLE);
}

} // namespace

int moveConnection(MevEngineMessenger& fromMessenger, TAL_SSL_SockStream& fromStream, MevEngineMessenger& toMessenger,
                   TAL_SSL_SockStream& toStream)
{
    const ACE_HANDLE fromHandle = fromStream.get_handle();
    if (fromHandle == ACE_INVALID_HANDLE) {
        sessionLog(SessionLogLevel::WARN, "moveConnection - the new connection has no handle any more");
        return -1;
    }
    // No send of any thread may write to the old connection while it is replaced.
    std::unique_lock<std::recursive_mutex> sends = toMessenger.holdSends();

    const ACE_HANDLE toHandle = toStream.get_handle();
    const bool registered = !toMessenger.isOffline() && toHandle != ACE_INVALID_HANDLE;
    if (registered) {
        if (!platform::duplicateSocketHandleOnto(static_cast<int>(fromHandle), static_cast<int>(toHandle))) {
            sessionLog(SessionLogLevel::WARN, "moveConnection - could not move fd %d onto fd %d: %s", fromHandle,
                       toHandle, lastErrorText());
            return -1;
        }
        releaseFromSession(fromMessenger, fromStream, fromHandle);
    } else {
        const int duplicate = platform::duplicateSocketHandle(static_cast<int>(fromHandle));
        if (duplicate < 0) {
            sessionLog(SessionLogLevel::WARN, "moveConnection - could not duplicate fd %d: %s", fromHandle,
                       lastErrorText());
            return -1;
        }
        releaseFromSession(fromMessenger, fromStream, fromHandle);
        toMessenger.set_handle(static_cast<ACE_HANDLE>(duplicate));
    }

    fromStream.swapSslState(toStream);
    // The SSL object left behind belongs to the dead connection and must never reach the moved socket.
    fromStream.rebindSsl();
    if (toStream.rebindSsl() != 0) {
        sessionLog(SessionLogLevel::WARN, "Unable to update SSL FD on reconnect, bailing\n");
        return -1;
    }
    if (registered) {
        toMessenger.markMovedConnectionOnline();
        sessionLog(SessionLogLevel::INFO, "Reconnect using the same fd %d to avoid reregistering with reactor",
                   toHandle);
    } else {
        sessionLog(SessionLogLevel::INFO, "Reconnect using different dup fd %d of %d, Next Online will register it",
                   toStream.get_handle(), fromHandle);
    }
    return 0;
}
