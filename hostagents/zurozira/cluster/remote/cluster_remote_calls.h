#pragma once
// How this agent reaches the agents on the other nodes of its cluster and answers them. Both ends of a call check
// each other: the link is TLS, the peer's certificate must chain to a certificate of certs/trusted (the appliance's
// certificate upload installs them) and must name a node of the cluster picture; a caller records a peer it cannot
// verify as not connected, a receiver answers it nothing.
#include "hostagents/zurozira/cluster/cluster_comm.h"

#include <string>

class MevEngineMessenger;
class TAL_SSL_SockStream;

// Installs the transport, the calling thread's job name, the change-tracking functions and the answer to
// "remote-call-start". Once, at start-up, before the listeners open.
void registerClusterRemoteCalls();

// Connects to each node over TLS on the agent port and exchanges one request and its reply.
class TlsRemoteCallTransport : public RemoteCallTransport {
public:
    // How long a node may take to answer.
    static constexpr int kReplyTimeoutSeconds = 3600;

    int exchange(const std::string& node, const std::string& address, uint16_t port, const std::string& request,
                 std::string& reply) override;
};

// Whether the stream's peer was verified and its certificate names the node (empty: any node of the cluster
// picture); names compare by their first label, ignoring case.
bool peerIsClusterNode(TAL_SSL_SockStream& stream, const std::string& node);

// The answer to one "remote-call-start" request: the reply on the messenger (its send result), or nothing when the
// peer is not a verified node of the cluster (1).
int answerRemoteCall(const std::string& request, MevEngineMessenger* messenger);

// The change-tracking functions, as the dispatcher runs them.
void handleStartTracking(const std::vector<RemoteCallInputs>& inputs, RemoteCallResult& result);
void handleStopTracking(const std::vector<RemoteCallInputs>& inputs, RemoteCallResult& result);
void handleDeleteBitmap(const std::vector<RemoteCallInputs>& inputs, RemoteCallResult& result);
void handleGetOldestBitmap(const std::vector<RemoteCallInputs>& inputs, RemoteCallResult& result);
void handleSyncBitmaps(const std::vector<RemoteCallInputs>& inputs, RemoteCallResult& result);
