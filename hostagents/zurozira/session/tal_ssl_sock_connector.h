#pragma once
// Connects SSL socket streams to other agents; the owner says before each connect whether the link is SSL.
#include "hostagents/zurozira/session/tal_ssl_sock_stream.h"

#include <ace/SOCK_Connector.h>

class TAL_SSL_SockConnector : public ACE_SOCK_Connector {
public:
    TAL_SSL_SockConnector() = default;
    virtual ~TAL_SSL_SockConnector() = default;

    // Connects the stream (from the local address given, else any; no address reuse). Without sslWanted the link is
    // plain text and the connect's result is returned. With it the SSL session is set up as the connecting side: 0
    // when it is; when it is not, the connection is closed and -1 returned: a link that was to be secure never
    // carries plain text. A negative value means no connection.
    int connect(TAL_SSL_SockStream& stream, const ACE_Addr& remoteAddress, const ACE_Time_Value* timeout = nullptr,
                const ACE_Addr& localAddress = ACE_Addr::sap_any);

    bool sslWanted = false;
};
