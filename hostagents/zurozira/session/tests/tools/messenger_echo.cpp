// A test server: listens on 127.0.0.1 at a port the system chooses, prints "PORT <n>" on standard output, and
// answers every connection through a messenger. An ordinary message comes back unchanged (same code and type,
// in the framing the client used); a heartbeat is answered with the message "heartbeat"; a progress message with
// "progress <n>"; the message "quit" (or "quit\n") ends the server after its reply "bye".
#include "hostagents/zurozira/session/messenger_event_observer.h"
#include "hostagents/zurozira/session/plain_socket_stream.h"
#include "hostagents/zurozira/session/session_log.h"
#include "hostagents/zurozira/session/tests/tools/echo_server_loop.h"
#include "hostagents/zurozira/session/testing/stream_messenger.h"

#include <ace/SOCK_Stream.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <memory>
#include <string>

namespace {

bool gQuit = false;

struct Connection : MessengerEventObserver {
    Connection(ACE_Reactor* reactor, ACE_HANDLE handle) : stream(handle), messenger(reactor, stream) {}

    void onInput(Messenger& m, const std::string& text, uint32_t code, uint32_t type) override
    {
        if (text == "quit" || text == "quit\n") {
            m.send(std::string("bye"));
            gQuit = true;
            return;
        }
        m.send(text, &code, &type);
    }
    void onHeartbeat(Messenger& m) override { m.send(std::string("heartbeat")); }
    void onProgress(Messenger& m, int percentage) override { m.send("progress " + std::to_string(percentage)); }
    void onClose(Messenger&) override { closed = true; }

    PlainSocketStream stream;
    session_testing::StreamMessenger messenger;
    bool closed = false;
};

class Listener : public ACE_Event_Handler {
public:
    Listener(ACE_Reactor* reactor, ACE_SOCK_Acceptor& acceptor) : ACE_Event_Handler(reactor), acceptor_(acceptor) {}

    ACE_HANDLE get_handle() const override { return acceptor_.get_handle(); }
    int handle_input(ACE_HANDLE) override
    {
        ACE_SOCK_Stream peer;
        if (acceptor_.accept(peer) != 0)
            return 0;
        auto connection = std::make_unique<Connection>(reactor(), peer.get_handle());
        connection->messenger.addObserver(connection.get());
        if (connection->messenger.makeOnline() != 0) {
            peer.close();
            return 0;
        }
        connections.push_back(std::move(connection));
        return 0;
    }

    // Connections whose peer went away are closed and dropped between reactor passes.
    void reap()
    {
        for (auto it = connections.begin(); it != connections.end();) {
            if ((*it)->closed) {
                (*it)->stream.close();
                it = connections.erase(it);
            } else {
                ++it;
            }
        }
    }

    std::list<std::unique_ptr<Connection>> connections;

private:
    ACE_SOCK_Acceptor& acceptor_;
};

} // namespace

int main()
{
    std::signal(SIGPIPE, SIG_IGN);
    // Warnings only, on standard error: standard output carries the port line.
    setSessionLogSink([](int level, const std::string& text) {
        if (level >= SessionLogLevel::WARN)
            std::fprintf(stderr, "%s\n", text.c_str());
    });
    return runEchoServer<Listener>(gQuit);
}
