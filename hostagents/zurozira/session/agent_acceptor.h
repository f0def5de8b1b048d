#pragma once
// The listener for appliance connections on the process-wide reactor: every accepted connection becomes a
// SessionContext with a thread of its own. Accepted and listening sockets are never inherited by child processes,
// and no more than the session limit of sessions hold a slot at once: a connection beyond it displaces the session
// whose peer has proven nothing and kept it waiting longest, or is closed at once when no session waits on such a
// peer. A connection is set up only while the descriptors allow it (DescriptorBudget).
#include "hostagents/zurozira/session/session_context.h"
#include "hostagents/zurozira/session/tal_ssl_sock_acceptor.h"

#include <ace/Acceptor.h>

class AgentAcceptor : public ACE_Acceptor<SessionContext, TAL_SSL_SockAcceptor> {
public:
    // Listens on the address, registered with the reactor for accept events: blocking accepted streams, every
    // pending connection accepted per notification, address reuse on. 0 or -1 (errno set).
    int listenOn(const ACE_INET_Addr& address, ACE_Reactor* reactor);
    bool isListening() const;
    // Stops listening and, since only the agent's shut-down closes a listener, ends every live session (waiting a
    // few seconds for them), so no session thread outlives the agent's orderly end.
    int close() override;

    // The end of a rest taken for want of descriptors: listening again.
    int handle_timeout(const ACE_Time_Value& now, const void* argument) override;

protected:
    // Accepts one connection into the session's stream; at the limit it displaces an unproven session or refuses it.
    int accept_svc_handler(SessionContext* handler) override;

private:
    // Stops listening for a moment when not even a refusal can be made for want of descriptors.
    void restForDescriptors(int error);

    bool pausedForDescriptors_ = false;
};
