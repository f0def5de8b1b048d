#pragma once
// The serving loop of the reactor-driven test servers: listens on 127.0.0.1 at a port the system chooses, prints
// "PORT <n>" on standard output for the test that started the server, and runs the reactor until the server is
// told to quit or a minute passes without traffic, so a test that dies never leaves its server behind.
#include <ace/INET_Addr.h>
#include <ace/Reactor.h>
#include <ace/SOCK_Acceptor.h>
#include <ace/Select_Reactor.h>

#include <cstdio>

// Listener: an ACE_Event_Handler built from (ACE_Reactor*, ACE_SOCK_Acceptor&) that accepts connections, with
// reap() (drops finished connections between reactor passes) and a `connections` container.
template <typename Listener>
int runEchoServer(const bool& quit)
{
    ACE_Reactor reactor(new ACE_Select_Reactor, true);
    ACE_INET_Addr address(static_cast<u_short>(0), "127.0.0.1");
    ACE_SOCK_Acceptor acceptor;
    if (acceptor.open(address, 1) != 0) {
        std::perror("listen");
        return 1;
    }
    ACE_INET_Addr bound;
    acceptor.get_local_addr(bound);
    std::printf("PORT %u\n", static_cast<unsigned>(bound.get_port_number()));
    std::fflush(stdout);

    Listener listener(&reactor, acceptor);
    if (reactor.register_handler(&listener, ACE_Event_Handler::ACCEPT_MASK) != 0)
        return 1;
    int idle = 0;
    while (!quit && idle < 600) {
        ACE_Time_Value slice(0, 100000);
        int handled = reactor.handle_events(slice);
        idle = handled > 0 ? 0 : idle + 1;
        listener.reap();
    }
    listener.connections.clear();
    reactor.remove_handler(&listener, ACE_Event_Handler::ACCEPT_MASK | ACE_Event_Handler::DONT_CALL);
    acceptor.close();
    return 0;
}
