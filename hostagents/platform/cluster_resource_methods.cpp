/*
 * Runs the WMI methods of cluster resources and available disks by rewriting text files under the
 * platform root, and turns the effects on resource states into events. A resource method goes
 * through callClusterResourceMethod: under clusterFilesMutex() it reads a snapshot, applies the
 * script or the method's change function, and compares the snapshot with a second reading to
 * collect events, which are posted once the lock is gone. Changes scripted for later are kept as
 * pending keys in the resource's file, and re-reads of the object count them down until they
 * apply. AddToCluster takes its own path and posts no events.
 */
#include "hostagents/platform/cluster_resource_methods.h"

#include "hostagents/platform/atomic_file.h"
#include "hostagents/platform/clock.h"
#include "hostagents/platform/cluster_conf.h"
#include "hostagents/platform/cluster_wmi.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/wmi_method_handlers.h"
#include "hostagents/platform/platform_root.h"
#include "hostagents/platform/wmi_object_path.h"
#include "hostagents/platform/wmi_service_impl.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <set>

namespace platform {
namespace {

// Values of the state key in a resource's file, also published as the State property. The two
// pending values are what a reader sees between a delayed request and the moment its change
// applies.
constexpr uint32_t kResourceOnline = 2;
constexpr uint32_t kResourceOffline = 3;
constexpr uint32_t kResourceOnlinePending = 129;
constexpr uint32_t kResourceOfflinePending = 130;

// The cluster service's refusals, as its WMI provider passes them on.
constexpr uint32_t kErrorCircularDependency = 1059;
constexpr uint32_t kErrorDependencyNotFound = 5002;
constexpr uint32_t kErrorDependencyAlreadyExists = 5003;
constexpr uint32_t kErrorResourceNotFound = 5007;
constexpr uint32_t kErrorGroupNotFound = 5013;
constexpr uint32_t kErrorInvalidState = 5023;
constexpr uint32_t kErrorClusterNodeNotFound = 5042;
constexpr uint32_t kErrorDependencyNotAllowed = 5069;
constexpr uint32_t kErrorResourceOnline = 5019;
constexpr uint32_t kErrorObjectAlreadyExists = 5010;

using ClusterResourceChange = std::function<HRESULT(const ClusterConf& conf, const ClusterResourceConf& resource,
                                                    const ClusterMethodOutcome& outcome, const std::string& argument)>;

// Reads one in-parameter as UTF-8 text. A call without in-parameters, or without this one, gives
// an empty string, which the change functions then look up like any other name.
std::string clusterMethodArgument(const WmiMethodCall& call, const wchar_t* name)
{
    std::wstring text;
    if (call.in)
        if (const Variant* value = call.in->value(name))
            valueText(*value, text);
    return toUtf8(text);
}

// Hands the file's lines to the edit and maps a false from editClusterResourceFile to
// WBEM_E_FAILED. The change functions call it while changeClusterResource holds
// clusterFilesMutex().
HRESULT writeClusterResource(const ClusterResourceConf& resource,
                             const std::function<void(std::vector<std::string>& lines)>& edit)
{
    return editClusterResourceFile(resource, edit) ? WBEM_S_NO_ERROR : WBEM_E_FAILED;
}

// The three keys go together: if one stayed behind, such as an old pending.group, the next delayed
// change would carry out part of the previous one as well.
void clearClusterPending(std::vector<std::string>& lines)
{
    removeClusterKey(lines, "pending.state");
    removeClusterKey(lines, "pending.group");
    removeClusterKey(lines, "pending.after");
}

// The change shows later: the resource in its transitional state meanwhile (0 leaves the state alone).
HRESULT delayClusterChange(const ClusterResourceConf& resource, const ClusterMethodOutcome& outcome,
                           uint32_t transitional, uint32_t state, const std::string& group)
{
    // Traced for TakeOffline scripted to show after 3 re-reads: the file gets state=130,
    // pending.state=3 and pending.after=3. Two re-reads lower the count to 2 and 1, and the third
    // writes state=3 and drops the pending keys.
    return writeClusterResource(resource, [&](std::vector<std::string>& lines) {
        // A new request replaces a change still on its way, so a resource has at most one pending
        // change.
        clearClusterPending(lines);
        if (transitional != 0)
            setClusterKey(lines, "state", std::to_string(transitional));
        // A part that does not change is left out: an online or offline request writes
        // pending.state alone, a move pending.group alone. countDownClusterChange applies just the
        // parts it finds.
        if (state != 0)
            setClusterKey(lines, "pending.state", std::to_string(state));
        if (!group.empty())
            setClusterKey(lines, "pending.group", group);
        setClusterKey(lines, "pending.after",
                      outcome.effect == ClusterMethodOutcome::Effect::Never ? "never" : std::to_string(outcome.after));
    });
}

// The resources reached from the given one through dependencies (what it depends on, or what depends on it),
// itself included, the farthest first.
std::vector<const ClusterResourceConf*> clusterDependencyChain(const ClusterConf& conf,
                                                               const ClusterResourceConf& resource, bool dependents)
{
    // The vector serves as result and as work list: a resource appended here is expanded by a
    // later pass of the loop, which finds indirect links too. The pointers refer to
    // conf.resources, so conf must outlive the chain and stay unchanged.
    std::vector<const ClusterResourceConf*> chain{&resource};
    // Lower-cased names already in the chain. A resource joins only when its insertion is new, so
    // one reached by two ways is listed once and a circle in the files still ends the walk.
    std::set<std::wstring> seen{lowerAscii(fromUtf8(resource.name))};
    for (size_t n = 0; n < chain.size(); ++n) {
        for (const ClusterResourceConf& other : conf.resources) {
            bool linked = false;
            if (dependents) {
                for (const std::string& name : other.dependsOn)
                    linked = linked || equalsNoCase(fromUtf8(name), fromUtf8(chain[n]->name));
            } else {
                for (const std::string& name : chain[n]->dependsOn)
                    linked = linked || equalsNoCase(fromUtf8(name), fromUtf8(other.name));
            }
            if (linked && seen.insert(lowerAscii(fromUtf8(other.name))).second)
                chain.push_back(&other);
        }
    }
    // Reversed, so the given resource comes last. With C depending on B and B on A, the dependents
    // of A come out as C, B, A, the order for going offline, and the dependencies of C as A, B, C,
    // the order for coming online.
    return std::vector<const ClusterResourceConf*>(chain.rbegin(), chain.rend());
}

// Offline takes what depends on the resource offline with it, online brings what it depends on online first, as
// the cluster service does.
HRESULT changeClusterState(const ClusterConf& conf, const ClusterResourceConf& resource,
                           const ClusterMethodOutcome& outcome, uint32_t state, uint32_t transitional)
{
    // Nothing to do only when no change is pending either. A resource that is offline but has a
    // pending move goes on, since the request has to replace that move.
    if (resource.state == state && resource.pendingAfter == 0 && !resource.pendingNever)
        return WBEM_S_NO_ERROR;
    // A change that shows later, or never, is recorded on this resource alone. Its dependency
    // chain is left as it is, now and when the countdown ends.
    if (outcome.effect != ClusterMethodOutcome::Effect::Done)
        return delayClusterChange(resource, outcome, transitional, state, "");
    // Going offline walks what depends on the resource, coming online what it depends on. Each
    // step is its own file write, in the order of the chain.
    for (const ClusterResourceConf* each : clusterDependencyChain(conf, resource, state == kResourceOffline)) {
        // A neighbour already in the wanted state needs no write. The requested resource is
        // written even then, because its pending keys may have to go.
        if (each->state == state && each != &resource)
            continue;
        HRESULT hr = writeClusterResource(*each, [&](std::vector<std::string>& lines) {
            if (each == &resource)
                clearClusterPending(lines);
            setClusterKey(lines, "state", std::to_string(state));
        });
        if (hr != WBEM_S_NO_ERROR)
            return hr;
    }
    return WBEM_S_NO_ERROR;
}

// The unnamed last parameter is there because the entries of the method table share one signature;
// this method takes no argument from the call.
HRESULT takeClusterResourceOffline(const ClusterConf& conf, const ClusterResourceConf& resource,
                                   const ClusterMethodOutcome& outcome, const std::string&)
{
    return changeClusterState(conf, resource, outcome, kResourceOffline, kResourceOfflinePending);
}

HRESULT bringClusterResourceOnline(const ClusterConf& conf, const ClusterResourceConf& resource,
                                   const ClusterMethodOutcome& outcome, const std::string&)
{
    return changeClusterState(conf, resource, outcome, kResourceOnline, kResourceOnlinePending);
}

// Used by an immediate move and by the last step of a countdown, so that both leave the same lines
// in the file.
void moveClusterResourceLines(std::vector<std::string>& lines, const ClusterGroupConf& group)
{
    setClusterKey(lines, "group", group.name);
    // A group runs on its owner node, and its resources with it.
    if (!group.owner.empty())
        setClusterKey(lines, "owner", group.owner);
}

HRESULT moveClusterResource(const ClusterConf& conf, const ClusterResourceConf& resource,
                            const ClusterMethodOutcome& outcome, const std::string& groupName)
{
    // From here on the group's name comes from the configuration and not from the caller, so the
    // file gets the spelling the group itself has.
    const ClusterGroupConf* group = findClusterGroup(conf, groupName);
    if (!group)
        return hresultFromWin32(kErrorGroupNotFound);
    // The resource is in that group already: success, with nothing written and so nothing
    // announced.
    if (equalsNoCase(fromUtf8(resource.group), fromUtf8(group->name)))
        return WBEM_S_NO_ERROR;
    // Both zeros leave the state out of it: the resource keeps its present state while the move is
    // pending, and only the group is recorded for later.
    if (outcome.effect != ClusterMethodOutcome::Effect::Done)
        return delayClusterChange(resource, outcome, 0, 0, group->name);
    return writeClusterResource(resource, [&](std::vector<std::string>& lines) {
        clearClusterPending(lines);
        moveClusterResourceLines(lines, *group);
    });
}

// Looks at direct dependencies only; indirect ones take clusterDependencyChain.
bool clusterDependsOn(const ClusterResourceConf& resource, const std::string& name)
{
    for (const std::string& dependency : resource.dependsOn)
        if (equalsNoCase(fromUtf8(dependency), fromUtf8(name)))
            return true;
    return false;
}

// The outcome is unused because a new dependency is written at once, whatever delay a script
// names. The checks run before the write, so a refusal leaves the file untouched. With B depending
// on A, a call on A that names B finds B among the dependents of A and is refused with 1059.
HRESULT addClusterDependency(const ClusterConf& conf, const ClusterResourceConf& resource,
                             const ClusterMethodOutcome&, const std::string& dependencyName)
{
    const ClusterResourceConf* dependency = findClusterResource(conf, dependencyName);
    if (!dependency)
        return hresultFromWin32(kErrorResourceNotFound);
    if (clusterDependsOn(resource, dependency->name))
        return hresultFromWin32(kErrorDependencyAlreadyExists);
    // A dependency on itself, or on a resource that already depends on it, would make a circle.
    for (const ClusterResourceConf* above : clusterDependencyChain(conf, resource, true))
        if (above == dependency)
            return hresultFromWin32(kErrorCircularDependency);
    // The cluster keeps a resource and what it depends on in one group, so that they move together.
    if (!equalsNoCase(fromUtf8(resource.group), fromUtf8(dependency->group)))
        return hresultFromWin32(kErrorDependencyNotAllowed);
    // The key may occur several times, one line for each dependency, so a line is added and the
    // existing ones stay.
    return writeClusterResource(
        resource, [&](std::vector<std::string>& lines) { addClusterKey(lines, "dependson", dependency->name); });
}

HRESULT removeClusterDependency(const ClusterConf& conf, const ClusterResourceConf& resource,
                                const ClusterMethodOutcome&, const std::string& dependencyName)
{
    const ClusterResourceConf* dependency = findClusterResource(conf, dependencyName);
    if (!dependency)
        return hresultFromWin32(kErrorResourceNotFound);
    // A resource that exists but is no direct dependency is an error here, unlike in
    // removeClusterPossibleOwner, where taking away a node that is not listed succeeds.
    if (!clusterDependsOn(resource, dependency->name))
        return hresultFromWin32(kErrorDependencyNotFound);
    return writeClusterResource(resource, [&](std::vector<std::string>& lines) {
        removeClusterKeyValue(lines, "dependson", dependency->name);
    });
}

HRESULT removeClusterPossibleOwner(const ClusterConf& conf, const ClusterResourceConf& resource,
                                   const ClusterMethodOutcome&, const std::string& nodeName)
{
    const ClusterNodeConf* node = findClusterNode(conf, nodeName);
    if (!node)
        return hresultFromWin32(kErrorClusterNodeNotFound);
    // No possibleowner line: every node may own the resource.
    std::vector<std::string> owners = resource.possibleOwners;
    // The implied list is written out in full so that one name can be taken from it. With nodes
    // N1, N2 and N3 and no possibleowner line, removing N2 leaves lines for N1 and N3.
    if (owners.empty())
        for (const ClusterNodeConf& each : conf.nodes)
            owners.push_back(each.name);
    std::vector<std::string> kept;
    for (const std::string& owner : owners)
        if (!equalsNoCase(fromUtf8(owner), fromUtf8(node->name)))
            kept.push_back(owner);
    // Nothing was taken out, so the node was no possible owner to begin with and the file can stay
    // as it is.
    if (kept.size() == owners.size())
        return WBEM_S_NO_ERROR;
    // A resource without any possible owner could run nowhere; the file would read as "every node" besides.
    if (kept.empty())
        return hresultFromWin32(kErrorInvalidState);
    return writeClusterResource(resource, [&](std::vector<std::string>& lines) {
        // The old lines are dropped before the remaining owners are added back, one line each;
        // without this step the removed node would still be listed and the others would be listed
        // twice.
        removeClusterKey(lines, "possibleowner");
        for (const std::string& owner : kept)
            addClusterKey(lines, "possibleowner", owner);
    });
}

// The cluster's files for a method call (the caller holds clusterFilesMutex()); false when they cannot be read.
bool readClusterConfForCall(ClusterConf& conf, bool withResourcesToAppear)
{
    // The handlers answer with status codes, so a file error is turned into false here. Exceptions
    // of other types pass through.
    try {
        conf = readClusterConf(withResourcesToAppear);
        return true;
    } catch (const ClusterFileError&) {
        return false;
    }
}

// The cluster drops a deleted resource from the dependencies of the resources that depended on it; an online
// resource cannot be deleted.
HRESULT deleteClusterResource(const ClusterConf& conf, const ClusterResourceConf& resource,
                              const ClusterMethodOutcome&, const std::string&)
{
    // A resource with a change on its way is refused like an online one, even if its state reads
    // offline and the change is only a move to another group.
    if (resource.state == kResourceOnline || resource.pendingAfter != 0 || resource.pendingNever)
        return hresultFromWin32(kErrorResourceOnline);
    // References go first and the file last: if a write fails on the way, the deletion stops with
    // the resource still there, and no dependent is left naming a resource that is gone.
    for (const ClusterResourceConf& other : conf.resources)
        if (&other != &resource && clusterDependsOn(other, resource.name))
            if (HRESULT hr = writeClusterResource(other, [&](std::vector<std::string>& lines) {
                    removeClusterKeyValue(lines, "dependson", resource.name);
                });
                hr != WBEM_S_NO_ERROR)
                return hr;
    return ::unlink(resource.file.c_str()) == 0 ? WBEM_S_NO_ERROR : WBEM_E_FAILED;
}

// AddToCluster of an available disk: a Physical Disk resource, offline, in the available-storage group (GroupType
// 2), named "Cluster Disk <n>" with the first number no resource has, its private properties naming the disk's
// identity. Scripted "after <n>": the resource appears n seconds of the platform clock after the call.
HRESULT addClusterDisk(WmiMethodCall& call)
{
    // Outside the cluster's namespace, or without a cluster folder, the computed classes do not
    // exist and the call is handed to classFileMethodAnswer.
    if (!hasClusterWmiClasses(call.nameSpace))
        return classFileMethodAnswer(call);
    // The target's ID is the disk's identity, as addClusterStorageClasses publishes it for
    // MSCluster_AvailableDisk.
    std::wstring id;
    if (const Variant* value = call.target->value(L"ID"))
        valueText(*value, id);
    std::lock_guard<std::mutex> lock(clusterFilesMutex());
    ClusterConf conf;
    // Resources that are still to appear are read too, so that a second call finds the disk taken
    // and the number used before the first call's resource shows.
    if (!readClusterConfForCall(conf, true))
        return WBEM_E_FAILED;
    const ClusterDiskConf* disk = nullptr;
    std::string identity;
    for (const ClusterDiskConf& each : conf.disks) {
        const std::string eachId = clusterDiskIdentity(each.disk);
        // The first disk with this identity is taken. A disk with an empty identity is passed
        // over, so an empty ID matches nothing and identity is non-empty from here on.
        if (!disk && !eachId.empty() && equalsNoCase(fromUtf8(eachId), id)) {
            disk = &each;
            identity = eachId;
        }
    }
    if (!disk)
        return WBEM_E_NOT_FOUND;
    ClusterMethodOutcome outcome;
    if (const ClusterMethodOutcome* scripted = disk->outcome("AddToCluster"))
        outcome = *scripted;
    // A scripted answer without effect comes before the checks below, so it is given even for a
    // disk that a resource holds already.
    if (outcome.effect == ClusterMethodOutcome::Effect::None)
        return outcome.result;
    // Whether the disk is taken is decided by identity and not by name, so a resource with a name
    // of its own is found as well.
    for (const ClusterResourceConf& resource : conf.resources)
        if (equalsNoCase(fromUtf8(clusterResourceDiskIdentity(resource)), fromUtf8(identity)))
            return hresultFromWin32(kErrorObjectAlreadyExists);
    const ClusterGroupConf* storage = nullptr;
    for (const ClusterGroupConf& group : conf.groups)
        if (!storage && group.type == 2)
            storage = &group;
    if (!storage)
        return hresultFromWin32(kErrorGroupNotFound);
    // Both the resource name and the file name have to be free. If a resource is called Cluster
    // Disk 1 and a file cluster-disk-2.conf holds a resource of another name, the loop passes 1
    // and 2 and settles on 3, so no existing file is overwritten.
    int number = 1;
    std::string name, file;
    for (;; ++number) {
        name = "Cluster Disk " + std::to_string(number);
        file = platformPath("cluster/resources/cluster-disk-" + std::to_string(number) + ".conf");
        struct stat st {};
        if (!findClusterResource(conf, name) && ::stat(file.c_str(), &st) != 0)
            break;
    }
    // An identity in braces is a GUID and goes into DiskIdGuid with type 1; otherwise it is a
    // signature and goes into DiskSignature with type 0. front() needs a non-empty identity, which
    // the search above ensures.
    const bool gpt = identity.front() == '{';
    std::string text = "name=" + name + "\ntype=Physical Disk\nstate=3\n";
    if (!storage->owner.empty())
        text += "owner=" + storage->owner + "\n";
    text += "group=" + storage->name + "\nprivate.DiskIdType=" + (gpt ? "1" : "0") + "\n" +
            (gpt ? "private.DiskIdGuid=" : "private.DiskSignature=") + identity + "\n";
    // The appearance time is absolute, in milliseconds of the platform clock: a call at 1000000
    // scripted after 5 writes appears=1005000. The seconds are widened to 64 bits before the
    // multiplication.
    if (outcome.effect == ClusterMethodOutcome::Effect::After) {
        const int64_t nowMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(clock().now().time_since_epoch()).count();
        text += "appears=" + std::to_string(nowMs + int64_t(outcome.after) * 1000) + "\n";
    }
    if (writeFileAtomically(file, text) != 0)
        return WBEM_E_FAILED;
    return outcome.result;
}

// A resource's state change as the cluster service announces it.
struct ClusterStateEvent {
    std::string resource;
    // The node the change is announced for: when an online resource moves, the old owner in the
    // first event and the new owner in the second.
    std::string node;
    uint32_t state = 0;
};

// The state changes between two readings of the cluster: a resource whose state changed on its node; an online
// resource whose group moved to another node goes offline on the old node and comes to its state on the new one.
std::vector<ClusterStateEvent> clusterStateChanges(const ClusterConf& before)
{
    // The second reading happens under the lock the caller has held since the first, so no other
    // method call or countdown here gets between them. If it fails, the change stays made but no
    // events are reported.
    ClusterConf after;
    if (!readClusterConfForCall(after, false))
        return {};
    std::vector<ClusterStateEvent> events;
    for (const ClusterResourceConf& now : after.resources) {
        // Resources are matched by name. One that is new has no earlier state to compare, and a
        // deleted one is missing from the second reading, so neither gives an event.
        const ClusterResourceConf* was = findClusterResource(before, now.name);
        if (!was)
            continue;
        // An online resource moved from N1 to N2 gives state 3 on N1 and then state 2 on N2. One
        // that was not online gives nothing for the move itself and is judged by its state alone.
        if (!equalsNoCase(fromUtf8(was->owner), fromUtf8(now.owner)) && was->state == kResourceOnline) {
            events.push_back({now.name, was->owner, kResourceOffline});
            events.push_back({now.name, now.owner, now.state});
        } else if (was->state != now.state) {
            events.push_back({now.name, now.owner, now.state});
        }
    }
    return events;
}

// Posted once the cluster's files are released: a watcher woken by the event may read them at once.
void postClusterStateChanges(const std::wstring& nameSpace, const std::vector<ClusterStateEvent>& events)
{
    constexpr uint64_t kFileTimeOfUnixEpoch = 116444736000000000ULL;
    const auto sinceEpoch = clock().now().time_since_epoch();
    // FILETIME counts 100-nanosecond steps from 1601, so microseconds since the Unix epoch are
    // multiplied by 10 and added to the constant. One second after that epoch gives
    // 116444736010000000. The events of one call share this time.
    const uint64_t now =
        kFileTimeOfUnixEpoch + uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(sinceEpoch).count()) * 10;
    for (const ClusterStateEvent& event : events)
        postRepositoryEvent(
            nameSpace, L"MSCluster_EventResourceStateChange",
            {{L"EventObjectName", fromUtf8(event.resource)},
             {L"EventObjectPath", L"MSCluster_Resource.Name=" + quotePathValue(fromUtf8(event.resource))},
             {L"EventNode", fromUtf8(event.node)},
             {L"EventNewState", std::to_wstring(event.state)},
             {L"TIME_CREATED", std::to_wstring(now)}});
}

// One method call on a resource: its scripted outcome (success and the change made at once when it has none), the
// cluster's refusal of a request it cannot carry out, and the change with the state changes it announces.
HRESULT changeClusterResource(WmiMethodCall& call, const char* method, const wchar_t* parameter,
                              const ClusterResourceChange& change, std::vector<ClusterStateEvent>& events)
{
    std::wstring name;
    if (const Variant* value = call.target->value(L"Name"))
        valueText(*value, name);
    // Held from the first reading through the change to the second reading, and released on
    // return, before the caller posts the events.
    std::lock_guard<std::mutex> lock(clusterFilesMutex());
    ClusterConf conf;
    if (!readClusterConfForCall(conf, false))
        return WBEM_E_FAILED;
    const ClusterResourceConf* resource = findClusterResource(conf, toUtf8(name));
    if (!resource)
        return WBEM_E_NOT_FOUND;
    ClusterMethodOutcome outcome;
    if (const ClusterMethodOutcome* scripted = resource->outcome(method))
        outcome = *scripted;
    // The script answers without a change: its result is returned, no file is written and events
    // stays empty.
    if (outcome.effect == ClusterMethodOutcome::Effect::None)
        return outcome.result;
    const std::string argument = parameter ? clusterMethodArgument(call, parameter) : std::string();
    // What the change function reports, a refusal or a failed write, takes precedence over the
    // scripted result, and no state changes are collected.
    if (HRESULT refused = change(conf, *resource, outcome, argument); refused != WBEM_S_NO_ERROR)
        return refused;
    events = clusterStateChanges(conf);
    // The change is done by now, yet the caller gets the scripted result, which need not be
    // success.
    return outcome.result;
}

HRESULT callClusterResourceMethod(WmiMethodCall& call, const char* method, const wchar_t* parameter,
                                  const ClusterResourceChange& change)
{
    if (!hasClusterWmiClasses(call.nameSpace))
        return classFileMethodAnswer(call);
    std::vector<ClusterStateEvent> events;
    const HRESULT result = changeClusterResource(call, method, parameter, change, events);
    // After a failure the list is empty and nothing is posted. The lock was released when
    // changeClusterResource returned.
    postClusterStateChanges(call.nameSpace, events);
    return result;
}

// A re-read of a resource with a change on its way counts down to the change.
bool countDownClusterChange(const WbemObjectPath& path, std::vector<ClusterStateEvent>& events)
{
    // The path must have a key, since keys[0] is read without a test here; rereadClusterResource
    // lets only paths with exactly one key through.
    std::lock_guard<std::mutex> lock(clusterFilesMutex());
    ClusterConf conf;
    if (!readClusterConfForCall(conf, false))
        return false;
    const ClusterResourceConf* resource = findClusterResource(conf, toUtf8(path.keys[0].value));
    if (!resource || resource->pendingAfter == 0)
        return false;
    // Looked up before the edit, while the snapshot is at hand. If the pending group no longer
    // exists this is null, and the countdown ends without a move.
    const ClusterGroupConf* group =
        resource->pendingGroup.empty() ? nullptr : findClusterGroup(conf, resource->pendingGroup);
    const bool changed = editClusterResourceFile(*resource, [&](std::vector<std::string>& lines) {
        // The count includes the re-read that applies the change: with pending.after=2 the first
        // re-read writes 1 and the second makes the change.
        if (resource->pendingAfter > 1) {
            setClusterKey(lines, "pending.after", std::to_string(resource->pendingAfter - 1));
            return;
        }
        // The pending keys go in the same edit that applies the change, so it cannot be applied a
        // second time by the next re-read.
        clearClusterPending(lines);
        if (resource->pendingState != 0)
            setClusterKey(lines, "state", std::to_string(resource->pendingState));
        if (group)
            moveClusterResourceLines(lines, *group);
    });
    // A mere step of the count gets here as well; owner and state are then the same in both
    // readings and no event results.
    if (changed)
        events = clusterStateChanges(conf);
    return changed;
}

bool rereadClusterResource(const std::wstring& nameSpace, const std::wstring& objectPath)
{
    WbemObjectPath path;
    // The path has to name the object by a single key, whose value is taken as the resource's
    // name. The result is true when the file was rewritten, also for a mere step of the count.
    if (!hasClusterWmiClasses(nameSpace) || !parseObjectPath(objectPath, path) || path.keys.size() != 1)
        return false;
    std::vector<ClusterStateEvent> events;
    const bool changed = countDownClusterChange(path, events);
    postClusterStateChanges(nameSpace, events);
    return changed;
}

} // namespace

void registerClusterResourceMethods()
{
    // One row for each method: its WMI name, the in-parameter passed on as the argument (null for
    // none), and the function that makes the change.
    struct Method {
        const char* name;
        const wchar_t* parameter;
        HRESULT (*change)(const ClusterConf&, const ClusterResourceConf&, const ClusterMethodOutcome&,
                          const std::string&);
    };
    // The names have to match the method declarations in the MSCluster_Resource class text of
    // cluster_wmi.cpp, and the parameters their in lines. A new method needs an entry in both
    // places.
    static const Method methods[] = {
        {"TakeOffline", nullptr, takeClusterResourceOffline},
        {"BringOnline", nullptr, bringClusterResourceOnline},
        {"MoveToNewGroup", L"Group", moveClusterResource},
        {"AddDependency", L"Resource", addClusterDependency},
        {"RemoveDependency", L"Resource", removeClusterDependency},
        {"RemovePossibleOwner", L"NodeName", removeClusterPossibleOwner},
        {"DeleteResource", nullptr, deleteClusterResource},
    };
    // Each handler keeps its own copy of the row. The row holds only pointers to literals and
    // functions, so the handlers stay valid after this function returns.
    for (const Method& m : methods)
        registerWmiMethodHandler(L"MSCluster_Resource", fromUtf8(m.name), [m](WmiMethodCall& call) {
            return callClusterResourceMethod(call, m.name, m.parameter, m.change);
        });
    registerWmiObjectReadHandler(L"MSCluster_Resource", rereadClusterResource);
    registerWmiMethodHandler(L"MSCluster_AvailableDisk", L"AddToCluster", addClusterDisk);
}

} // namespace platform
