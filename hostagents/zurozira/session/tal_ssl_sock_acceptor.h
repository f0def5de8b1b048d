#pragma once
// Accepts appliance connections into SSL socket streams; whether a stream carries SSL follows LinkMode.
#include "hostagents/zurozira/session/tal_ssl_sock_stream.h"

#include <ace/SOCK_Acceptor.h>

class TAL_SSL_SockAcceptor : public ACE_SOCK_Acceptor {
public:
    // LinkMode value that turns SSL off for accepted connections.
    static constexpr const char* kPlainTextMode = "plain-text";

    // Accepts the next connection into the stream, restarting an interrupted accept. The remote address and the
    // time-out are not used. On success the stream is plain text when LinkMode is exactly "plain-text", SSL
    // otherwise, and returns 0; on failure returns the accept's result with the stream untouched.
    int accept(TAL_SSL_SockStream& stream, ACE_Addr* remoteAddress = nullptr, ACE_Time_Value* timeout = nullptr,
               bool restart = true, bool resetNewHandle = false) const;
};
