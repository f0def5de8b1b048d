/*
 * Listens for appliance connections through ACE's acceptor framework. When the reactor reports the
 * listening socket ready, ACE calls accept_svc_handler to take a connection and then open on its
 * handler, which logs the peer and returns -1. Call listenOn first and then isListening, because
 * listenOn can return 0 without a socket.
 */
#include "hostagents/zurozira/core/session_acceptor.h"

#include "hostagents/platform/handle_information.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

#include <ace/INET_Addr.h>

int AcceptedConnection::open(void*)
{
    ACE_INET_Addr peer;
    // Stays in place for the log line when the peer's address cannot be read.
    char text[64] = "unknown peer";
    if (this->peer().get_remote_addr(peer) == 0)
        peer.addr_to_string(text, sizeof(text));
    LOG_INFO("AcceptedConnection::open - connection from %s accepted; this agent has no appliance session to serve "
             "it, closing it\n",
             text);
    return -1;
}

int SessionAcceptor::listenOn(const ACE_INET_Addr& address, ACE_Reactor* reactor)
{
    if (this->open(address, reactor, 0 /* flags */, 1 /* use_select */, 1 /* reuse_addr */) != 0)
        return -1;
    if (!isListening())
        return 0; // the caller reports a listener without a socket
    if (!platform::setHandleInformation(static_cast<int>(this->get_handle()), platform::HANDLE_FLAG_INHERIT, 0))
        LOG_WARN("Failed to mark listening socket as not inheritable\n");
    return 0;
}

bool SessionAcceptor::isListening() const
{
    return const_cast<SessionAcceptor*>(this)->get_handle() != ACE_INVALID_HANDLE;
}

int SessionAcceptor::accept_svc_handler(AcceptedConnection* handler)
{
    if (this->acceptor().accept(handler->peer(), nullptr, nullptr, 1 /* restart */, false) == -1) {
        // No open follows a failed accept, so the handler made for this connection is closed here.
        handler->close(CLOSE_DURING_NEW_CONNECTION);
        return -1;
    }
    // Children started from now on must not hold the appliance's connection open.
    if (!platform::setHandleInformation(static_cast<int>(handler->peer().get_handle()), platform::HANDLE_FLAG_INHERIT,
                                        0))
        LOG_WARN("SessionAcceptor::accept_svc_handler - failed to mark the connection as not inheritable\n");
    return 0;
}
