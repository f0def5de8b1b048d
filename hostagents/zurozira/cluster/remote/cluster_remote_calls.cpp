#include "hostagents/zurozira/cluster/remote/cluster_remote_calls.h"

#include "hostagents/platform/clock.h"
#include "hostagents/platform/guid_text.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/cluster/cluster.h"
#include "hostagents/zurozira/constants/request_option_names.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/jobs/aux/change_bitmap_text.h"
#include "hostagents/zurozira/jobs/aux/file_change_tracker.h"
#include "hostagents/zurozira/model/current_job_name.h"
#include "hostagents/zurozira/session/dispatch_registry.h"
#include "hostagents/zurozira/session/mev_engine_messenger.h"
#include "hostagents/zurozira/session/sock_messenger.h"
#include "hostagents/zurozira/session/tal_ssl_sock_stream.h"
#include "rux/common/utils/string_utils.h"

#include <ace/INET_Addr.h>
#include <ace/Reactor.h>
#include <ace/Select_Reactor.h>

#include <atomic>
#include <functional>

namespace {

constexpr uint64_t kTicksFrom1601To1970 = 116444736000000000ULL;

std::string nodeLabel(const std::string& name) { return name.substr(0, name.find('.')); }

// Remote calls fail on every node until the appliance installs its certificates; say why once, not per call.
void noteUnverifiedPeer(const std::string& node)
{
    static std::atomic<bool> noted{false};
    if (!noted.exchange(true))
        LOG_WARN("Remote calls to other cluster nodes need a peer certificate that chains to a certificate in "
                 "certs/trusted and names the node (%s could not be verified): install the appliance's "
                 "certificates on every node\n",
                 node);
}

// How many of the sets the step failed for.
size_t failedSets(const std::vector<RemoteCallInputs>& inputs,
                  const std::function<bool(const RemoteCallInputs& set)>& step)
{
    size_t failed = 0;
    for (const RemoteCallInputs& set : inputs)
        if (!step(set))
            ++failed;
    return failed;
}

// Status of the per-file functions: none failed, all failed, some failed.
int perFileStatus(size_t failed, size_t total, int allFailed, int someFailed)
{
    if (failed == 0)
        return ClusterComm::kSucceeded;
    return failed == total ? allFailed : someFailed;
}

// The peer of a call proves itself by its certificate, which chains to a trusted one and names the node called:
// the session challenge, which the called agent's incoming side does not answer, is not asked of it then.
class ClusterPeerMessenger : public SockMessenger {
public:
    using SockMessenger::SockMessenger;
    void trustVerifiedPeer() { setAuthorised(); }
};

} // namespace

bool peerIsClusterNode(TAL_SSL_SockStream& stream, const std::string& node)
{
    if (!stream.sslMode() || !stream.peerVerified())
        return false;
    std::vector<std::string> nodes;
    if (!node.empty()) {
        nodes.push_back(node);
    } else if (std::shared_ptr<Cluster> cluster = Cluster::getInstance(false)) {
        for (const std::shared_ptr<ClusterNode>& member : cluster->getNodes())
            if (member)
                nodes.push_back(member->getName());
    }
    for (const std::string& name : stream.peerCertificateNames())
        for (const std::string& candidate : nodes)
            if (!name.empty() && equalsNoCase(nodeLabel(name), nodeLabel(candidate)))
                return true;
    return false;
}

int TlsRemoteCallTransport::exchange(const std::string& node, const std::string& address, uint16_t port,
                                     const std::string& request, std::string& reply)
{
    ACE_Reactor reactor(new ACE_Select_Reactor, true);
    ACE_INET_Addr peer(port, address.c_str());
    ClusterPeerMessenger messenger(&reactor, peer);
    messenger.setSecure(true);
    const int connected = messenger.makeOnline();
    if (connected != 0) {
        LOG_WARN("ClusterComm::makeRemoteCall: failed to connect to %s (%s) port %u: %d\n", node, address,
                 static_cast<unsigned>(port), connected);
        return ClusterComm::kConnectFailed;
    }
    auto& stream = static_cast<TAL_SSL_SockStream&>(messenger.getStream());
    if (!peerIsClusterNode(stream, node)) {
        LOG_WARN("ClusterComm::makeRemoteCall: the peer at %s port %u is not verified as node %s\n", address,
                 static_cast<unsigned>(port), node);
        noteUnverifiedPeer(node);
        messenger.abortConnection(false);
        return ClusterComm::kConnectFailed;
    }
    messenger.trustVerifiedPeer();
    int status = ClusterComm::kSucceeded;
    const int sent = messenger.send(request);
    if (sent != 0) {
        LOG_WARN("ClusterComm::makeRemoteCall: send to %s failed: %d\n", node, sent);
        status = ClusterComm::kSendFailed;
    } else {
        ACE_Time_Value timeout(kReplyTimeoutSeconds);
        const int received = messenger.recvString(reply, nullptr, nullptr, &timeout);
        if (received != 0) {
            LOG_WARN("ClusterComm::makeRemoteCall: recv from %s failed: %d\n", node, received);
            status = ClusterComm::kReceiveFailed;
        }
    }
    if (messenger.isOnline())
        messenger.makeOffline(false);
    return status;
}

int answerRemoteCall(const std::string& request, MevEngineMessenger* messenger)
{
    auto* stream = messenger ? dynamic_cast<TAL_SSL_SockStream*>(&messenger->getStream()) : nullptr;
    if (stream == nullptr || !peerIsClusterNode(*stream, std::string())) {
        LOG_WARN("ClusterComm::dispatch: a remote call came from a peer that is not a verified node of this "
                 "cluster; it is not answered\n");
        if (stream != nullptr)
            noteUnverifiedPeer("the caller");
        return 1;
    }
    ClusterComm comm;
    return messenger->send(comm.dispatch(request));
}

void handleStartTracking(const std::vector<RemoteCallInputs>& inputs, RemoteCallResult& result)
{
    FileChangeTracker& tracker = getFileChangeTracker();
    const size_t failed = failedSets(inputs, [&tracker](const RemoteCallInputs& set) {
        GUID volume{};
        uint64_t fileId = 0;
        uint64_t fileSize = 0;
        uint32_t grainSize = 0;
        return platform::uuidFromString(platform::fromUtf8(getInputValue(set, "volume-guid")), volume) ==
                   platform::RPC_S_OK &&
               readRemoteCallNumber(getInputValue(set, "file-id"), fileId) &&
               readRemoteCallNumber(getInputValue(set, "file-size"), fileSize) &&
               readRemoteCallNumber(getInputValue(set, "grain-size"), grainSize) &&
               tracker.startTrackingById(platform::fromUtf8(getInputValue(set, "filename")), volume,
                                         getInputValue(set, "volume-id"), fileId, fileSize, grainSize) != 0;
    });
    result.status = perFileStatus(failed, inputs.size(), ClusterComm::kStartTrackingFailed,
                                  ClusterComm::kStartTrackingPartly);
}

void handleStopTracking(const std::vector<RemoteCallInputs>& inputs, RemoteCallResult& result)
{
    FileChangeTracker& tracker = getFileChangeTracker();
    const size_t failed = failedSets(inputs, [&tracker](const RemoteCallInputs& set) {
        return tracker.stopTracking(platform::fromUtf8(getInputValue(set, "filename")));
    });
    result.status =
        perFileStatus(failed, inputs.size(), ClusterComm::kStopTrackingFailed, ClusterComm::kStopTrackingPartly);
}

void handleDeleteBitmap(const std::vector<RemoteCallInputs>& inputs, RemoteCallResult& result)
{
    FileChangeTracker& tracker = getFileChangeTracker();
    const size_t failed = failedSets(inputs, [&tracker](const RemoteCallInputs& set) {
        int32_t index = 0;
        return readRemoteCallNumber(getInputValue(set, "index"), index) &&
               tracker.deleteBitmaps(platform::fromUtf8(getInputValue(set, "filename")), index);
    });
    result.status =
        perFileStatus(failed, inputs.size(), ClusterComm::kDeleteBitmapFailed, ClusterComm::kDeleteBitmapPartly);
}

void handleGetOldestBitmap(const std::vector<RemoteCallInputs>& inputs, RemoteCallResult& result)
{
    FileChangeTracker& tracker = getFileChangeTracker();
    size_t returned = 0;
    for (const RemoteCallInputs& set : inputs) {
        const std::string name = getInputValue(set, "filename");
        const std::wstring path = platform::fromUtf8(name);
        BitmapEntry entry;
        const char* reason = nullptr;
        if (!tracker.selectBitmap(path, entry, platform::unixSeconds(), reason))
            continue;
        std::shared_ptr<ChangeBitmap> bitmap = tracker.getChangedBlocks(path, entry);
        if (!bitmap || bitmap->size() == 0)
            continue;
        result.outputs["filename" + std::to_string(returned)] = name;
        result.outputs["bitmap" + std::to_string(returned)] = compressToBase64(*bitmap);
        ++returned;
    }
    result.status = returned > 0 ? ClusterComm::kSucceeded : ClusterComm::kNoBitmap;
}

void handleSyncBitmaps(const std::vector<RemoteCallInputs>&, RemoteCallResult& result)
{
    const uint64_t now = static_cast<uint64_t>(platform::unixSeconds()) * 10000000ULL + kTicksFrom1601To1970;
    result.status = getFileChangeTracker().synchronizeBitmaps(now) ? ClusterComm::kSucceeded
                                                                   : ClusterComm::kUnspecifiedError;
}

void registerClusterRemoteCalls()
{
    setRemoteCallTransport(std::make_shared<TlsRemoteCallTransport>());
    setRemoteCallJobNameSource(getCurrentJobName);
    registerRemoteCallFunction("start-tracking", handleStartTracking);
    registerRemoteCallFunction("stop-tracking", handleStopTracking);
    registerRemoteCallFunction("delete-bitmap", handleDeleteBitmap);
    registerRemoteCallFunction("get-oldest-bitmap", handleGetOldestBitmap);
    registerRemoteCallFunction("sync-bitmaps", handleSyncBitmaps);
    DispatchRegistry::instance().registerHandler(RequestOptionNames::kRemoteCallStart, answerRemoteCall);
}
