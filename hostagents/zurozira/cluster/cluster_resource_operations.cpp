/*
 * Looks up resources of a Windows failover cluster through WMI and changes them: takes them
 * offline or online, moves them between groups, and edits dependencies and possible owners. A
 * change fetches the method's input object, fills its one parameter and runs the method on the
 * resource's relative path. If the method answers with the generic failure, the cluster is read
 * again for about a minute, and the change counts as done if it took effect after all. Moving a
 * resource builds on the offline and online operations, and adding a dependency builds on moving.
 */
#include "hostagents/zurozira/cluster/cluster_resource_operations.h"

#include "hostagents/platform/clock.h"
#include "hostagents/platform/wmi_types.h"
#include "hostagents/zurozira/cluster/bus_rescan_lock.h"
#include "hostagents/zurozira/common/bstr_text.h"
#include "hostagents/zurozira/common/wmi_enumerator.h"
#include "hostagents/zurozira/common/wmi_instance.h"
#include "hostagents/zurozira/common/wmi_requestor.h"
#include "hostagents/zurozira/constants/ms_cluster_wmi_names.h"
#include "hostagents/zurozira/core/error_names.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "rux/common/utils/string_utils.h"

#include <functional>

namespace names = MsClusterWmiNames;

namespace {

constexpr platform::HRESULT kGenericFailure = platform::WBEM_E_FAILED; // the only result whose effect is checked
constexpr int64_t kFirstCheckPauseMs = 1000;
constexpr int64_t kCheckPauseMs = 3000;
// 21 rounds of 3 s make 63 s, a little longer than the 60 s that TakeOffline and BringOnline get
// as their time-out. Raising the time-out without the rounds would let a check give up while the
// change may still be under way.
constexpr int kCheckRounds = 21;
// Six misses with a 3 s pause after each cost a caller 18 s, plus the time of the queries.
constexpr int kLookupAttempts = 6;
constexpr int kRereadRetries = 5;
constexpr uint32_t kTimeOutSeconds = 60;

// Values of the State property of MSCluster_Resource. The three pending ones must stay
// consecutive, since isTransitionalState tests them as a range.
constexpr uint32_t kStateInitializing = 1;
constexpr uint32_t kStateOnline = 2;
constexpr uint32_t kStateOffline = 3;
constexpr uint32_t kStateFailed = 4;
constexpr uint32_t kStatePending = 128;
constexpr uint32_t kStateOnlinePending = 129;
constexpr uint32_t kStateOfflinePending = 130;

uint32_t resourceState(const WmiInstance& resource) { return resource.getUInt32Property(names::kState); }

// Transitional are 1 and 128 to 130. Failed (4) counts as steady, and so does a number not listed
// above, such as 0, which the offline and online operations then refuse as not proper.
bool isTransitionalState(uint32_t state)
{
    return state == kStateInitializing || (state >= kStatePending && state <= kStateOfflinePending);
}

// What one operation logs when it cannot call its method; the GetMethod and SpawnInstance texts of the offline and
// online operations name the resource (a "%s" before the code), the others do not.
struct ResourceMethod {
    const char* name;
    const char* parameter;
    // This text and the next are format strings for logMethodStepFailure. Their placeholders must
    // agree with textsNameResource: a "%s" for the path before the code when it is true, the code
    // alone when it is false.
    const char* getMethodFailed;
    const char* spawnFailed;
    // Logged without arguments, like enumerationFailed, so neither may hold a placeholder.
    const char* noInput;
    const char* enumerationFailed;
    bool textsNameResource;
};

// TakeOffline and BringOnline take a number and are called through callStateMethod; the four
// methods after them take a name and are called through the callResourceMethod overload for text.
const ResourceMethod kTakeOffline{
    names::kMethodTakeOffline,
    names::kParameterTimeOut,
    "offlineClusterResource - GetMethod for TakeOffline failed for resource %s. Error code = 0x%x\n",
    "offlineClusterResource - SpawnInstance for TakeOffline failed for resource %s. Error code = 0x%x\n",
    "offlineClusterResource - Failed to find MSCluster_Resource class\n",
    "offlineClusterResource - enumerateClasses of MSCluster_LogicalElement failed\n",
    true};
const ResourceMethod kBringOnline{
    names::kMethodBringOnline,
    names::kParameterTimeOut,
    "onlineClusterResource - GetMethod for BringOnline failed for resource %s. Error code = 0x%x\n",
    "onlineClusterResource - SpawnInstance for BringOnline failed for resource %s. Error code = 0x%x\n",
    "onlineClusterResource - Failed to find MSCluster_Resource class\n",
    "onlineClusterResource - enumerateClasses of MSCluster_LogicalElement failed\n",
    true};
const ResourceMethod kMoveToNewGroup{names::kMethodMoveToNewGroup,
                                     names::kParameterGroup,
                                     "changeResourceGroup - GetMethod for MoveToNewGroup failed. Error code = 0x%x\n",
                                     "changeResourceGroup - SpawnInstance for MoveToNewGroup failed. Error code = 0x%x\n",
                                     "changeResourceGroup - input parameter for MoveToNewGroup is NULL\n",
                                     "changeResourceGroup - enumerateClasses of MSCluster_LogicalElement failed\n",
                                     false};
const ResourceMethod kAddDependency{names::kMethodAddDependency,
                                    names::kParameterResource,
                                    "addResourceDependency - GetMethod for AddDependency failed. Error code = 0x%x\n",
                                    "addResourceDependency - SpawnInstance for AddDependency failed. Error code = 0x%x\n",
                                    "addResourceDependency - input parameter for AddDependency is NULL\n",
                                    "addResourceDependency - enumerateClasses of MSCluster_LogicalElement failed\n",
                                    false};
const ResourceMethod kRemoveDependency{
    names::kMethodRemoveDependency,
    names::kParameterResource,
    "removeResourceDependency - GetMethod for RemoveDependency failed. Error code = 0x%x\n",
    "removeResourceDependency - SpawnInstance for RemoveDependency failed. Error code = 0x%x\n",
    "removeResourceDependency - input parameter for RemoveDependency is NULL\n",
    "removeResourceDependency - enumerateClasses of MSCluster_LogicalElement failed\n",
    false};
const ResourceMethod kRemovePossibleOwner{
    names::kMethodRemovePossibleOwner,
    names::kParameterNodeName,
    "setPossibleOwners - GetMethod for RemovePossibleOwner failed. Error code = 0x%x\n",
    "setPossibleOwners - SpawnInstance for RemovePossibleOwner failed. Error code = 0x%x\n",
    "setPossibleOwners - input parameter for RemovePossibleOwner is NULL\n",
    "setPossibleOwners - enumerateClasses of MSCluster_LogicalElement failed\n",
    false};

void logMethodStepFailure(const ResourceMethod& method, const char* text, const std::string& resourcePath,
                          platform::HRESULT hr)
{
    // Passing the path to a text without "%s" would put it in the place of the code. The cast
    // prints a negative HRESULT as its usual eight hex digits, such as 0x80041001 for the generic
    // failure.
    if (method.textsNameResource)
        LOG_WARN(text, resourcePath, static_cast<uint32_t>(hr));
    else
        LOG_WARN(text, static_cast<uint32_t>(hr));
}

// A fresh input-parameter object of the method, found through the class list below MSCluster_LogicalElement as
// the provider publishes it; empty after logging why not.
std::shared_ptr<WmiInstance> resourceMethodInput(WmiRequestor& requestor, const ResourceMethod& method,
                                                 const std::string& resourcePath)
{
    std::shared_ptr<WmiEnumerator> classes = requestor.enumerateClasses(names::kClassLogicalElement);
    if (!classes) {
        LOG_WARN(method.enumerationFailed);
        return nullptr;
    }
    std::shared_ptr<WmiInstance> resourceClass;
    // Looks for the class definition, not for an instance, because the method signatures belong to
    // the class. Without a match resourceClass stays empty, and the noInput text at the end
    // reports it.
    while (std::shared_ptr<WmiInstance> each = classes->next(platform::WBEM_INFINITE)) {
        if (each->getStringProperty(names::kClassProperty) == names::kClassResource) {
            resourceClass = each;
            break;
        }
    }
    std::shared_ptr<WmiInstance> input;
    if (resourceClass) {
        BstrText methodName(method.name);
        platform::WbemObjectPtr signature;
        // Only the input signature is asked for; the null stands in the place of the output
        // signature.
        platform::HRESULT hr = resourceClass->getObject()->getMethod(methodName.get(), &signature, nullptr);
        if (!platform::succeeded(hr)) {
            logMethodStepFailure(method, method.getMethodFailed, resourcePath, hr);
            return nullptr;
        }
        // GetMethod can succeed and still give no signature, namely for a method without input
        // parameters. That case falls through to the noInput warning.
        if (signature) {
            platform::WbemObjectPtr instance;
            // The signature is itself a class definition; the call needs an instance of it to
            // carry the parameter value.
            hr = signature->spawnInstance(&instance);
            if (!platform::succeeded(hr)) {
                logMethodStepFailure(method, method.spawnFailed, resourcePath, hr);
                return nullptr;
            }
            if (instance)
                input = std::make_shared<WmiInstance>(instance);
        }
    }
    if (!input)
        LOG_WARN(method.noInput);
    return input;
}

// Calls the method on the resource with its one parameter. False when the call could not be made (logged);
// otherwise `result` holds what the method answered.
bool callResourceMethod(WmiRequestor& requestor, const ResourceMethod& method, const std::string& resourcePath,
                        const std::function<platform::HRESULT(WmiInstance& input)>& putParameter,
                        platform::HRESULT& result)
{
    // The input object is built anew for every call, so no parameter value carries over from an
    // earlier one.
    std::shared_ptr<WmiInstance> input = resourceMethodInput(requestor, method, resourcePath);
    if (!input || !platform::succeeded(putParameter(*input)))
        return false;
    std::shared_ptr<WmiInstance> output;
    // From here on the answer is true even if the method failed; the failure is in `result`.
    // Callers need the difference: only a method that was really called can have changed the
    // cluster, so only then do they check for a late effect.
    result = requestor.execMethod(resourcePath, method.name, input, output);
    return true;
}

// For the methods whose parameter is a string: a group, resource or node name. Capturing by
// reference is possible because the lambda runs before this function returns.
bool callResourceMethod(WmiRequestor& requestor, const ResourceMethod& method, const std::string& resourcePath,
                        const std::string& text, platform::HRESULT& result)
{
    return callResourceMethod(
        requestor, method, resourcePath, [&](WmiInstance& input) { return input.putString(method.parameter, text); },
        result);
}

// For TakeOffline and BringOnline, whose one parameter is the time-out.
bool callStateMethod(WmiRequestor& requestor, const ResourceMethod& method, const std::string& resourcePath,
                     platform::HRESULT& result)
{
    return callResourceMethod(
        requestor, method, resourcePath,
        [&](WmiInstance& input) {
            platform::Variant timeOut;
            // WMI carries 32-bit integers in VT_I4 variants, unsigned ones too, hence the signed
            // cast.
            timeOut.vt = platform::VT_I4;
            timeOut.lVal = static_cast<int32_t>(kTimeOutSeconds);
            return input.put(method.parameter, timeOut);
        },
        result);
}

// Until the resource leaves a transitional state: at most 21 re-reads 3 s apart. The resource read last, empty
// when it could not be read again.
std::shared_ptr<WmiInstance> awaitSteadyState(WmiRequestor& requestor, std::shared_ptr<WmiInstance> resource)
{
    // The state is tested before each pause, so a steady resource comes back at once. After 21
    // rounds the resource is returned even if it is still in transition; callers must therefore
    // look at its state and not take a non-empty result for a steady one.
    for (int round = 0; round < kCheckRounds && resource && isTransitionalState(resourceState(*resource)); ++round) {
        platform::sleepMs(kCheckPauseMs);
        resource = refreshClusterResource(requestor, resource);
    }
    return resource;
}

// After the generic failure of TakeOffline or BringOnline: a pause, then re-reads 3 s apart while the resource
// stays in the method's pending state. The state read last; 0 when the resource could not be read again.
uint32_t pollStateAfterFailure(WmiRequestor& requestor, const std::shared_ptr<WmiInstance>& resource,
                               uint32_t pendingState)
{
    // Without this pause the first re-read could still show the state from before the call. That
    // is not the pending state, so the loop below would end at once and report a failure too
    // early.
    platform::sleepMs(kFirstCheckPauseMs);
    std::shared_ptr<WmiInstance> current = refreshClusterResource(requestor, resource);
    // Any state other than the pending one ends the loop, whether it is the wanted one or not; the
    // caller compares. With the first pause the wait is 64 s at most, plus the reads.
    for (int round = 0; round < kCheckRounds && current && resourceState(*current) == pendingState; ++round) {
        platform::sleepMs(kCheckPauseMs);
        current = refreshClusterResource(requestor, current);
    }
    // 0 equals none of the states the callers compare with, so a resource that cannot be read
    // counts as a failed change.
    return current ? resourceState(*current) : 0;
}

// Re-reads the resource and waits for a steady state; empty (after a warning) when it can no longer be read.
std::shared_ptr<WmiInstance> steadyResource(WmiRequestor& requestor, const std::shared_ptr<WmiInstance>& resource,
                                            const char* operation)
{
    // The object passed in holds the state of the time it was read, which may be long past, so the
    // first step is a new read.
    std::shared_ptr<WmiInstance> current = refreshClusterResource(requestor, resource);
    if (current)
        current = awaitSteadyState(requestor, current);
    // `current` is empty here, so the message takes the path from the object passed in.
    if (!current)
        LOG_WARN("%s - Cluster resource %s cannot be read any more\n", operation, resource->getRelPath());
    return current;
}

// The group of the object (6 attempts, a 3-second pause after each miss); empty after the warning.
std::shared_ptr<WmiInstance> findResourceGroup(WmiRequestor& requestor, const std::string& resourcePath,
                                               const std::string& resourceName, const char* missText)
{
    // A query without a result set and one with an empty set both count as a miss, but only the
    // second is logged at debug level. missText must hold exactly one "%s", for the resource name.
    for (int attempt = 0; attempt < kLookupAttempts; ++attempt) {
        std::shared_ptr<WmiEnumerator> groups = requestor.associatorsOf(resourcePath, names::kClassResourceGroup);
        if (std::shared_ptr<WmiInstance> group = groups ? groups->next(platform::WBEM_INFINITE) : nullptr)
            return group;
        if (groups)
            LOG_DEBUG(missText, resourceName);
        platform::sleepMs(kCheckPauseMs);
    }
    LOG_WARN(missText, resourceName);
    return nullptr;
}

// Whether any resource associated with the object through the dependency association has the path; false also
// when the query gives no result set.
bool dependencyLinks(WmiRequestor& requestor, const std::string& objectPath, const std::string& resourcePath,
                     bool& answered)
{
    // The empty arguments leave role and result class open, so resources at either end of the
    // dependency association are returned. `answered` lets the caller tell a query without a
    // result set from one without a match, as both return false.
    std::shared_ptr<WmiEnumerator> related =
        requestor.associatorsOf(objectPath, names::kClassResourceToDependentResource, "", "", "", "", "");
    answered = related != nullptr;
    // WMI object paths do not depend on letter case, so an exact comparison could miss the
    // resource.
    while (std::shared_ptr<WmiInstance> each = related ? related->next(platform::WBEM_INFINITE) : nullptr)
        if (equalsNoCase(each->getRelPath(), resourcePath))
            return true;
    return false;
}

// Checks, after the first pause, up to 21 times 3 s apart, whether the condition holds.
bool checkRepeatedly(int64_t firstPauseMs, const std::function<bool()>& holds)
{
    // Zero skips the first pause, for a caller whose first check should come at once.
    if (firstPauseMs > 0)
        platform::sleepMs(firstPauseMs);
    for (int round = 0; round < kCheckRounds; ++round) {
        // The check comes before the pause, so a condition that already holds costs no extra wait.
        // If it never holds, the function takes the first pause plus 63 s, and the time of the
        // checks themselves.
        if (holds())
            return true;
        platform::sleepMs(kCheckPauseMs);
    }
    return false;
}

// Holds the disk manager's bus-rescan lock in shared mode for its life; the lock released is the one taken, even
// when the disk manager installs its lock meanwhile.
class SharedBusRescanHold {
public:
    // The pointer is read once and kept, which is what pairs the unlock with the lock. While no
    // lock is installed it is null, and both constructor and destructor do nothing.
    SharedBusRescanHold() : lock_(busRescanLock())
    {
        if (lock_)
            lock_->lockBusRescan();
    }
    ~SharedBusRescanHold()
    {
        if (lock_)
            lock_->unlockBusRescan();
    }
    // A copy would unlock a second time for a single lock call.
    SharedBusRescanHold(const SharedBusRescanHold&) = delete;
    SharedBusRescanHold& operator=(const SharedBusRescanHold&) = delete;

private:
    // Borrowed, not owned: it must outlive this object, which calls it once more in the
    // destructor.
    BusRescanLock* lock_;
};

} // namespace

// Opens its own connection, so it needs no requestor from the caller. Empty on a failed
// connection, a failed query or no match, each with its own warning.
std::shared_ptr<WmiInstance> getClusterResourceByName(const std::string& name)
{
    WmiRequestor requestor(names::kNamespace, "", "");
    if (!requestor.connect()) {
        LOG_WARN("getClusterResourceByName - Failed to connect to mscluster namespace\n");
        return nullptr;
    }
    // Quoted, so that a name holding "'" cannot end the literal and select another resource.
    const std::string query = std::string(names::kQueryResourceByNamePrefix) + wqlLiteral(name) + "'";
    std::shared_ptr<WmiEnumerator> found = requestor.execQuery(query);
    if (!found) {
        LOG_WARN("getClusterResourceByName - Could not execute query %s: %s", query,
                 wbemErrorName(requestor.getLastError()));
        return nullptr;
    }
    // Only the first match is taken. Both an empty result and a failed read give an empty pointer;
    // the enumerator's last result in the warning tells them apart.
    std::shared_ptr<WmiInstance> resource = found->next(platform::WBEM_INFINITE);
    if (!resource)
        LOG_WARN("getClusterResourceByName - Could not find resource %s: %s", name, wbemErrorName(found->lastResult()));
    return resource;
}

// Finds the resource that is associated with another cluster object, following the association
// from that object's path. A null object gives an empty result at once.
std::shared_ptr<WmiInstance> getClusterResource(WmiRequestor& requestor, const std::shared_ptr<WmiInstance>& object)
{
    if (!object)
        return nullptr;
    const std::string path = object->getRelPath();
    for (int attempt = 0; attempt < kLookupAttempts; ++attempt) {
        std::shared_ptr<WmiEnumerator> resources = requestor.associatorsOf(path, names::kClassResource);
        if (std::shared_ptr<WmiInstance> resource = resources ? resources->next(platform::WBEM_INFINITE) : nullptr)
            return resource;
        // Misses are logged at debug level only, and giving up after the sixth is not logged at
        // all, so a caller that needs the resource has to report it.
        if (resources)
            LOG_DEBUG("getClusterResource - Couldn't retrieve MSCluster_Resource for object: %s\n", path);
        platform::sleepMs(kCheckPauseMs);
    }
    return nullptr;
}

// Returns a new object and leaves the one passed in with its old values, so callers must go on
// with the result. Empty when the object is null or can no longer be read.
std::shared_ptr<WmiInstance> refreshClusterResource(WmiRequestor& requestor, const std::shared_ptr<WmiInstance>& object)
{
    if (!object)
        return nullptr;
    return requestor.getInstance(object->getRelPath(), kRereadRetries);
}

// Takes the name from the cluster itself; the constant serves only when the query returns no
// group.
std::string getAvailableStorageGroupName(WmiRequestor& requestor)
{
    if (std::shared_ptr<WmiInstance> group = requestor.queryFirstInstance(names::kQueryResourceGroupsOfType2))
        return group->getStringProperty(names::kName);
    return names::kAvailableStorageGroup;
}

// Returns 0 when the resource is offline already, when TakeOffline succeeds, or when it reports
// the generic failure but the resource goes offline all the same; otherwise -1. A resource in
// transition is first given time to settle.
int offlineClusterResource(WmiRequestor& requestor, const std::shared_ptr<WmiInstance>& resource)
{
    if (!resource) {
        LOG_WARN("offlineClusterResource - input is null\n");
        return -1;
    }
    std::shared_ptr<WmiInstance> current = steadyResource(requestor, resource, "offlineClusterResource");
    if (!current)
        return -1;
    const std::string path = current->getRelPath();
    const uint32_t state = resourceState(*current);
    if (state == kStateOffline) {
        LOG_WARN("offlineClusterResource - Cluster resource %s is already offline\n", path);
        return 0;
    }
    // Refuses a failed resource (4), which onlineClusterResource accepts, and one that is still in
    // transition after the wait.
    if (state != kStateOnline) {
        LOG_WARN("offlineClusterResource - Cluster resource %s is not in proper state %d\n", path, state);
        return -1;
    }
    platform::HRESULT hr = 0;
    if (!callStateMethod(requestor, kTakeOffline, path, hr))
        return -1;
    // A success code ends the operation; the state is not read again.
    if (platform::succeeded(hr))
        return 0;
    LOG_WARN("offlineClusterResource - Could not execute TakeOffline for resource %s. Error code = 0x%x\n", path,
             static_cast<uint32_t>(hr));
    // The order of the two tests matters: any other error returns at once, without up to 64 s of
    // polling. Example: the generic failure, a 1 s pause, state 130, a 3 s pause, then state 3
    // gives 0; a return to state 2 gives -1.
    if (hr != kGenericFailure || pollStateAfterFailure(requestor, current, kStateOfflinePending) != kStateOffline)
        return -1;
    LOG_INFO("offlineClusterResource - TakeOffline for resource %s failed. Still the resource has gone offline\n", path);
    return 0;
}

// The counterpart of offlineClusterResource, with the same return values. It also starts from the
// failed state, so it can bring back a resource that the cluster gave up on.
int onlineClusterResource(WmiRequestor& requestor, const std::shared_ptr<WmiInstance>& resource)
{
    if (!resource) {
        LOG_WARN("onlineClusterResource - input is null\n");
        return -1;
    }
    std::shared_ptr<WmiInstance> current = refreshClusterResource(requestor, resource);
    if (current)
        LOG_DEBUG("onlineClusterResource - Enter Cluster resource %s state %d\n", current->getRelPath(),
                  resourceState(*current));
    // Does what steadyResource does, but in two steps, so that the state found on entry is logged
    // before the wait changes it.
    current = current ? awaitSteadyState(requestor, current) : nullptr;
    if (!current) {
        LOG_WARN("%s - Cluster resource %s cannot be read any more\n", "onlineClusterResource", resource->getRelPath());
        return -1;
    }
    const std::string path = current->getRelPath();
    const uint32_t state = resourceState(*current);
    if (state == kStateOnline) {
        LOG_DEBUG("onlineClusterResource - Cluster resource %s is already online", path);
        return 0;
    }
    // Besides the transitional states this refuses any number without a constant above.
    if (state != kStateOffline && state != kStateFailed) {
        LOG_WARN("onlineClusterResource - Cluster resource %s is not in proper state %d\n", path, state);
        return -1;
    }
    platform::HRESULT hr = 0;
    if (!callStateMethod(requestor, kBringOnline, path, hr))
        return -1;
    if (platform::succeeded(hr))
        return 0;
    LOG_WARN("onlineClusterResource - Could not execute BringOnline for resource %s. Error code = 0x%x\n", path,
             static_cast<uint32_t>(hr));
    if (hr != kGenericFailure)
        return -1;
    // The state is kept because it is logged whether or not the resource came online. From offline
    // (3) the expected path is 129, then 2; ending in 4 gives -1.
    const uint32_t last = pollStateAfterFailure(requestor, current, kStateOnlinePending);
    LOG_INFO("onlineClusterResource - Cluster resource %s new state %d\n", path, last);
    if (last != kStateOnline)
        return -1;
    LOG_INFO("onlineClusterResource - BringOnline for resource %s failed. Still it had came online\n", path);
    return 0;
}

// Moves the resource in fixed steps: find its present group, take it offline, move it and, if
// asked, bring it online. Because the offline step comes before the move, a caller must not take
// -1 to mean that nothing has changed.
int changeResourceGroup(WmiRequestor& requestor, const std::shared_ptr<WmiInstance>& resource,
                        const std::string& groupName, bool bringOnline)
{
    if (!resource || groupName.empty())
        return -1;
    const std::string path = resource->getRelPath();
    const std::string name = resource->getStringProperty(names::kName);
    std::shared_ptr<WmiInstance> group = findResourceGroup(
        requestor, path, name, "changeResourceGroup - Couldn't retrieve MSCluster_ResourceGroup for resource: %s\n");
    if (!group)
        return -1;
    // Nothing to move, so the resource is neither taken offline nor, whatever bringOnline says,
    // brought online.
    if (equalsNoCase(group->getStringProperty(names::kName), groupName)) {
        LOG_INFO("changeResourceGroup - resource %s is already is group %s\n", name, groupName);
        return 0;
    }
    // Also passes for a resource that is offline already, which then goes straight to the move.
    if (offlineClusterResource(requestor, resource) != 0) {
        LOG_WARN("changeResourceGroup - Failed to offline resource %s\n", name);
        return -1;
    }
    platform::HRESULT hr = 0;
    if (!callResourceMethod(requestor, kMoveToNewGroup, path, groupName, hr))
        return -1;
    if (!platform::succeeded(hr)) {
        LOG_WARN("changeResourceGroup - Could not execute MoveToNewGroup for resource %s, new group=%s. Error code = "
                 "0x%x\n",
                 name, groupName, static_cast<uint32_t>(hr));
        bool moved = false;
        if (hr == kGenericFailure) {
            std::shared_ptr<WmiInstance> current = refreshClusterResource(requestor, resource);
            platform::sleepMs(kFirstCheckPauseMs);
            moved = current && equalsNoCase(current->getStringProperty(names::kOwnerGroup), groupName);
            // The evidence of a late move is the OwnerGroup property of a fresh read. The loop
            // ends as soon as it names the new group, or when the resource cannot be read; in the
            // second case `moved` is false and the move counts as failed.
            for (int round = 0; round < kCheckRounds && current && !moved; ++round) {
                platform::sleepMs(kCheckPauseMs);
                current = refreshClusterResource(requestor, resource);
                moved = current && equalsNoCase(current->getStringProperty(names::kOwnerGroup), groupName);
            }
        }
        if (!moved) {
            LOG_WARN("changeResourceGroup - Failed move resource %s to new group %s\n", name, groupName);
            return -1;
        }
        LOG_WARN("changeResourceGroup - MoveToNewGroup for resource %s to new group=%s failed. Still the resource has "
                 "moved to new group\n",
                 name, groupName);
    }
    // `resource` still holds the values from before the move. That does no harm, since
    // onlineClusterResource reads it again by its path first.
    if (bringOnline && onlineClusterResource(requestor, resource) != 0) {
        LOG_WARN("changeResourceGroup - Failed to online resource %s\n", name);
        return -1;
    }
    return 0;
}

// Makes `resource` depend on `dependency`. The cluster allows this only within one group, so the
// dependency is moved into the resource's group first. The connection is its own, and both objects
// are used only for their paths and properties.
int addResourceDependency(std::shared_ptr<WmiInstance> resource, std::shared_ptr<WmiInstance> dependency)
{
    if (!resource || !dependency)
        return -1;
    WmiRequestor requestor(names::kNamespace, "", "");
    if (!requestor.connect()) {
        LOG_WARN("addResourceDependency - Failed to connect to mscluster namespace\n");
        return -1;
    }
    const std::string path = resource->getRelPath();
    const std::string name = resource->getStringProperty(names::kName);
    const std::string dependencyPath = dependency->getRelPath();
    const std::string dependencyName = dependency->getStringProperty(names::kName);
    const std::string dependencyGroup = dependency->getStringProperty(names::kOwnerGroup);
    std::shared_ptr<WmiInstance> group = findResourceGroup(
        requestor, path, name, "addResourceDependency - Couldn't retrieve MSCluster_ResourceGroup for parent resource: %s\n");
    if (!group)
        return -1;
    const std::string groupName = group->getStringProperty(names::kName);

    // Held from here to every return below, so it covers the move, AddDependency and the checks
    // after a failure.
    SharedBusRescanHold rescanHold;
    // The dependency's group comes from the object passed in and may be out of date. If it differs
    // only for that reason, changeResourceGroup asks the cluster for the present group and returns
    // 0 without a move. After a real move the dependency is brought online again.
    if (!equalsNoCase(dependencyGroup, groupName) &&
        changeResourceGroup(requestor, dependency, groupName, true) != 0) {
        LOG_WARN("addResourceDependency - failed to move resource %s to group %s\n", dependencyName, groupName);
        return -1;
    }
    platform::HRESULT hr = 0;
    if (!callResourceMethod(requestor, kAddDependency, path, dependencyName, hr))
        return -1;
    if (platform::succeeded(hr))
        return 0;
    LOG_WARN("addResourceDependency - Could not execute AddDependency for resource=%s on resource=%s. Error code = "
             "0x%x\n",
             dependencyPath, path, static_cast<uint32_t>(hr));
    // Looks from the dependency's side for the path of the resource. Only the generic failure is
    // checked, for up to 64 s; any other error returns -1 at once.
    if (hr != kGenericFailure || !checkRepeatedly(kFirstCheckPauseMs, [&] {
            bool answered = false;
            return dependencyLinks(requestor, dependencyPath, path, answered);
        }))
        return -1;
    LOG_INFO("AddDependency for resource=%s on resource=%s failed. Still the dependency is created\n", dependencyPath,
             path);
    return 0;
}

// Takes away the dependency of `resource` on `dependency`. Both stay in their group and keep their
// state, and the requestor is the caller's.
int removeResourceDependency(WmiRequestor& requestor, const std::shared_ptr<WmiInstance>& resource,
                             const std::shared_ptr<WmiInstance>& dependency)
{
    if (!resource || !dependency)
        return -1;
    const std::string path = resource->getRelPath();
    const std::string dependencyPath = dependency->getRelPath();
    const std::string dependencyName = dependency->getStringProperty(names::kName);
    platform::HRESULT hr = 0;
    if (!callResourceMethod(requestor, kRemoveDependency, path, dependencyName, hr))
        return -1;
    if (platform::succeeded(hr))
        return 0;
    LOG_WARN("removeResourceDependency - Could not execute RemoveDependency for resource=%s on resource=%s. Error code "
             "= 0x%x\n",
             dependencyPath, path, static_cast<uint32_t>(hr));
    // The check of addResourceDependency with its sense turned round: it waits for the link to
    // disappear.
    if (hr != kGenericFailure || !checkRepeatedly(kFirstCheckPauseMs, [&] {
            bool answered = false;
            return !dependencyLinks(requestor, dependencyPath, path, answered) || !answered;
        }))
        return -1;
    LOG_INFO("removeResourceDependency - RemoveDependency for resource=%s on resource=%s failed. Still the dependency "
             "is deleted\n",
             dependencyPath, path);
    return 0;
}

// Frees the resource from everything that depends on it, one dependent at a time. A resource
// without dependents gives 0.
int removeResourceDependencies(WmiRequestor& requestor, const std::shared_ptr<WmiInstance>& resource)
{
    if (!resource)
        return -1;
    const std::string path = resource->getRelPath();
    // Only the resources that depend on this one (the other end of the association is their Dependent role): those
    // it depends on itself have no dependency on it to remove, and asking them to would fail.
    std::shared_ptr<WmiEnumerator> dependents =
        requestor.associatorsOf(path, names::kClassResourceToDependentResource, "", "", "", "", "Antecedent");
    while (std::shared_ptr<WmiInstance> dependent = dependents ? dependents->next(platform::WBEM_INFINITE) : nullptr) {
        const std::string dependentPath = dependent->getRelPath();
        LOG_DEBUG("found dependent resource %s of resource %s\n", dependentPath, path);
        // The roles change here: the dependent is the object RemoveDependency is called on, and
        // `resource` is the dependency to be removed. The first failure ends the loop, and the
        // dependencies removed before it stay removed.
        if (int result = removeResourceDependency(requestor, dependent, resource); result != 0) {
            LOG_WARN("removeResourceDependencies - Failed to remove resource dependencies of resource=%s on "
                     "resource=%s\n",
                     dependentPath, path);
            return result;
        }
    }
    return 0;
}

// Removes every cluster node that is not in nodesToKeep from the resource's possible owners. It
// only removes: a kept node that is not an owner yet is not added. An empty list asks for the
// removal of all nodes.
int setPossibleOwners(WmiRequestor& requestor, const std::shared_ptr<WmiInstance>& resource,
                      const std::vector<std::string>& nodesToKeep)
{
    if (!resource)
        return -1;
    std::shared_ptr<WmiInstance> current = resource;
    const std::string path = resource->getRelPath();
    const std::string name = resource->getStringProperty(names::kName);
    std::shared_ptr<WmiEnumerator> nodes = requestor.enumerateInstances(names::kClassNode, 0);
    if (!nodes) {
        // Without the node list no owner can be judged: the caller's restriction did not happen.
        LOG_WARN("setPossibleOwners - Could not enumerate the cluster nodes for resource %s: %s\n", name,
                 requestor.getLastErrorText());
        return -1;
    }
    while (std::shared_ptr<WmiInstance> node = nodes->next(platform::WBEM_INFINITE)) {
        const std::string nodeName = node->getStringProperty(names::kName);
        // The cluster compares node names without case; so does the list of nodes to keep.
        bool keep = false;
        // With "NODE1" to keep in a cluster of "node1" and "node2", the first is skipped and the
        // second removed.
        for (const std::string& kept : nodesToKeep)
            keep = keep || equalsNoCase(kept, nodeName);
        if (keep)
            continue;
        platform::HRESULT hr = 0;
        // A call that could not be made ends the whole operation; nodes handled earlier in the
        // loop stay removed.
        if (!callResourceMethod(requestor, kRemovePossibleOwner, path, nodeName, hr))
            return -1;
        if (platform::succeeded(hr))
            continue;
        current = refreshClusterResource(requestor, current);
        LOG_WARN("setPossibleOwners - Could not execute RemovePossibleOwner of node %s for resource %s, Error code = "
                 "0x%x\n",
                 nodeName, name, static_cast<uint32_t>(hr));
        int checks = 0;
        // The first check follows without a pause, the others 3 s apart. An error other than the
        // generic failure leaves `removed` false without any check.
        const bool removed = hr == kGenericFailure && checkRepeatedly(0, [&] {
            if (checks++ > 0)
                current = refreshClusterResource(requestor, current ? current : resource);
            std::shared_ptr<WmiEnumerator> owners =
                requestor.associatorsOf(path, names::kClassResourceToPossibleOwner, "", "", "", "", "");
            if (!owners)
                return true;
            // One match is enough to say that the node is still an owner, and the check is
            // repeated after the pause.
            while (std::shared_ptr<WmiInstance> owner = owners->next(platform::WBEM_INFINITE))
                if (equalsNoCase(owner->getStringProperty(names::kName), nodeName))
                    return false;
            return true;
        });
        if (!removed) {
            LOG_WARN("setPossibleOwners - Could not remove node %s from the possible owners of resource %s\n", nodeName,
                     name);
            return -1;
        }
        LOG_WARN("setPossibleOwners - RemovePossibleOwner of Node %s for resource %s failed. Still the owner has been "
                 "removed\n",
                 nodeName, name);
    }
    return 0;
}
