/*
 * Connects to a peer and hands the open stream to the base messenger, which registers it with the
 * reactor. makeOnline goes in that order and drops the stream again if registration fails. Both
 * ways of going offline meet in disconnect, which differs only in how the stream is ended.
 */
#include "hostagents/zurozira/session/sock_messenger.h"

#include "hostagents/platform/last_error.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/session/session_log.h"

#include <cerrno>

SockMessenger::SockMessenger(ACE_Reactor* reactor, const ACE_INET_Addr& peerAddress)
    : MessengerImpl(reactor, kOffline), peerAddress_(peerAddress)
{
    // Only a starting value: makeOnline sets it from isSecure() before each connect.
    connector_.sslWanted = false;
    setOutgoingLink(true);
}

SockMessenger::~SockMessenger()
{
    // Within a destructor this call reaches this class's makeOffline, not a subclass's, and it
    // must happen here while stream_ still exists.
    if (!isOffline())
        makeOffline(false);
}

std::string SockMessenger::peerText() const
{
    char text[256] = {};
    if (peerAddress_.addr_to_string(text, sizeof text, 1) != 0)
        return "<unknown address>";
    return text;
}

int SockMessenger::makeOnline()
{
    std::string peer = peerText();
    sessionLog(SessionLogLevel::DEBUG, "SockMessenger::makeOnline fd = %d, state = %d mask = %d \n", get_handle(),
               state(), static_cast<int>(eventMask()));
    if (isOnline()) {
        sessionLog(SessionLogLevel::DEBUG, "SockMessenger to %s is already in ONLINE state", peer);
        return 0;
    }
    // A connection left over from a registration that failed is not reused: the peer is connected afresh.
    if (stream_.get_handle() != ACE_INVALID_HANDLE)
        stream_.abort();
    connector_.sslWanted = isSecure();
    ACE_Time_Value timeout(kConnectTimeoutSeconds);
    if (connector_.connect(stream_, peerAddress_, &timeout,
                           localAddressSet_ ? static_cast<const ACE_Addr&>(localAddress_) : ACE_Addr::sap_any) < 0) {
        // Logging can overwrite errno, so it is saved first and put back for the caller to read.
        int err = errno;
        sessionLog(SessionLogLevel::WARN,
                   "SockMessenger has failed to connect to %s, returning EXIT_SOCKET_CONNECT_ERROR: %s\n", peer,
                   SystemError(static_cast<int32_t>(platform::wsaFromErrno(err))));
        errno = err;
        return kExitSocketConnectError;
    }
    sessionLog(SessionLogLevel::INFO, "SockMessenger has established new connection to %s using handle %d", peer,
               stream_.get_handle());
    // Whatever the last connection's peer proved, this one has proved nothing yet: a peer is not trusted just
    // because this side called it (a peer whose installation does not challenge cannot prove itself, and is refused).
    startNewConnection();
    int result = MessengerImpl::makeOnline();
    // Without this a connection that failed to register would stay open, though nothing listens on
    // it.
    if (result != 0)
        stream_.abort();
    return result;
}

int SockMessenger::disconnect(bool triggerCloseEvent, bool abort)
{
    sessionLog(SessionLogLevel::DEBUG, "SockMessenger::makeOffline fd = %d, state = %d mask = %d \n", get_handle(),
               state(), static_cast<int>(eventMask()));
    if (isOffline()) {
        sessionLog(SessionLogLevel::DEBUG, "SockMessenger::makeOffline is already in OFFLINE state....");
        return 0;
    }
    sessionLog(SessionLogLevel::INFO, "SockMessenger is disconnecting connection with %s handle %d", peerText(),
               get_handle());
    // The base goes first because get_handle() reads stream_: once the stream is closed, the
    // handle to unregister would be gone.
    MessengerImpl::makeOffline(triggerCloseEvent);
    if (abort)
        stream_.abort();
    else
        stream_.close();
    return 0;
}

int SockMessenger::makeOffline(bool triggerCloseEvent) { return disconnect(triggerCloseEvent, false); }

int SockMessenger::abortConnection(bool triggerCloseEvent) { return disconnect(triggerCloseEvent, true); }
