/*
 * Carries calls between the agents of the cluster's nodes, in both directions. Going out, the
 * transport opens a TLS link, matches the peer's certificate with the cluster picture, and only
 * then sends one request and waits for its reply. Coming in, a request is dispatched only after
 * the caller's certificate and address match one node; the dispatcher then runs the registered
 * handlers. These work on the one file change tracker that getFileChangeTracker gives, and the
 * per-file ones reduce the results of their input sets to a single status. Registration ties all
 * this together and has to precede the first call.
 */
#include "hostagents/zurozira/cluster/remote/cluster_remote_calls.h"

#include "hostagents/platform/clock.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/guid_text.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/cluster/cluster.h"
#include "hostagents/zurozira/constants/request_option_names.h"
#include "hostagents/zurozira/core/system_error.h"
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

// In ticks of 100 nanoseconds, 10,000,000 to the second; handleSyncBitmaps adds it to turn Unix
// time into FILETIME.
constexpr uint64_t kTicksFrom1601To1970 = 116444736000000000ULL;

// The peer's address as the cluster picture writes a node's: dotted for IPv4, also when it came IPv4-mapped.
std::string peerAddressOf(TAL_SSL_SockStream& stream)
{
    ACE_INET_Addr peer;
    char text[64] = {};
    // An address that cannot be read comes back empty, which callerIsClusterNode takes as no
    // match.
    if (stream.get_remote_addr(peer) != 0 || peer.get_host_addr(text, sizeof text) == nullptr)
        return {};
    const std::string address = text;
    const std::string mapped = "::ffff:";
    if (address.size() > mapped.size() && equalsNoCase(address.substr(0, mapped.size()), mapped) &&
        address.find('.') != std::string::npos)
        return address.substr(mapped.size());
    return address;
}

// This node's first address of the family in the cluster picture; empty when the picture has none.
std::string localNodeAddress(int family)
{
    std::shared_ptr<Cluster> cluster = Cluster::getInstance(false);
    if (!cluster)
        return {};
    const std::string name = ClusterComm().getLocalNodeName();
    for (const std::shared_ptr<ClusterNode>& member : cluster->getNodes()) {
        if (!member || !equalsNoCase(member->getName(), name))
            continue;
        for (const std::string& address : member->getIpAddresses())
            if ((address.find(':') != std::string::npos) == (family == AF_INET6))
                return address;
    }
    return {};
}

std::string joinedNames(const std::vector<std::string>& names)
{
    std::string text;
    for (const std::string& name : names)
        text += (text.empty() ? "" : ", ") + name;
    return text.empty() ? "none" : text;
}

// Remote calls fail on every node until the appliance installs its certificates; say why once, not per call.
void noteUnverifiedPeer(const std::string& node)
{
    static std::atomic<bool> noted{false};
    // The exchange sets the flag and reads its old value in one atomic step, so of several threads
    // failing together just one logs. Outgoing and incoming calls share the flag: whichever fails
    // first uses up the message for the life of the process.
    if (!noted.exchange(true))
        LOG_WARN("Remote calls to other cluster nodes need a peer certificate that chains to a certificate in "
                 "certs/trusted and names the node's full name, and a caller at one of the node's addresses (%s "
                 "could not be verified): install the appliance's certificates on every node\n",
                 node);
}

// How many of the sets the step failed for.
size_t failedSets(const std::vector<RemoteCallInputs>& inputs,
                  const std::function<bool(const RemoteCallInputs& set)>& step)
{
    // A failed set does not stop the ones after it; each is tried.
    size_t failed = 0;
    for (const RemoteCallInputs& set : inputs)
        if (!step(set))
            ++failed;
    return failed;
}

// Status of the per-file functions: none failed, all failed, some failed.
int perFileStatus(size_t failed, size_t total, int allFailed, int someFailed)
{
    // This test comes first so that a request without sets (0 of 0) succeeds instead of counting
    // as all failed. With 3 sets, 3 failures give allFailed, 1 or 2 give someFailed.
    if (failed == 0)
        return ClusterComm::kSucceeded;
    return failed == total ? allFailed : someFailed;
}

// The peer of a call proves itself by its certificate, which chains to a trusted one and names the node called:
// the session challenge, which the called agent's incoming side does not answer, is not asked of it then.
class ClusterPeerMessenger : public SockMessenger {
public:
    using SockMessenger::SockMessenger;
    // Marks the session authorised without checking anything itself, so it may be called only
    // after certifiedClusterNode has returned a node for this stream.
    void trustVerifiedPeer() { setAuthorised(); }
};

} // namespace

std::shared_ptr<ClusterNode> certifiedClusterNode(TAL_SSL_SockStream& stream, const std::string& node)
{
    // Names in an unverified certificate prove nothing, so they are not even read.
    if (!stream.sslMode() || !stream.peerVerified())
        return nullptr;
    std::shared_ptr<Cluster> cluster = Cluster::getInstance(false);
    if (!cluster)
        return nullptr;
    const std::vector<std::string> names = stream.peerCertificateNames();
    for (const std::shared_ptr<ClusterNode>& member : cluster->getNodes()) {
        // When a node is asked for, the others are passed over: a valid certificate of NODE2 does
        // not pass for a call to NODE1.
        if (!member || (!node.empty() && !equalsNoCase(member->getName(), node)))
            continue;
        // The full name only: a first label alone is any host of that name in any domain the authority serves.
        const std::string fullName = member->getFqdn();
        // A member without a full name can never match, not even an empty name in the certificate.
        for (const std::string& name : names)
            if (!fullName.empty() && equalsNoCase(name, fullName))
                return member;
    }
    return nullptr;
}

bool callerIsClusterNode(TAL_SSL_SockStream& stream, std::string& refused)
{
    const std::string address = peerAddressOf(stream);
    // The empty name admits any member, but the address must then belong to that same member:
    // NODE1's certificate presented from an address that only NODE2 has is refused. Addresses are
    // compared as exact text, which is why peerAddressOf unwraps mapped ones.
    if (std::shared_ptr<ClusterNode> node = certifiedClusterNode(stream, std::string())) {
        for (const std::string& nodeAddress : node->getIpAddresses())
            if (!address.empty() && nodeAddress == address)
                return true;
    }
    // Written only on refusal; on success the caller's text stays as it was.
    refused = (address.empty() ? std::string("an unknown address") : address) + ", certificate " +
              (stream.peerVerified() ? joinedNames(stream.peerCertificateNames()) : std::string("not verified"));
    return false;
}

int TlsRemoteCallTransport::exchange(const std::string& node, const std::string& address, uint16_t port,
                                     const std::string& request, std::string& reply)
{
    // Each call has a reactor of its own, and the true makes it delete the implementation passed
    // in. It is declared before the messenger, which holds a pointer to it, so that it is
    // destroyed after the messenger.
    ACE_Reactor reactor(new ACE_Select_Reactor, true);
    if (!reactor.initialized()) {
        LOG_WARN("ClusterComm::makeRemoteCall: no reactor could be opened for the call to %s (%s): %s\n", node, address,
                 SystemError(static_cast<int32_t>(platform::win32FromErrno(errno))));
        return ClusterComm::kConnectFailed;
    }
    ACE_INET_Addr peer(port, address.c_str());
    ClusterPeerMessenger messenger(&reactor, peer);
    messenger.setSecure(true);
    // The peer knows a caller by its address too: the call goes out from this node's own.
    const std::string local = localNodeAddress(peer.get_type());
    // Port 0 leaves the local port to the system and fixes only the address. If the picture has no
    // address of the peer's family, none is set here.
    if (!local.empty())
        messenger.setLocalAddress(ACE_INET_Addr(static_cast<u_short>(0), local.c_str(), peer.get_type()));
    const int connected = messenger.makeOnline();
    if (connected != 0) {
        LOG_WARN("ClusterComm::makeRemoteCall: failed to connect to %s (%s) port %u: %d\n", node, address,
                 static_cast<unsigned>(port), connected);
        return ClusterComm::kConnectFailed;
    }
    // The cast is not checked at run time; it relies on the secure messenger having a
    // TAL_SSL_SockStream.
    auto& stream = static_cast<TAL_SSL_SockStream&>(messenger.getStream());
    // This has to stay ahead of the send, so that no request reaches a peer that is not the node
    // meant.
    if (!certifiedClusterNode(stream, node)) {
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
        // The wait can hold the calling thread for up to 3600 seconds, an hour; after a failed
        // send it is skipped.
        ACE_Time_Value timeout(kReplyTimeoutSeconds);
        const int received = messenger.recvString(reply, nullptr, nullptr, &timeout);
        if (received != 0) {
            LOG_WARN("ClusterComm::makeRemoteCall: recv from %s failed: %d\n", node, received);
            status = ClusterComm::kReceiveFailed;
        }
    }
    // The status is settled by now, and closing the link does not change it.
    if (messenger.isOnline())
        messenger.makeOffline(false);
    return status;
}

int answerRemoteCall(const std::string& request, MevEngineMessenger* messenger)
{
    // Null both for a missing messenger and for a stream of another type; the preset text below
    // then gives the reason, while callerIsClusterNode replaces it when there is a TLS stream to
    // examine.
    auto* stream = messenger ? dynamic_cast<TAL_SSL_SockStream*>(&messenger->getStream()) : nullptr;
    std::string refused = "a link without TLS";
    if (stream == nullptr || !callerIsClusterNode(*stream, refused)) {
        LOG_WARN("ClusterComm::dispatch: a remote call came from a peer that is not a verified node of this "
                 "cluster (%s); it is not answered\n",
                 refused);
        if (stream != nullptr)
            noteUnverifiedPeer("the caller");
        // Returns before the dispatch, so nothing in the refused request is carried out.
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
        // The chain stops at its first failure: a set with an unreadable GUID or number never
        // reaches the tracker and counts as failed. The file id and sizes are taken from the
        // caller as sent, and a result of 0 from the tracker means failure.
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
    // Of two files, one failure gives kStopTrackingPartly, two give kStopTrackingFailed.
    result.status =
        perFileStatus(failed, inputs.size(), ClusterComm::kStopTrackingFailed, ClusterComm::kStopTrackingPartly);
}

void handleDeleteBitmap(const std::vector<RemoteCallInputs>& inputs, RemoteCallResult& result)
{
    FileChangeTracker& tracker = getFileChangeTracker();
    const size_t failed = failedSets(inputs, [&tracker](const RemoteCallInputs& set) {
        int32_t index = 0;
        // The index is read first, so a set whose index is no number deletes nothing.
        return readRemoteCallNumber(getInputValue(set, "index"), index) &&
               tracker.deleteBitmaps(platform::fromUtf8(getInputValue(set, "filename")), index);
    });
    result.status =
        perFileStatus(failed, inputs.size(), ClusterComm::kDeleteBitmapFailed, ClusterComm::kDeleteBitmapPartly);
}

void handleGetOldestBitmap(const std::vector<RemoteCallInputs>& inputs, RemoteCallResult& result)
{
    FileChangeTracker& tracker = getFileChangeTracker();
    // Counts the bitmaps returned, not the files asked for, so the output keys have no gaps. If
    // the first of three files has no bitmap, the other two come back as filename0 with bitmap0
    // and filename1 with bitmap1; a reader must match them by file name, not by position in the
    // request.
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
    // One bitmap is enough for success; files left out show only by their absence from the
    // outputs.
    result.status = returned > 0 ? ClusterComm::kSucceeded : ClusterComm::kNoBitmap;
}

void handleSyncBitmaps(const std::vector<RemoteCallInputs>&, RemoteCallResult& result)
{
    // The cast comes before the multiplication so that the product is formed in unsigned 64 bits.
    // One second after the start of 1970 gives 116444736010000000.
    const uint64_t now = static_cast<uint64_t>(platform::unixSeconds()) * 10000000ULL + kTicksFrom1601To1970;
    result.status = getFileChangeTracker().synchronizeBitmaps(now) ? ClusterComm::kSucceeded
                                                                   : ClusterComm::kUnspecifiedError;
}

void registerClusterRemoteCalls()
{
    // The function names below are what a request carries, so they must be the same on each node.
    setRemoteCallTransport(std::make_shared<TlsRemoteCallTransport>());
    setRemoteCallJobNameSource(getCurrentJobName);
    registerRemoteCallFunction("start-tracking", handleStartTracking);
    registerRemoteCallFunction("stop-tracking", handleStopTracking);
    registerRemoteCallFunction("delete-bitmap", handleDeleteBitmap);
    registerRemoteCallFunction("get-oldest-bitmap", handleGetOldestBitmap);
    registerRemoteCallFunction("sync-bitmaps", handleSyncBitmaps);
    // Registered last, so that the functions are in place before a request can be handed to
    // answerRemoteCall.
    DispatchRegistry::instance().registerHandler(RequestOptionNames::kRemoteCallStart, answerRemoteCall);
}
