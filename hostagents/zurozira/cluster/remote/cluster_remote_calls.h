#pragma once
// How this agent reaches the agents on the other nodes of its cluster and answers them. Both ends of a call check
// each other: the link is TLS, the peer's certificate must chain to a certificate of certs/trusted (the appliance's
// certificate upload installs them) and must name a node of the cluster picture by its full name (host and domain,
// as the picture gives them), and a caller must connect from one of that node's addresses; a caller records a peer
// it cannot verify as not connected, a receiver answers it nothing and logs who it refused.
#include "hostagents/zurozira/cluster/cluster_comm.h"

#include <memory>
#include <string>

class ClusterNode;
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

// The node of the cluster picture (the one named `node`; any when empty) whose full name the verified
// certificate of the stream's peer gives, ignoring case; null when the peer is not verified or names none.
std::shared_ptr<ClusterNode> certifiedClusterNode(TAL_SSL_SockStream& stream, const std::string& node);
// Whether the caller on the stream is a node: its certificate names a node's full name and it connects from one of
// that node's addresses. Else false, with the caller's address and certificate names in `refused` for the log.
bool callerIsClusterNode(TAL_SSL_SockStream& stream, std::string& refused);

// The answer to one "remote-call-start" request: the reply on the messenger (its send result), or nothing when the
// peer is not a verified node of the cluster (1).
int answerRemoteCall(const std::string& request, MevEngineMessenger* messenger);

// The change-tracking functions, as the dispatcher runs them.
void handleStartTracking(const std::vector<RemoteCallInputs>& inputs, RemoteCallResult& result);
void handleStopTracking(const std::vector<RemoteCallInputs>& inputs, RemoteCallResult& result);
void handleDeleteBitmap(const std::vector<RemoteCallInputs>& inputs, RemoteCallResult& result);
void handleGetOldestBitmap(const std::vector<RemoteCallInputs>& inputs, RemoteCallResult& result);
void handleSyncBitmaps(const std::vector<RemoteCallInputs>& inputs, RemoteCallResult& result);
