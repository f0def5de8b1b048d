#include "hostagents/zurozira/session/tal_ssl_sock_acceptor.h"

#include "hostagents/platform/handle_information.h"
#include "hostagents/zurozira/constants/config_key_ids.h"
#include "hostagents/zurozira/core/connector_config.h"

#include <cerrno>

int TAL_SSL_SockAcceptor::accept(TAL_SSL_SockStream& stream, ACE_Addr*, ACE_Time_Value*, bool, bool) const
{
    // Without a timeout the library's accept changes no blocking mode (and resetting a new handle is a Windows
    // matter): accepting directly keeps the connection not inheritable from its first instant. A failure leaves
    // the caller's stream as it was.
    int accepted;
    do {
        accepted = platform::acceptNotInherited(static_cast<int>(get_handle()));
    } while (accepted == -1 && errno == EINTR);
    if (accepted == -1)
        return -1;
    stream.resetForNewConnection();
    stream.set_handle(accepted);
    stream.setSslMode(ConnectorConfig::instance()->getValue(kConfigLinkMode) != kPlainTextMode);
    return 0;
}
