#pragma once
// An outgoing connection to another agent (this agent's own listener, or the agent on another cluster node).
// makeOnline connects, over SSL when the messenger is secure; sends and synchronous receives work as in the base
// messenger. The peer, which this side chose to call, never has to pass this side's challenge; this side answers
// the peer's challenge.
#include "hostagents/zurozira/session/messenger_impl.h"
#include "hostagents/zurozira/session/tal_ssl_sock_connector.h"
#include "hostagents/zurozira/session/tal_ssl_sock_stream.h"

#include <ace/INET_Addr.h>

#include <string>

class SockMessenger : public MessengerImpl {
public:
    // makeOnline's result when the connection cannot be made.
    static constexpr int kExitSocketConnectError = 200;
    // How long one connect may take, the SSL handshake included.
    static constexpr int kConnectTimeoutSeconds = 30;

    SockMessenger(ACE_Reactor* reactor, const ACE_INET_Addr& peerAddress);
    ~SockMessenger() override;

    ACE_HANDLE get_handle() const override { return stream_.get_handle(); }
    ACE_HANDLE getHandle() const override { return stream_.get_handle(); }
    ByteStream& getStream() override { return stream_; }
    const ByteStream& getStream() const override { return stream_; }
    ACE_Reactor_Mask eventMask() const override { return ACE_Event_Handler::READ_MASK; }

    // Connects (0, or kExitSocketConnectError when no connection was made) and registers for input.
    int makeOnline() override;
    // Unregisters and closes the connection with the SSL closing exchange.
    int makeOffline(bool triggerCloseEvent) override;

    virtual void setPeerAddress(const ACE_INET_Addr& peerAddress) { peerAddress_ = peerAddress; }
    // The address the connection is made from (a cluster node calls from its own, by which its peer knows it);
    // any when not set.
    void setLocalAddress(const ACE_INET_Addr& localAddress)
    {
        localAddress_ = localAddress;
        localAddressSet_ = true;
    }
    virtual ACE_INET_Addr getPeerAddress() const { return peerAddress_; }
    // As makeOffline, but drops the connection without the SSL closing exchange.
    virtual int abortConnection(bool triggerCloseEvent);

private:
    std::string peerText() const;
    int disconnect(bool triggerCloseEvent, bool abort);

    ACE_INET_Addr peerAddress_;
    ACE_INET_Addr localAddress_;
    bool localAddressSet_ = false;
    TAL_SSL_SockConnector connector_;
    TAL_SSL_SockStream stream_;
};
