#pragma once
// The listener for appliance connections on the process-wide reactor. Every readiness notification accepts all
// pending connections; each accepted connection gets a connection handler of its own.
//
// Until the appliance session takes connections over, an accepted connection is logged and closed: nothing is
// answered on it.
#include <ace/Acceptor.h>
#include <ace/SOCK_Acceptor.h>
#include <ace/SOCK_Stream.h>
#include <ace/Svc_Handler.h>

class AcceptedConnection : public ACE_Svc_Handler<ACE_SOCK_STREAM, ACE_NULL_SYNCH> {
public:
    // Logs the peer and refuses the connection, so the acceptor closes it.
    int open(void* acceptor) override;
};

class SessionAcceptor : public ACE_Acceptor<AcceptedConnection, ACE_SOCK_ACCEPTOR> {
public:
    // Listens on the address, registered with the reactor for accept events: blocking accepted streams, every
    // pending connection accepted per notification, address reuse on. The listening socket is made
    // non-inheritable; failing that is logged. 0 or -1 (errno set).
    int listenOn(const ACE_INET_Addr& address, ACE_Reactor* reactor);
    // Whether it holds a listening socket.
    bool isListening() const;

protected:
    // Accepts one connection, restarting an interrupted accept, and makes its socket non-inheritable at once.
    int accept_svc_handler(AcceptedConnection* handler) override;
};
