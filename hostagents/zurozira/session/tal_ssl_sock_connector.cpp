/*
 * Opens the connection through ACE and, when sslWanted is set, completes the connecting side of
 * the SSL set-up before the stream goes back to the caller.
 */
#include "hostagents/zurozira/session/tal_ssl_sock_connector.h"

#include "hostagents/zurozira/session/session_log.h"

#include <ace/Addr.h>

#include <cerrno>

int TAL_SSL_SockConnector::connect(TAL_SSL_SockStream& stream, const ACE_Addr& remoteAddress,
                                   const ACE_Time_Value* timeout, const ACE_Addr& localAddress)
{
    int result = ACE_SOCK_Connector::connect(stream, remoteAddress, timeout, localAddress, 0);
    if (result < 0)
        return result;
    if (!sslWanted) {
        stream.setSslMode(false);
        return result;
    }
    stream.resetForNewConnection();
    stream.disable(ACE_NONBLOCK);
    stream.setSslMode(true);
    if (stream.setupSslSession(TAL_SSL_SockStream::kConnectingSide) == 0)
        return 0;
    sessionLog(SessionLogLevel::WARN,
               "SSL Connect: SSL session with the remote could not be set up; connection closed.\n");
    stream.abort();
    // Set after abort(), whose own calls may change errno; the caller sees a failed SSL set-up as
    // a refused connection.
    errno = ECONNREFUSED;
    return -1;
}
