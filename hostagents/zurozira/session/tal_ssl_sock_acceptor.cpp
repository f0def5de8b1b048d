#include "hostagents/zurozira/session/tal_ssl_sock_acceptor.h"

#include "hostagents/zurozira/constants/config_key_ids.h"
#include "hostagents/zurozira/core/connector_config.h"

#include <cerrno>

int TAL_SSL_SockAcceptor::accept(TAL_SSL_SockStream& stream, ACE_Addr*, ACE_Time_Value*, bool restart,
                                 bool resetNewHandle) const
{
    // Accept into a scratch stream so that a failure leaves the caller's stream as it was.
    ACE_SOCK_Stream accepted;
    int result;
    do {
        result = ACE_SOCK_Acceptor::accept(accepted, nullptr, nullptr, restart, resetNewHandle);
    } while (result == -1 && errno == EINTR);
    if (result != 0)
        return result;
    stream.resetForNewConnection();
    stream.set_handle(accepted.get_handle());
    stream.setSslMode(ConnectorConfig::instance()->getValue(kConfigLinkMode) != kPlainTextMode);
    return 0;
}
