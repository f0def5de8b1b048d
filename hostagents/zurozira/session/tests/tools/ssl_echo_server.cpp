// Echo server over the agent's SSL socket stream. Listens on 127.0.0.1 (port 0 unless given), prints
// "PORT <n>", then serves one connection at a time: sets up the link as the accepting side, prints
// "SESSION <result> <connection>", and echoes length-prefixed messages (4-byte big-endian length, then the
// bytes) until a length of 0 or the end of the link. Session log lines go to standard error.
//   ssl_echo_server --certs <Windows folder> --config <Windows folder> [--port N]
// The platform root comes from ZUROZIRA_PLATFORM_ROOT.
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/session/session_log.h"
#include "hostagents/zurozira/session/tal_ssl_context.h"
#include "hostagents/zurozira/session/tal_ssl_sock_acceptor.h"

#include <ace/INET_Addr.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

void serve(TAL_SSL_SockStream& stream)
{
    int result = stream.setupSslSession(TAL_SSL_SockStream::kAcceptingSide);
    std::printf("SESSION %d %s\n", result, stream.describeConnection().c_str());
    std::fflush(stdout);
    if (result != 0)
        return;
    for (;;) {
        unsigned char header[4];
        if (stream.recv_n(header, sizeof(header), nullptr) != 4)
            return;
        uint32_t length = (uint32_t(header[0]) << 24) | (uint32_t(header[1]) << 16) | (uint32_t(header[2]) << 8) |
                          uint32_t(header[3]);
        if (length == 0 || length > (64u << 20))
            return;
        std::vector<char> body(length);
        if (stream.recv_n(body.data(), length, nullptr) != static_cast<ssize_t>(length))
            return;
        if (stream.send_n(header, sizeof(header)) != 4 ||
            stream.send_n(body.data(), length) != static_cast<ssize_t>(length))
            return;
    }
}

} // namespace

int main(int argc, char** argv)
{
    std::string certs;
    std::string config;
    unsigned port = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--certs") == 0)
            certs = argv[i + 1];
        else if (std::strcmp(argv[i], "--config") == 0)
            config = argv[i + 1];
        else if (std::strcmp(argv[i], "--port") == 0)
            port = static_cast<unsigned>(std::stoul(argv[i + 1]));
    }
    if (certs.empty() || config.empty()) {
        std::fprintf(stderr, "usage: ssl_echo_server --certs <folder> --config <folder> [--port N]\n");
        return 2;
    }
    setSessionLogSink([](int level, const std::string& text) {
        std::fprintf(stderr, "[%d] %s%s", level, text.c_str(), !text.empty() && text.back() == '\n' ? "" : "\n");
        std::fflush(stderr);
    });
    ConnectorConfig::instance()->setConfigDirectory(config);
    TAL_SSL_Context::setCertsFolder(certs);
    if (!TAL_SSL_Context::instance()->ready)
        std::fprintf(stderr, "SSL Context is not setup yet...\n");

    TAL_SSL_SockAcceptor acceptor;
    if (acceptor.open(ACE_INET_Addr(static_cast<u_short>(port), "127.0.0.1"), 1) != 0) {
        std::perror("listen");
        return 1;
    }
    ACE_INET_Addr local;
    acceptor.get_local_addr(local);
    std::printf("PORT %u\n", static_cast<unsigned>(local.get_port_number()));
    std::fflush(stdout);
    for (;;) {
        TAL_SSL_SockStream stream;
        if (acceptor.accept(stream) != 0)
            continue;
        serve(stream);
        stream.close();
    }
}
