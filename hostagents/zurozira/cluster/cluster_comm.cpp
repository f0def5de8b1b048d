/*
 * Carries function calls between the nodes of a failover cluster as single-line XML requests and
 * replies, for both ends. On the calling side, operations such as startTracking build input sets,
 * and makeRemoteCall picks the target nodes, runs the function directly on the local one and sends
 * the request to the others through the installed transport. On the receiving side, dispatch
 * parses and checks a request and passes it to handleCall, which the local path uses too. The
 * installed hooks are process-wide and guarded by clusterCommLock, which is released before a
 * registered function or an exchange runs.
 */
#include "hostagents/zurozira/cluster/cluster_comm.h"

#include "hostagents/platform/computer_name.h"
#include "hostagents/zurozira/cluster/cluster.h"
#include "hostagents/zurozira/cluster/cluster_monitor.h"
#include "hostagents/zurozira/cluster/cluster_resource_moves.h"
#include "hostagents/zurozira/cluster/windows_cluster.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/constants/cluster_remote_call_names.h"
#include "hostagents/zurozira/constants/request_option_names.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/core/job_name_log_header.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "rux/common/utils/string_utils.h"

#include <cctype>
#include <limits>
#include <type_traits>
#include <mutex>

namespace {

namespace callNames = ClusterRemoteCallNames;

// More input sets than this in one request are refused rather than handed to a function.
constexpr size_t kMaxInputSets = 100000;

// Guards the four installed hooks below. It is not recursive, so code running under it must not
// call the setters here or anything else that takes it.
std::mutex clusterCommLock;
ClusterCommMaker installedMaker;
// Shared, so that a call under way keeps its transport when another one is installed meanwhile.
std::shared_ptr<RemoteCallTransport> installedTransport;
std::function<std::string()> jobNameSource;
std::map<std::string, RemoteCallFunction> installedFunctions;

// "node1.example.local" gives "node1"; a name without a dot comes back whole, because substr
// accepts npos as the length.
std::string nodeFirstLabel(const std::string& name) { return name.substr(0, name.find('.')); }

std::string upperText(std::string text)
{
    // The cast to unsigned char is needed because toupper is undefined for the negative values a
    // plain char can have.
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// A decimal number of the whole text (an optional sign for signed targets); false for anything else.
template <typename Number>
bool readCallDecimal(const std::string& text, Number& value)
{
    size_t at = 0;
    bool negative = false;
    // A sign is taken for signed targets only; for unsigned ones it fails the digit check below.
    if (std::is_signed<Number>::value && !text.empty() && (text[0] == '-' || text[0] == '+')) {
        negative = text[0] == '-';
        at = 1;
    }
    // Refuses an empty text and a sign with nothing after it.
    if (at == text.size())
        return false;
    using Wide = typename std::conditional<std::is_signed<Number>::value, int64_t, uint64_t>::type;
    Wide result = 0;
    const Wide limit = std::numeric_limits<Number>::max();
    for (; at < text.size(); ++at) {
        if (text[at] < '0' || text[at] > '9')
            return false;
        const Wide digit = text[at] - '0';
        // Tests before multiplying, so the result cannot overflow. For int32_t with 214748364 read
        // so far, a next digit 7 gives (2147483647 - 7) / 10 = 214748364 and passes, while 8 gives
        // 214748363 and is refused.
        if (result > (limit - digit) / 10)
            return false;
        result = result * 10 + digit;
    }
    // The target is written on success only; after a false return it still holds what the caller
    // put there.
    value = static_cast<Number>(negative ? -result : result);
    return true;
}

// For log lines: the values alone, without their names.
std::string joinedValues(const RemoteCallInputs& inputs)
{
    std::string text;
    for (const auto& [name, value] : inputs)
        text += (text.empty() ? "" : ", ") + value;
    return text;
}

// A job name from the wire goes into log prefixes: control characters would forge lines of their own.
std::string printableJobName(const std::string& name)
{
    std::string text;
    // Bytes from 0x80 up are kept, so UTF-8 names stay whole; without the cast they could compare
    // as negative and turn into question marks.
    for (char c : name)
        text += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c;
    return text;
}

// Builds the request that dispatch reads on the other node: the function, version and job name as
// attributes of the root, and one input child per set with the set's values as its attributes.
std::string buildRequest(const std::string& function, const std::vector<RemoteCallInputs>& inputs)
{
    XmlCommand root(RequestOptionNames::kRemoteCallStart);
    root.setAttribute(callNames::kFunction, function);
    root.setAttribute(callNames::kVersion, callNames::kVersionValue);
    std::function<std::string()> source;
    {
        // The source is copied under the lock and called after its release, so it may itself use
        // functions here that take the lock.
        std::lock_guard<std::mutex> hold(clusterCommLock);
        source = jobNameSource;
    }
    if (source)
        root.setAttribute("jobname", source());
    for (const RemoteCallInputs& set : inputs) {
        auto* input = new XmlCommand(callNames::kInput);
        for (const auto& [name, value] : set)
            input->setAttribute(name, value);
        root.addChild(input);
    }
    std::string text = root.toXml(true);
    std::string oneLine;
    // Line breaks are dropped so that the whole request is one line.
    for (char c : text)
        if (c != '\n' && c != '\r')
            oneLine += c;
    return oneLine;
}

// The reply's status and first output into the record; a status that is no number is a failed receive.
void readReply(const std::string& reply, RemoteCallResult& result)
{
    // An empty reply, or one that yields no root element, leaves the record as makeRemoteCall set
    // it up, with the status kNotCalled.
    if (reply.empty())
        return;
    XmlCommand root;
    root.parse(reply);
    if (root.name.empty())
        return;
    std::string statusText;
    if (root.lookupAttribute(callNames::kStatus, statusText)) {
        int32_t status = 0;
        if (!readCallDecimal(statusText, status)) {
            LOG_WARN("ClusterComm::makeRemoteCall: %s answered the status \"%s\", which is no number\n",
                     result.nodeName, statusText);
            result.status = ClusterComm::kReceiveFailed;
            return;
        }
        result.status = status;
    }
    // Only the first output element is read; dispatch writes exactly one.
    if (XmlCommand* output = root.findChild(callNames::kOutput))
        result.outputs = output->attributes;
}

// The raw pointer is good only as long as the caller keeps hold, which shares ownership of the
// transport. Null when none is installed.
RemoteCallTransport* currentTransport(std::shared_ptr<RemoteCallTransport>& hold)
{
    std::lock_guard<std::mutex> lock(clusterCommLock);
    hold = installedTransport;
    return hold.get();
}

int32_t monitorResourceType(const std::string& text)
{
    if (text == "sql")
        return ResourceInfo::kSqlServerResource;
    // A call without a type attribute arrives here as an empty text and counts as a virtual
    // machine.
    if (text == "vm" || text.empty())
        return ResourceInfo::kVirtualMachineResource;
    return ResourceInfo::kOtherResource;
}

void handleFindHosts(const std::vector<RemoteCallInputs>& inputs, RemoteCallResult& result)
{
    if (inputs.size() != 1) {
        result.status = ClusterComm::kOneInputSetOnly;
        return;
    }
    uint64_t since = 0;
    // A missing "since" reads as an empty text, which is no number, so it is refused rather than
    // taken as 0.
    if (!readCallDecimal(getInputValue(inputs[0], "since"), since)) {
        result.status = ClusterComm::kUnspecifiedError;
        return;
    }
    // Set before the monitor is looked up: a node without a monitor answers with success and no
    // hosts, where handlePruneTracking answers kNotInCluster.
    result.status = ClusterComm::kSucceeded;
    WindowsClusterMonitor* monitor = WindowsClusterMonitor::getInstance();
    if (monitor == nullptr)
        return;
    // Numbers the outputs node0, node1 and so on, to give each host a name of its own.
    // findWhereResourceRan reads the values and ignores these names.
    size_t index = 0;
    for (const std::string& node : monitor->findResourceHosts(monitorResourceType(getInputValue(inputs[0], "type")),
                                                              getInputValue(inputs[0], "id"), since))
        result.outputs["node" + std::to_string(index++)] = node;
}

void handlePruneTracking(const std::vector<RemoteCallInputs>& inputs, RemoteCallResult& result)
{
    if (inputs.size() != 1) {
        result.status = ClusterComm::kOneInputSetOnly;
        return;
    }
    uint64_t cutoff = 0;
    if (!readCallDecimal(getInputValue(inputs[0], "cutoff"), cutoff)) {
        result.status = ClusterComm::kUnspecifiedError;
        return;
    }
    WindowsClusterMonitor* monitor = WindowsClusterMonitor::getInstance();
    // Without a monitor there are no recorded moves to prune, and the caller is told so by status
    // rather than by success.
    if (monitor == nullptr) {
        result.status = ClusterComm::kNotInCluster;
        return;
    }
    monitor->pruneOldResourceMoves(monitorResourceType(getInputValue(inputs[0], "type")),
                                   getInputValue(inputs[0], "id"), cutoff);
    result.status = ClusterComm::kSucceeded;
}

// The RPC form of a GUID text: lower case, without braces.
std::string wireGuid(const std::string& text)
{
    // "{0A1B-2C}" becomes "0a1b-2c".
    std::string plain;
    for (char c : text)
        if (c != '{' && c != '}')
            plain += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return plain;
}

// The counterpart of monitorResourceType on the answering node: "vm" and "sql" map back to their
// types, and "unknown" falls to kOtherResource there.
const char* callResourceTypeText(int type)
{
    switch (type) {
    case ClusterComm::kVirtualMachineResource: return "vm";
    case ClusterComm::kSqlServerResource: return "sql";
    default: return "unknown";
    }
}

// The cluster calls of this build.
class WindowsClusterComm : public ClusterComm {
public:
    bool isSupported() override { return true; }
};

} // namespace

// Orders names by their first label without regard to case, so "node1.example.local" and "NODE1"
// are the same key in a container that uses it.
bool NodeNameLess::operator()(const std::string& a, const std::string& b) const
{
    return upperText(nodeFirstLabel(a)) < upperText(nodeFirstLabel(b));
}

bool readRemoteCallNumber(const std::string& text, uint64_t& value) { return readCallDecimal(text, value); }
bool readRemoteCallNumber(const std::string& text, uint32_t& value) { return readCallDecimal(text, value); }
bool readRemoteCallNumber(const std::string& text, int32_t& value) { return readCallDecimal(text, value); }

// A missing name and an empty value give the same empty text, so callers cannot tell them apart.
std::string getInputValue(const RemoteCallInputs& inputs, const std::string& name)
{
    auto found = inputs.find(name);
    return found == inputs.end() ? std::string() : found->second;
}

// Replaces an earlier function of the same name; an empty function removes the name. The names
// handleCall answers itself are tested first there, so a function registered under one of them is
// not reached.
void registerRemoteCallFunction(const std::string& name, RemoteCallFunction function)
{
    std::lock_guard<std::mutex> hold(clusterCommLock);
    if (function)
        installedFunctions[name] = std::move(function);
    else
        installedFunctions.erase(name);
}

// Passing null takes the transport away; calls to other nodes then end with kConnectFailed, while
// the local node is still served.
void setRemoteCallTransport(std::shared_ptr<RemoteCallTransport> transport)
{
    std::lock_guard<std::mutex> hold(clusterCommLock);
    installedTransport = std::move(transport);
}

void setRemoteCallJobNameSource(std::function<std::string()> source)
{
    std::lock_guard<std::mutex> hold(clusterCommLock);
    jobNameSource = std::move(source);
}

// Adds to the map without clearing it: the upper-case node name leads to the node's first address
// that is not the cluster's. A node with no such address is left out, and without a cluster
// nothing is added.
void ClusterComm::getNodes(std::map<std::string, std::string>& nodes)
{
    std::shared_ptr<Cluster> cluster = Cluster::getInstance(false);
    if (!cluster)
        return;
    const std::string clusterAddress = cluster->getIpAddress();
    for (const std::shared_ptr<ClusterNode>& node : cluster->getNodes()) {
        if (!node)
            continue;
        // The cluster's own address belongs to whichever node holds it at the moment, so it is
        // skipped as no fixed way to reach this one.
        for (const std::string& address : node->getIpAddresses())
            if (address != clusterAddress) {
                nodes[upperText(node->getName())] = address;
                break;
            }
    }
}

// Prefers the name the cluster picture gives and falls back to the computer's NetBIOS name when
// there is no such picture. Empty when that fails as well.
std::string ClusterComm::getLocalNodeName()
{
    std::shared_ptr<Cluster> cluster = Cluster::getInstance(false);
    if (auto windows = std::dynamic_pointer_cast<WindowsCluster>(cluster))
        return windows->getLocalNodeName();
    std::string name;
    if (!platform::computerNameNetBios(name))
        return std::string();
    return name;
}

// Returns false only when nobody handles the function name; a handler that ran and failed says so
// in the result's status.
bool ClusterComm::handleCall(const std::string& function, const std::vector<RemoteCallInputs>& inputs,
                             RemoteCallResult& result)
{
    if (function == "find-hosts" || function == "find-vm-hypervisors") {
        handleFindHosts(inputs, result);
        return true;
    }
    if (function == "prune-tracking" || function == "prune-vm-tracking") {
        handlePruneTracking(inputs, result);
        return true;
    }
    RemoteCallFunction installed;
    {
        std::lock_guard<std::mutex> hold(clusterCommLock);
        auto found = installedFunctions.find(function);
        if (found == installedFunctions.end())
            return false;
        // Copied so that it can run after the lock is released: a registered function may take
        // long, or use functions here that need the lock.
        installed = found->second;
    }
    installed(inputs, result);
    return true;
}

bool ClusterComm::isLocalNode(const std::string& name) { return equalsNoCase(name, getLocalNodeName()); }

void ClusterComm::selectNodes(std::map<std::string, std::string>& nodes)
{
    getNodes(nodes);
    for (auto at = nodes.begin(); at != nodes.end();) {
        // Two separate reasons to drop a node: it is the local one and that was not asked for, or
        // a host list was given and the node is not on it. Being on the list does not bring the
        // local node back.
        const bool dropped =
            (!includeLocal && isLocalNode(at->first)) || (restrictToNodes && nodeFilter.count(at->first) == 0);
        // Erasing invalidates the iterator, so the walk goes on from the one erase returns.
        at = dropped ? nodes.erase(at) : std::next(at);
    }
}

// Calls the nodes one after another and leaves one result per target, in the order of the target
// map. Earlier results are cleared first, so without targets the list ends up empty. A failure on
// one node does not stop the calls to the rest.
void ClusterComm::makeRemoteCall(const std::string& function, const std::vector<RemoteCallInputs>& inputs,
                                 std::vector<RemoteCallResult>& results)
{
    results.clear();
    std::map<std::string, std::string> targets;
    selectNodes(targets);
    if (targets.empty())
        return;
    std::string targetNames;
    for (const auto& [name, address] : targets)
        targetNames += (targetNames.empty() ? "" : ", ") + name;
    if (inputs.size() == 1) {
        LOG_INFO("Calling %s(%s) on cluster nodes %s", function, joinedValues(inputs[0]), targetNames);
    } else {
        LOG_INFO("Calling %s on cluster nodes %s with multiple inputs:", function, targetNames);
        for (const RemoteCallInputs& set : inputs)
            LOG_INFO("    %s", joinedValues(set));
    }
    // Built once, since each remote node gets the same text.
    const std::string request = buildRequest(function, inputs);
    const uint16_t port = ConnectorConfig::instance()->getPort();
    std::shared_ptr<RemoteCallTransport> hold;
    RemoteCallTransport* transport = currentTransport(hold);
    for (const auto& [name, address] : targets) {
        results.push_back(RemoteCallResult{name, kNotCalled, {}});
        // Valid until the next push_back, which may move the results; hence it is taken anew for
        // each target.
        RemoteCallResult& result = results.back();
        if (isLocalNode(name)) {
            // The local node takes no XML and no transport. If no handler knows the function, the
            // status stays kNotCalled.
            if (!handleCall(function, inputs, result))
                LOG_WARN("ClusterComm::makeRemoteCall: local call to %s wasn't dispatched\n", function);
            continue;
        }
        if (transport == nullptr) {
            LOG_WARN("ClusterComm::makeRemoteCall: failed to connect to %s (%s) port %u: %d\n", name, address,
                     static_cast<unsigned>(port), -1);
            result.status = kConnectFailed;
            continue;
        }
        std::string reply;
        const int exchanged = transport->exchange(name, address, port, request, reply);
        // What the transport returns is itself a status of this class and goes to the caller
        // unchanged.
        if (exchanged != kSucceeded) {
            result.status = exchanged;
            continue;
        }
        readReply(reply, result);
    }
}

// Answers with a reply document in each case, also for refused requests, whose status tells the
// reason. An unparsable request comes out with an empty function name and is answered with
// kFunctionNotFound.
std::string ClusterComm::dispatch(const std::string& request)
{
    XmlCommand root;
    root.parse(request);
    const std::string function = root.getAttribute(callNames::kFunction);
    const std::string version = root.getAttribute(callNames::kVersion);
    const std::string jobName = root.getAttribute("jobname");
    std::vector<RemoteCallInputs> inputs;
    bool tooMany = false;
    // The root remembers the position of the search between findChild and findNextChild, so no
    // other child lookup on it may come inside this loop.
    for (XmlCommand* input = root.findChild(callNames::kInput); input != nullptr; input = root.findNextChild()) {
        // Exactly 100000 sets are still accepted. One more ends the reading, and the whole request
        // is refused below instead of being run on a part of its input.
        if (inputs.size() == kMaxInputSets) {
            tooMany = true;
            break;
        }
        inputs.push_back(input->attributes);
    }
    // Declared outside the condition so that the job name stays in the log prefix until dispatch
    // returns, covering the handler's own lines.
    std::unique_ptr<JobNameLogHeader> header;
    if (!jobName.empty())
        header = std::make_unique<JobNameLogHeader>(printableJobName(jobName));

    RemoteCallResult result;
    if (function.empty()) {
        LOG_WARN("ClusterComm::dispatch: No function name specified\n");
        result.status = kFunctionNotFound;
    } else if (version != callNames::kVersionValue) {
        LOG_WARN("ClusterComm::dispatch: Remote call version mismatch, version %s supported but %s found\n",
                 callNames::kVersionValue, version);
        result.status = kVersionMismatch;
    } else if (tooMany) {
        LOG_WARN("ClusterComm::dispatch: %s came with more than %u input sets\n", function,
                 static_cast<unsigned>(kMaxInputSets));
        result.status = kUnspecifiedError;
    } else {
        // Preset for a handler that returns without setting a status; when no handler takes the
        // call at all, kNotImplemented replaces it.
        result.status = kFunctionNotFound;
        if (!handleCall(function, inputs, result)) {
            LOG_WARN("ClusterComm::dispatch: No callers handled a remote call: %s\n", getStatusText(kNotImplemented));
            result.status = kNotImplemented;
        }
    }

    XmlCommand reply(RequestOptionNames::kRemoteCallFinish);
    reply.setUIntAttribute(callNames::kStatus, static_cast<uint32_t>(result.status));
    reply.setAttribute(callNames::kNodeName, getLocalNodeName());
    // Added even when there are no outputs, so a reply has its output element in each case.
    auto* output = new XmlCommand(callNames::kOutput);
    for (const auto& [name, value] : result.outputs)
        output->setAttribute(name, value);
    reply.addChild(output);
    std::string text = reply.serialize();
    std::string oneLine;
    for (char c : text)
        if (c != '\n' && c != '\r')
            oneLine += c;
    return oneLine;
}

std::string ClusterComm::getStatusText(int status)
{
    // Indexed by the status number, so the order of the texts must follow the status values, and a
    // new status needs its text at the matching place. With 18 texts, 17 is the last status that
    // has one, and 18 gets the fallback below.
    static const char* const texts[] = {
        "Remote call succeeded",
        "The remote call has not been made yet",
        "Remote call failed with an unspecified error",
        "Remote call failed because the versions are not compatible",
        "Remote call is not implemented",
        "Remote call function not found",
        "Connecting to remote server failed",
        "Remote call sending XML failed",
        "Remote call receiving XML failed",
        "Remote startTracking call failed",
        "Remote call stopTracking call failed",
        "Remote call deleteBitmap call failed",
        "The node not is not part of a cluster",
        "Only one set of input parameters is supported for this function",
        "No bitmap is available",
        "Remote startTracking call failed for some files",
        "Remote call stopTracking call failed for some files",
        "Remote call deleteBitmap call failed for some files",
    };
    if (status >= 0 && status < static_cast<int>(sizeof(texts) / sizeof(texts[0])))
        return texts[status];
    return "no descriptive error message found for errorcode " + std::to_string(status);
}

// Makes the call and reduces each node's result to its status, dropping the outputs. True when all
// nodes succeeded, which includes the case of no target nodes: the replies are then empty, and a
// caller who needs to know must look at them.
bool ClusterComm::callForStatus(const std::string& function, const std::vector<RemoteCallInputs>& inputs,
                                std::vector<ClusterReply>& replies)
{
    std::vector<RemoteCallResult> results;
    makeRemoteCall(function, inputs, results);
    replies.clear();
    bool all = true;
    for (const RemoteCallResult& result : results) {
        replies.push_back(ClusterReply{result.nodeName, result.status});
        all = all && result.status == kSucceeded;
    }
    return all;
}

// One input set per record, with numbers as decimal text and the volume GUID in the lower-case
// form without braces. An empty list still makes the call, with no input sets.
bool ClusterComm::startTracking(const std::vector<ClusterTrackingRecord>& records, std::vector<ClusterReply>& replies)
{
    std::vector<RemoteCallInputs> inputs;
    for (const ClusterTrackingRecord& record : records)
        inputs.push_back({{"filename", record.fileName},
                          {"volume-guid", wireGuid(record.volumeGuid)},
                          {"volume-id", record.volumeSignature},
                          {"file-id", std::to_string(record.fileId)},
                          {"file-size", std::to_string(record.fileSize)},
                          {"grain-size", std::to_string(record.blockSize)}});
    return callForStatus("start-tracking", inputs, replies);
}

bool ClusterComm::stopTracking(const std::vector<std::string>& files, std::vector<ClusterReply>& replies)
{
    std::vector<RemoteCallInputs> inputs;
    for (const std::string& file : files)
        inputs.push_back({{"filename", file}});
    return callForStatus("stop-tracking", inputs, replies);
}

// The mode travels under the attribute name "index".
bool ClusterComm::deleteBitmap(const std::vector<std::string>& files, int mode, std::vector<ClusterReply>& replies)
{
    std::vector<RemoteCallInputs> inputs;
    for (const std::string& file : files)
        inputs.push_back({{"filename", file}, {"index", std::to_string(mode)}});
    return callForStatus("delete-bitmap", inputs, replies);
}

bool ClusterComm::findWhereResourceRan(int type, const std::string& resource, uint64_t since,
                                       std::vector<ClusterNodesReply>& replies)
{
    std::vector<RemoteCallResult> results;
    // handleCall serves both function names with the same code, so the choice affects only the
    // name sent; the type goes along as an attribute either way.
    makeRemoteCall(type == kVirtualMachineResource ? "find-vm-hypervisors" : "find-hosts",
                   {{{"type", callResourceTypeText(type)}, {"id", resource}, {"since", std::to_string(since)}}}, results);
    replies.clear();
    bool all = true;
    for (const RemoteCallResult& result : results) {
        ClusterNodesReply reply;
        reply.node = result.nodeName;
        reply.status = result.status;
        // A node that failed still gets its reply, with its status and no nodes, so that the
        // caller sees which answers are lacking.
        if (result.status == kSucceeded)
            for (const auto& [name, value] : result.outputs)
                reply.nodes.insert(value);
        all = all && result.status == kSucceeded;
        replies.push_back(reply);
    }
    return all;
}

bool ClusterComm::syncBitmaps(std::vector<ClusterReply>& replies)
{
    // Sends one empty input set rather than none.
    return callForStatus("sync-bitmaps", {RemoteCallInputs()}, replies);
}

// Each reply's bitmaps run parallel to the files asked for: entry i belongs to files[i], and an
// empty text stands for a file the node named no bitmap for.
bool ClusterComm::getOldestBitmap(const std::vector<std::string>& files, std::vector<ClusterBitmapsReply>& replies)
{
    std::vector<RemoteCallInputs> inputs;
    for (const std::string& file : files)
        inputs.push_back({{"filename", file}});
    std::vector<RemoteCallResult> results;
    makeRemoteCall("get-oldest-bitmap", inputs, results);
    replies.clear();
    bool all = true;
    for (const RemoteCallResult& result : results) {
        ClusterBitmapsReply reply;
        reply.node = result.nodeName;
        reply.status = result.status;
        all = all && result.status == kSucceeded;
        if (result.status == kSucceeded)
            for (const std::string& file : files) {
                std::string bitmap;
                for (const auto& [name, value] : result.outputs) {
                    // Outputs come in pairs joined by a number: "filename3" holds a file and
                    // "bitmap3" its bitmap. For "filename3" the first digit is at 8, the 8
                    // characters before it match, and the suffix "3" leads to the bitmap. The file
                    // name must match exactly, letter case included.
                    const size_t digits = name.find_first_of("0123456789");
                    if (digits == std::string::npos || name.compare(0, digits, "filename") != 0 || value != file)
                        continue;
                    bitmap = getInputValue(result.outputs, "bitmap" + name.substr(digits));
                    break;
                }
                // Added even when empty; leaving it out would shift the entries of the files that
                // follow.
                reply.bitmaps.push_back(bitmap);
            }
        replies.push_back(reply);
    }
    return all;
}

// Goes out under one of two names that handleCall treats alike. A node without a cluster monitor
// answers kNotInCluster, which makes the whole result false.
bool ClusterComm::pruneTracking(int type, const std::string& resource, uint64_t cutoff,
                                std::vector<ClusterReply>& replies)
{
    return callForStatus(type == kVirtualMachineResource ? "prune-vm-tracking" : "prune-tracking",
                         {{{"type", callResourceTypeText(type)}, {"id", resource}, {"cutoff", std::to_string(cutoff)}}}, replies);
}

std::unique_ptr<ClusterComm> createClusterComm(const std::set<std::string>& hosts, bool includeLocal)
{
    {
        // An installed maker runs while the lock is held, so it must not call functions here that
        // take the lock. It gets the hosts but not includeLocal.
        std::lock_guard<std::mutex> hold(clusterCommLock);
        if (installedMaker)
            return installedMaker(hosts);
    }
    auto comm = std::make_unique<WindowsClusterComm>();
    comm->includeLocal = includeLocal;
    // An empty host list means no restriction, not an empty selection.
    comm->restrictToNodes = !hosts.empty();
    comm->nodeFilter.insert(hosts.begin(), hosts.end());
    return comm;
}

// An empty maker brings back the ordinary WindowsClusterComm.
void setClusterCommMaker(ClusterCommMaker maker)
{
    std::lock_guard<std::mutex> hold(clusterCommLock);
    installedMaker = std::move(maker);
}
