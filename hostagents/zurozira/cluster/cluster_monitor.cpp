/*
 * Follows on which node the cluster's SQL Server and virtual machine resources run, and keeps that
 * in two files. The constructor loads the state records and squares them with the cluster; the
 * background thread then logs where each resource is and handles state-change events one by one.
 * Online events from any node go to the moves log, while the state records change on events of the
 * reference node. recordsMutex_ guards the records and their file, movesMutex_ the moves log, and
 * no method here holds both at once. Other threads read the records, reset one, or query and prune
 * the log.
 */
#include "hostagents/zurozira/cluster/cluster_monitor.h"

#include "hostagents/platform/clock.h"
#include "hostagents/platform/files.h"
#include "hostagents/platform/registry.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/wmi_types.h"
#include "hostagents/zurozira/cluster/cluster.h"
#include "hostagents/zurozira/cluster/cluster_change_tracking.h"
#include "hostagents/zurozira/cluster/cluster_sql_resources.h"
#include "hostagents/zurozira/cluster/windows_cluster.h"
#include "hostagents/zurozira/common/wmi_enumerator.h"
#include "hostagents/zurozira/common/wmi_instance.h"
#include "hostagents/zurozira/common/wmi_requestor.h"
#include "hostagents/zurozira/core/error_names.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "rux/common/utils/string_utils.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>

namespace {

constexpr const char* kClusterNamespace = "root\\mscluster";
constexpr const char* kResourceQuery =
    "SELECT * FROM MSCluster_Resource WHERE type = 'SQL Server' OR type = 'Virtual Machine Configuration'";
// Matches by resource name, where kResourceQuery goes by type. The patterns cover the default
// instance "SQL Server", a named one such as "SQL Server (INST1)", and two naming forms of virtual
// machine configurations; a resource renamed to something else raises no event here.
constexpr const char* kEventQuery =
    "SELECT * FROM MSCluster_EventResourceStateChange WHERE EventObjectName = 'SQL Server' OR EventObjectName LIKE "
    "'SQL Server (%)' OR EventObjectName LIKE 'Virtual Machine Configuration %' OR EventObjectName LIKE 'SCVMM % "
    "Configuration%'";
constexpr const wchar_t* kInstallKey = L"Software\\Talvoro Inc\\ZurOzira";
constexpr const wchar_t* kInstallValue = L"InstallDirectory";
constexpr const char* kDefaultInstallDir = "C:\\Program Files\\Talvoro";
constexpr int32_t kEventOnline = 2;
constexpr int32_t kEventOffline = 3;
// The probing connection is opened again at the first event after this many seconds.
constexpr int64_t kProbeLifeSeconds = 900;
// A failed probing connection is tried again after this pause, so that a cluster service that is down is not
// hammered.
constexpr int64_t kProbeRetryPauseMs = 10000;
// How long one wait for an event lasts before the thread looks whether it is to stop.
constexpr int32_t kEventWaitSliceMs = 1000;
// Ticks of 100 nanoseconds from the start of 1601, where Windows file times begin, to the start of
// 1970.
constexpr uint64_t kFileTimeOfUnixEpoch = 116444736000000000ULL;

// Atomic so that getInstance() can read it without the mutex. The mutex serves
// startClusterMonitor, where two callers at once could otherwise each create a monitor on the same
// two files.
std::atomic<WindowsClusterMonitor*> processMonitor{nullptr};
std::mutex processMonitorMutex;

std::string installDirectory()
{
    platform::RegistryValueData value;
    if (platform::registry().queryValue(platform::RegistryRoot::LocalMachine, kInstallKey, kInstallValue, value) != 0 ||
        (value.type != platform::REG_SZ && value.type != platform::REG_EXPAND_SZ))
        return kDefaultInstallDir;
    std::wstring text = platform::fromUtf16Le(value.data);
    // Registry text may carry its terminating null. "C:\T" stored with it is 5 characters long and
    // is cut to 4; without a null, find gives npos and min keeps the whole length. Left in, the
    // null would end up in the middle of the joined paths.
    text.resize(std::min(text.size(), text.find(L'\0')));
    return text.empty() ? kDefaultInstallDir : platform::toUtf8(text);
}

// The current time in the unit used for the observations: microseconds times 10 are 100-nanosecond
// ticks. One second after the Unix epoch gives 116444736000000000 + 10000000 = 116444736010000000.
uint64_t fileTimeNow()
{
    const auto sinceEpoch = platform::clock().now().time_since_epoch();
    return kFileTimeOfUnixEpoch +
           uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(sinceEpoch).count()) * 10;
}

// Cuts at the first dot, so "node1.corp.local" becomes "node1"; a name without a dot stays whole,
// because substr takes npos as "to the end".
std::string nodeLabel(const std::string& node) { return node.substr(0, node.find('.')); }

// Cluster and events may give a node's short or full name; both compare equal here, whatever the
// case.
bool sameNode(const std::string& a, const std::string& b) { return equalsNoCase(nodeLabel(a), nodeLabel(b)); }

// The part of an application path after its first backslash (all of it without one).
std::string afterFirstBackslash(const std::string& path)
{
    // For a SQL Server path: "SQLNET\INST1" gives "INST1", and "SQLNET" stays "SQLNET".
    const size_t backslash = path.find('\\');
    return backslash == std::string::npos ? path : path.substr(backslash + 1);
}

std::string localNodeName(const Cluster& cluster)
{
    const auto* windowsCluster = dynamic_cast<const WindowsCluster*>(&cluster);
    // Any other kind of cluster gives an empty name, and the monitor then has no node it would
    // recognise as its own.
    return windowsCluster ? windowsCluster->getLocalNodeName() : std::string();
}

} // namespace

// May be called repeatedly: the first call on a cluster host creates the monitor, later ones find
// it, and start() does nothing when the thread is already there. False means that the host is in
// no cluster, not that the thread failed to start.
bool startClusterMonitor()
{
    std::shared_ptr<Cluster> cluster = Cluster::getInstance(false);
    if (!cluster) {
        LOG_INFO("This host is not part of cluster\n");
        return false;
    }
    std::lock_guard<std::mutex> hold(processMonitorMutex);
    WindowsClusterMonitor* monitor = processMonitor.load();
    if (!monitor) {
        // Never freed: the remote calls and the backups reach it for the life of the process.
        monitor = new WindowsClusterMonitor(*cluster, localNodeName(*cluster));
        processMonitor.store(monitor);
    }
    monitor->start();
    return true;
}

// Null until startClusterMonitor has stored a monitor, so callers have to test the result. The
// pointer is published before start() is called, so a monitor may be seen whose thread is not yet
// running.
WindowsClusterMonitor* WindowsClusterMonitor::getInstance() { return processMonitor.load(); }

WindowsClusterMonitor::WindowsClusterMonitor(const Cluster& cluster, const std::string& referenceNode)
    : referenceNode_(referenceNode)
{
    const std::string configFolder = platform::joinWindowsPath(installDirectory(), "config");
    stateFilePath_ = platform::joinWindowsPath(configFolder, "clusterState.txt");
    movesFilePath_ = platform::joinWindowsPath(configFolder, "ResourceState.txt");
    // reconcile, saveState and findRecord work on the records without locking; their callers hold
    // this mutex. It is not recursive, so taking it inside them would deadlock.
    std::lock_guard<std::mutex> hold(recordsMutex_);
    std::string text;
    if (platform::files().readFile(stateFilePath_, text)) {
        resources_ = parseMonitoredResources(text);
    } else {
        LOG_DEBUG("Failed to open cluster state stream\n");
        // A file that is there but cannot be read is not replaced by what this start knows: its records would
        // be lost.
        platform::FileStatus status;
        stateUnreadable_ = platform::files().getStatus(stateFilePath_, status);
    }
    // Comes after loading, since it compares the loaded records with the cluster, and before
    // saving, so that the file starts out with the corrected state.
    reconcile(cluster);
    saveState();
}

// The thread has to be joined before the members go away: it uses them, and destroying a joinable
// std::thread ends the process.
WindowsClusterMonitor::~WindowsClusterMonitor() { stop(); }

void WindowsClusterMonitor::start()
{
    // A thread that has returned but was not joined is still joinable, so a repeated call does not
    // start a second one.
    if (thread_.joinable() || running_)
        return;
    thread_ = std::thread([this] { run(); });
}

// Sets the flag and waits for the thread to notice it. That takes up to one event wait of a
// second, or a probe retry pause of 10 seconds, plus any WMI call under way. The monitor thread
// itself must not call it, as it would be joining itself.
void WindowsClusterMonitor::stop()
{
    stopping_ = true;
    if (thread_.joinable())
        thread_.join();
}

void WindowsClusterMonitor::reconcile(const Cluster& cluster)
{
    // Fixed before the loop, because the loop itself adds records. Tested anew for each
    // application, it would be true for the first one only, and the others would get no record.
    const bool loadedNone = resources_.empty();
    for (const Cluster::HostedApplication& application : cluster.getHostedApplications()) {
        if (loadedNone) {
            MonitoredResource record;
            record.name = application.name;
            for (const Cluster::ApplicationNode& node : application.nodes) {
                // The first active node is taken; an application that is active nowhere gets a
                // record with an empty active node.
                if (node.state == kClusterNodeActive) {
                    record.activeNode = node.name;
                    break;
                }
            }
            resources_.push_back(record);
            continue;
        }
        for (MonitoredResource& record : resources_) {
            if (!equalsNoCase(record.name, application.name))
                continue;
            for (const Cluster::ApplicationNode& node : application.nodes) {
                // Acts in one case: the application is active on this node while the record names
                // another. With a record of NODE2, reference node NODE1 and an application active
                // on node1.corp.local, tracking stops and the record becomes NODE1. An application
                // that has moved away from this node leaves its record unchanged.
                if (node.state != kClusterNodeActive || sameNode(record.activeNode, node.name) ||
                    !isReferenceNode(node.name))
                    continue;
                // The application came to this node while nobody watched: the changes tracked before are not
                // the whole story any more.
                LOG_DEBUG("Cluster status is different from on disk status for %s. Stopping change tracking for the "
                          "app\n",
                          application.name);
                stopChangeTracking(record.name);
                record.failoverState = false;
                record.previousActiveNodes.clear();
                record.activeNode = referenceNode_;
                break;
            }
        }
    }
}

void WindowsClusterMonitor::saveState()
{
    // Keeps the records in memory but off the disk, so that the unreadable file is not
    // overwritten.
    if (stateUnreadable_)
        return;
    // Written after each change, so a restart finds the last known state. A failed write is only
    // logged; the records in memory stay valid and the next save writes them all again.
    if (!platform::files().writeFileAtomically(stateFilePath_, formatMonitoredResources(resources_), 0644))
        LOG_DEBUG("Failed to open cluster state stream\n");
}

// The pointer leads into resources_, so it holds only while the caller keeps recordsMutex_ and
// adds no record.
MonitoredResource* WindowsClusterMonitor::findRecord(const std::string& name)
{
    for (MonitoredResource& record : resources_)
        if (equalsNoCase(record.name, name))
            return &record;
    return nullptr;
}

bool WindowsClusterMonitor::isReferenceNode(const std::string& node) const { return sameNode(node, referenceNode_); }

// Returns a copy, so the caller can go through it without the lock while events keep changing the
// records.
std::vector<MonitoredResource> WindowsClusterMonitor::getResources() const
{
    std::lock_guard<std::mutex> hold(recordsMutex_);
    return resources_;
}

// Declares the resource to be settled on this node: no failover pending, no earlier nodes. An
// unknown name changes nothing and also returns true, so the result does not tell whether there
// was such a record.
bool WindowsClusterMonitor::resetResource(const std::string& name)
{
    std::lock_guard<std::mutex> hold(recordsMutex_);
    MonitoredResource* record = findRecord(name);
    if (!record)
        return true;
    record->previousActiveNodes.clear();
    record->activeNode = referenceNode_;
    record->failoverState = false;
    saveState();
    return true;
}

void WindowsClusterMonitor::run()
{
    running_ = true;
    WmiRequestor connection(kClusterNamespace, "", "");
    if (!connection.connect()) {
        LOG_INFO("Couldn't connect to namespace: %s\n", kClusterNamespace);
        return;
    }
    // Where each resource runs now, all stamped with the start.
    const uint64_t started = fileTimeNow();
    if (std::shared_ptr<WmiEnumerator> resources = connection.execQuery(kResourceQuery)) {
        while (std::shared_ptr<WmiInstance> resource = resources->next(platform::WBEM_INFINITE)) {
            ResourceInfo info;
            info.time = started;
            info.fromClusterResource(connection, *resource);
            recordResourceMove(info);
        }
    }
    std::shared_ptr<WmiEnumerator> events = connection.execNotificationQuery(kEventQuery);
    if (!events)
        return;
    std::unique_ptr<WmiRequestor> probe;
    int64_t lastProbe = 0;
    for (;;) {
        std::shared_ptr<WmiInstance> event = events->next(kEventWaitSliceMs);
        if (!event) {
            // A null event means either that the wait ran out or that something went wrong. Only
            // the timeout goes on, and only while no stop is asked for; any other result ends the
            // thread, and no later event is recorded.
            if (events->lastResult() == platform::WBEM_S_TIMEDOUT && !stopping_)
                continue;
            return;
        }
        // Renewed when an event arrives, not by a timer, so a connection that has been idle for
        // hours is replaced before it is used.
        if (!renewProbe(probe, lastProbe))
            return;
        ResourceInfo info;
        // Set before the lookup, whose result is not tested: an event whose resource the query
        // does not find still reaches handleStateChange with its node.
        info.node = event->getStringProperty("EventNode");
        lookUpResource(*probe, event->getStringProperty("EventObjectName"), info);
        handleStateChange(*event, info);
    }
}

bool WindowsClusterMonitor::renewProbe(std::unique_ptr<WmiRequestor>& probe, int64_t& lastProbe)
{
    const int64_t now = platform::unixSeconds();
    // With lastProbe at 1000 the connection still serves an event at 1900 (900 seconds) and is
    // replaced at 1901.
    if (probe && now - lastProbe <= kProbeLifeSeconds)
        return true;
    for (;;) {
        probe = std::make_unique<WmiRequestor>(kClusterNamespace, "", "");
        if (probe->connect())
            break;
        LOG_WARN("Couldn't connect to namespace %s: %s\n", kClusterNamespace, probe->getLastErrorText());
        // Tested after each failed attempt. Without it a cluster service that stays down would
        // keep this loop going, and stop() would wait in join() without end.
        if (stopping_)
            return false;
        platform::sleepMs(kProbeRetryPauseMs);
    }
    LOG_DEBUG("WindowsClusterMonitor: Creating new WmiRequestor for probing cluster resource events\n");
    // The time from before the retries, so waiting for the service counts towards the new
    // connection's life.
    lastProbe = now;
    return true;
}

bool WindowsClusterMonitor::lookUpResource(WmiRequestor& requestor, const std::string& name, ResourceInfo& info)
{
    // The name stands between single quotes in the query, hence wqlLiteral: a bare quote in a
    // resource name would end the text early.
    const std::string query = "SELECT * FROM MSCluster_Resource WHERE Name='" + wqlLiteral(name) + "'";
    std::shared_ptr<WmiEnumerator> found = requestor.execQuery(query);
    if (!found) {
        LOG_WARN("Could not execute query %s: %s\n", query, requestor.getLastErrorText());
        return false;
    }
    std::shared_ptr<WmiInstance> resource = found->next(platform::WBEM_INFINITE);
    if (!resource) {
        LOG_WARN("Could not find resource %s: %s\n", name, wbemErrorName(found->lastResult()));
        return false;
    }
    if (!info.fromClusterResource(requestor, *resource)) {
        LOG_WARN("Failed to create a ResourceInfo from cluster resource %s\n", name);
        return false;
    }
    return true;
}

void WindowsClusterMonitor::handleStateChange(const WmiInstance& event, ResourceInfo& info)
{
    const int32_t newState = event.getIntProperty("EventNewState");
    const std::string name = event.getStringProperty("EventObjectName");
    info.time = event.getUInt64Property("TIME_CREATED");
    // States in between or failed ones leave no trace: a new state of 4, for instance, returns
    // here without a log line, an observation or a record change.
    if (newState != kEventOnline && newState != kEventOffline)
        return;
    const bool online = newState == kEventOnline;
    info.state = online ? ResourceInfo::kOnline : ResourceInfo::kOffline;
    // Done for every node and before recordsMutex_ is taken, so the moves log learns of hosts
    // other than this one. Offline events are not written, as findResourceHosts looks only at
    // online observations.
    if (online)
        recordResourceMove(info);
    const char* stateName = online ? "online" : "offline";
    if (info.type == ResourceInfo::kVirtualMachineResource)
        LOG_INFO("Hyper-V VM %s (%s) is %s on node %s\n", info.appName, name, stateName, info.node);
    else if (info.type == ResourceInfo::kSqlServerResource)
        LOG_INFO("SQL Server instance %s (%s) is %s on node %s\n", info.appName, name, stateName, info.node);
    // From here on only events of this node count. A resource that goes offline here and comes up
    // elsewhere therefore keeps its failover state until it comes back or is reset.
    if (!isReferenceNode(info.node))
        return;
    std::lock_guard<std::mutex> hold(recordsMutex_);
    // A default instance's record bears the bare network name, its resource "<name>\MSSQLSERVER".
    MonitoredResource* record = nullptr;
    for (MonitoredResource& each : resources_) {
        if (info.matches(each.name)) {
            record = &each;
            break;
        }
    }
    if (!record)
        return;
    if (online) {
        record->previousActiveNodes.clear();
        record->activeNode = info.node;
        record->failoverState = false;
    } else {
        // The active node has to be saved before it is cleared. A record active on N1 becomes
        // previous nodes [N1], active node empty and failover true; a later online event on N1
        // clears the list, sets N1 again and drops the flag.
        record->previousActiveNodes.push_back(record->activeNode);
        record->activeNode.clear();
        record->failoverState = true;
    }
    saveState();
}

// Ends file change tracking for the application of this name, so that changes gathered before it
// moved are not taken for complete. It works in two steps: first the discovered applications that
// match are collected, then the files of each are released. Without a tracking component or a
// match it just logs.
void WindowsClusterMonitor::stopChangeTracking(const std::string& name)
{
    ClusterChangeTracking* tracking = clusterChangeTracking();
    if (!tracking) {
        LOG_DEBUG("WindowsClusterMonitor::stopChangeTracking: no change tracking in this program; %s left as it is\n",
                  name);
        return;
    }
    std::vector<ClusterDiscoveredApplication> affected;
    for (const ClusterDiscoveredApplication& application : tracking->discoverApplications()) {
        // The two kinds are named differently: a SQL Server application by the part of its path
        // after the network name, so path "SQLNET\INST1" matches the record "INST1", a Hyper-V one
        // by its name.
        if ((application.type == "SQLServer" && equalsNoCase(afterFirstBackslash(application.path), name)) ||
            (application.type == "Microsoft Hyper-V VSS Writer" && equalsNoCase(application.name, name)))
            affected.push_back(application);
    }
    std::unique_ptr<ClusterFileTracking> tracker = tracking->makeTracker();
    if (affected.empty()) {
        LOG_DEBUG("No affected applications found for %s. Ignoring failover notification\n", name);
        return;
    }
    for (const ClusterDiscoveredApplication& application : affected) {
        if (application.writerName != "SqlServerWriter" && application.writerName != "Microsoft Hyper-V VSS Writer") {
            LOG_WARN("Skipping app type %s\n", application.writerName);
            continue;
        }
        for (const std::wstring& file : application.files)
            if (tracker->isTracked(file))
                tracker->stopTracking(file);
    }
}

void WindowsClusterMonitor::recordResourceMove(const ResourceInfo& info)
{
    // Shared with pruning, which reads the file and later replaces it: a line appended between
    // those two steps would be lost.
    std::lock_guard<std::mutex> hold(movesMutex_);
    std::unique_ptr<platform::AppendStream> log = platform::files().openAppend(movesFilePath_, 0644);
    if (!log) {
        LOG_WARN("Failed to open %s for appending\n", movesFilePath_);
        return;
    }
    const std::string line = info.write() + "\r\n";
    // The close is tested as well, because buffered data may fail to reach the file only then. A
    // failure costs this one observation and does not stop the monitor.
    if (!log->write(line.data(), line.size()) || !log->close())
        LOG_WARN("Failed to append to %s: %s\n", movesFilePath_, SystemError().message());
}

// The caller holds movesMutex_. False leaves the lines untouched, which lets pruning tell an
// unreadable file from an empty one.
bool WindowsClusterMonitor::readMoves(std::vector<std::string>& lines)
{
    std::string text;
    if (!platform::files().readFile(movesFilePath_, text))
        return false;
    lines = textFileLines(text);
    return true;
}

// Gives the nodes on which the resource was online at some point from the given time on. An
// unreadable log gives an empty set, the same as a resource that was not observed.
std::set<std::string> WindowsClusterMonitor::findResourceHosts(int32_t type, const std::string& name, uint64_t since)
{
    std::lock_guard<std::mutex> hold(movesMutex_);
    std::vector<std::string> lines;
    readMoves(lines);
    // By time; of two observations with one time the first read counts.
    std::map<uint64_t, ResourceInfo> online;
    for (const std::string& line : lines) {
        ResourceInfo info = ResourceInfo::read(line);
        if (info.type == type && info.state == ResourceInfo::kOnline && info.matches(name))
            online.emplace(info.time, info);
    }
    std::set<std::string> hosts;
    for (auto newest = online.rbegin(); newest != online.rend(); ++newest) {
        // The node goes in before the time is tested, because the last observation before the
        // limit tells where the resource was at that moment. With A at 100, B at 200, C at 300 and
        // a limit of 250, C and B are taken and the loop stops before A.
        hosts.insert(newest->second.node);
        if (newest->first < since)
            break;
    }
    return hosts;
}

void WindowsClusterMonitor::pruneOldResourceMoves(int32_t type, const std::string& name, uint64_t cutoff)
{
    std::lock_guard<std::mutex> hold(movesMutex_);
    std::vector<std::string> lines;
    // Going on with no lines would replace the log by an empty file.
    if (!readMoves(lines))
        return;
    auto isResource = [&](const ResourceInfo& info) { return info.type == type && info.matches(name); };
    // The newest observation before the cut-off still tells where the resource was at the cut-off.
    uint64_t keep = 0;
    for (const std::string& line : lines) {
        ResourceInfo info = ResourceInfo::read(line);
        if (isResource(info) && info.time < cutoff)
            keep = std::max(keep, info.time);
    }
    std::string kept;
    for (const std::string& line : lines) {
        if (line.empty())
            continue;
        ResourceInfo info = ResourceInfo::read(line);
        // Lines of other resources are copied unchanged. For this one, times 100, 200 and 300 with
        // a cut-off of 250 make keep 200, so only the line of 100 goes.
        if (!isResource(info) || info.time >= keep)
            kept += line + "\r\n";
    }
    // The shortened log is written beside the old one and then takes its name, so a failed write
    // leaves the existing log whole.
    const std::string newPath = movesFilePath_ + ".new";
    if (!platform::files().writeFileAtomically(newPath, kept, 0644)) {
        LOG_WARN("pruneOldResourceMoves: Failed to write %s: %s\n", newPath, SystemError().message());
        return;
    }
    if (!platform::files().rename(newPath, movesFilePath_)) {
        // Created before the logging and the unlink, either of which could change the system's
        // last error.
        SystemError error;
        LOG_WARN("pruneOldResourceMoves: Failed to rename %s to %s: %s\n", newPath, movesFilePath_, error.message());
        platform::files().unlink(newPath);
    }
}
