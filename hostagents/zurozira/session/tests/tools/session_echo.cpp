// A test server for the session challenge: listens on 127.0.0.1 at a port the system chooses, prints "PORT <n>"
// on standard output, and serves every connection through an appliance-session messenger, so LinkMode and
// ChallengeClient of its connector.conf and the HMAC key of its keys.conf apply as in the agent. Ordinary messages
// that get through come back unchanged; "quit" ends the server after its reply "bye".
//
// The bytes travel in plain text whatever the messenger's secure flag says (the SSL layer has its own tests), so a
// client can take part in the challenge without SSL.
//
// Options: --config-dir <Windows folder> (default C:\config, under ZUROZIRA_PLATFORM_ROOT) and
// --challenge-timeout-ms <n> (how long a challenged client may take to answer).
#include "hostagents/zurozira/common/crypto_keys.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/session/mev_engine_messenger.h"
#include "hostagents/zurozira/session/messenger_event_observer.h"
#include "hostagents/zurozira/session/plain_socket_stream.h"
#include "hostagents/zurozira/session/session_log.h"
#include "hostagents/zurozira/session/tests/tools/echo_server_loop.h"

#include <ace/SOCK_Stream.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <string>

namespace {

bool gQuit = false;
long gChallengeTimeoutMs = 0;

struct Connection : MessengerEventObserver {
    Connection(ACE_Reactor* reactor, ACE_HANDLE handle) : stream(handle), messenger(reactor, stream)
    {
        if (gChallengeTimeoutMs > 0) {
            ACE_Time_Value timeout;
            timeout.msec(gChallengeTimeoutMs);
            messenger.setChallengeResponseTimeout(timeout);
        }
    }

    void onInput(Messenger& m, const std::string& text, uint32_t code, uint32_t type) override
    {
        if (text == "quit" || text == "quit\n") {
            m.send(std::string("bye"));
            gQuit = true;
            return;
        }
        m.send(text, &code, &type);
    }
    void onClose(Messenger&) override { closed = true; }

    PlainSocketStream stream;
    MevEngineMessenger messenger;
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
        connections.push_back(std::move(connection));
        return 0;
    }

    void reap()
    {
        for (auto it = connections.begin(); it != connections.end();) {
            if ((*it)->closed || (*it)->messenger.isOffline())
                it = connections.erase(it);
            else
                ++it;
        }
    }

    std::list<std::unique_ptr<Connection>> connections;

private:
    ACE_SOCK_Acceptor& acceptor_;
};

} // namespace

int main(int argc, char** argv)
{
    std::string configDir = "C:\\config";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--config-dir") == 0) {
            configDir = argv[i + 1];
        } else if (std::strcmp(argv[i], "--challenge-timeout-ms") == 0) {
            gChallengeTimeoutMs = std::strtol(argv[i + 1], nullptr, 10);
        } else {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
    }
    std::signal(SIGPIPE, SIG_IGN);
    // Warnings and the challenge's outcome on standard error: standard output carries the port line.
    setSessionLogSink([](int level, const std::string& text) {
        if (level >= SessionLogLevel::INFO)
            std::fprintf(stderr, "%s\n", text.c_str());
    });
    ConnectorConfig::instance()->setConfigDirectory(configDir);
    if (!setKeyFileDirectory(configDir)) {
        std::fprintf(stderr, "keys.conf in %s could not be used\n", configDir.c_str());
        return 1;
    }
    return runEchoServer<Listener>(gQuit);
}
