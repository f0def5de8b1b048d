/*
 * Finds a host disk in the failover cluster by its partition-table identity, adds it as a disk
 * resource, puts back its dependencies and possible owners, and removes it again, through WMI
 * calls. Each disk lookup starts from the layout facts: a raw disk stops there, another is matched
 * by MBR signature or GPT id against cluster objects, and the resource found is what the add and
 * remove paths then work on. When adding or deleting ends in the provider's generic failure, the
 * code polls the cluster for the outcome. No state is kept here between calls; the disk manager is
 * shared, and so is a connection the caller passes in.
 */
#include "hostagents/zurozira/cluster/cluster_disks.h"

#include "hostagents/platform/clock.h"
#include "hostagents/platform/wmi_types.h"
#include "hostagents/zurozira/cluster/cluster_disk_manager.h"
#include "hostagents/zurozira/cluster/cluster_resource_operations.h"
#include "hostagents/zurozira/common/wmi_enumerator.h"
#include "hostagents/zurozira/common/wmi_instance.h"
#include "hostagents/zurozira/common/wmi_requestor.h"
#include "hostagents/zurozira/constants/ms_cluster_wmi_names.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "rux/common/utils/string_utils.h"

namespace names = MsClusterWmiNames;

namespace {

constexpr platform::HRESULT kProviderGenericFailure = platform::WBEM_E_FAILED; // the only result checked again
constexpr int kEnumerationRetries = 5;
// Passes of both polling loops: the wait for an added disk's resource and the wait for a deleted
// disk to vanish. With kFirstPauseMs before the loop and kPauseMs after each fruitless pass,
// either one sleeps up to 1 + 21 × 3 = 64 seconds, besides the time the WMI calls take.
constexpr int kAddPasses = 21;
// Tries at bringing one resource online. Each failed try is followed by kPauseMs, the last one
// too, so a full round of failures sleeps 41 × 3 = 123 seconds.
constexpr int kOnlineAttempts = 41;
constexpr int64_t kFirstPauseMs = 1000;
constexpr int64_t kPauseMs = 3000;
constexpr int32_t kStyleMbr = 0;
constexpr int32_t kStyleGpt = 1;
constexpr uint32_t kOnline = 2;
constexpr uint32_t kFailed = 4;

// A disk's layout facts as the disk manager knows them.
struct DiskLayoutFacts {
    // Starts as neither MBR (0) nor GPT (1), so facts that no lookup has filled count as raw and
    // are matched against nothing.
    int32_t style = 2;
    uint32_t signature = 0;
    std::string gptId;

    // Any style besides the two known ones counts as raw, not just the initial 2.
    bool raw() const { return style != kStyleMbr && style != kStyleGpt; }
    // Meaningful once raw() has returned false; for any style but MBR it hands back gptId,
    // whatever that holds. An MBR signature of 0x1A2B3C4D gives the text "439041101", the form in
    // which it is compared with the ID property.
    std::string identity() const { return style == kStyleMbr ? std::to_string(signature) : gptId; }
};

// 0 with the facts, or the lookup's failure (-1 when no disk manager is there to ask).
int lookUpDiskLayout(const std::string& diskName, DiskLayoutFacts& facts)
{
    ClusterDiskManager* manager = clusterDiskManager();
    // A missing manager takes the same path as a failed lookup: callers test for a nonzero result
    // and treat the disk as one they cannot find.
    if (!manager)
        return -1;
    return manager->getLunLayoutInformation(diskName, facts.style, facts.signature, facts.gptId);
}

// The first instance of the class whose ID is the identity (without case).
std::shared_ptr<WmiInstance> findClusterObjectById(WmiRequestor& requestor, const char* className,
                                                   const std::string& identity)
{
    std::shared_ptr<WmiEnumerator> objects = requestor.enumerateInstances(className, kEnumerationRetries);
    // Without an enumerator the loop ends at once, so a failed enumeration looks to the caller
    // like a class with no match. The search stops at the first match; later objects with the same
    // ID are not looked at.
    while (std::shared_ptr<WmiInstance> object = objects ? objects->next(platform::WBEM_INFINITE) : nullptr)
        if (equalsNoCase(object->getStringProperty("ID"), identity))
            return object;
    return nullptr;
}

// The Name of every object associated with the path through the association class; false when the query gave no
// result set.
bool associatedNames(WmiRequestor& requestor, const std::string& path, const char* assocClass,
                     std::vector<std::string>& found)
{
    std::shared_ptr<WmiEnumerator> related = requestor.associatorsOf(path, assocClass, "", "", "", "", "");
    // Lets a caller tell a failed query from an empty answer, which returns true. Names are
    // appended, so whatever the list held before stays in front.
    if (!related)
        return false;
    while (std::shared_ptr<WmiInstance> each = related->next(platform::WBEM_INFINITE))
        found.push_back(each->getStringProperty(names::kName));
    return true;
}

// Compares whole names: "NODE1" matches "node1", but "node1" does not match "node1.corp.local".
bool containsNoCase(const std::vector<std::string>& list, const std::string& text)
{
    for (const std::string& each : list)
        if (equalsNoCase(each, text))
            return true;
    return false;
}

// Whether the new disk resource may be brought online: always without a SQL Server resource; with one, when the
// resource may run on every node or on the node that owns the available-storage group.
bool mayBringAddedDiskOnline(WmiRequestor& requestor, const std::shared_ptr<WmiInstance>& sqlResource)
{
    if (!sqlResource)
        return true;
    std::vector<std::string> owners;
    associatedNames(requestor, sqlResource->getRelPath(), names::kClassResourceToPossibleOwner, owners);
    size_t nodes = 0;
    std::shared_ptr<WmiEnumerator> all = requestor.enumerateInstances(names::kClassNode, 0);
    while (all && all->next(platform::WBEM_INFINITE))
        ++nodes;
    // Only the counts are compared. With 3 cluster nodes and 3 possible owners the resource can
    // run everywhere, so it does not matter which node owns the storage group; with 2 owners out
    // of 3 the group's owner has to be looked up.
    if (owners.size() == nodes)
        return true;
    std::string storageOwner;
    if (std::shared_ptr<WmiInstance> group = requestor.queryFirstInstance(names::kQueryResourceGroupsOfType2))
        storageOwner = group->getStringProperty(names::kOwnerNode);
    // A disk that has just been added sits in the available-storage group, so it would come online
    // on that group's owner. If that node is not among the possible owners, the disk stays as it
    // is.
    if (containsNoCase(owners, storageOwner))
        return true;
    LOG_INFO("addDiskToCluster - Available Strorage group is owned by node %s, while SQLInstance is not configured "
             "on that node. Skipping attempt to bring the disk resource online\n",
             storageOwner);
    return false;
}

// What the error text learns when a disk could not be added: the disk resources in the failed state, and every disk
// resource that is not online.
void appendFailureSummary(std::string& errorText)
{
    std::map<std::string, uint32_t> states;
    // A true result means the cluster could not be reached. The error text then stays without a
    // summary, and what the caller has already put there is kept.
    if (getClusterDisksState(states))
        return;
    std::string failed, notOnline;
    for (const auto& [name, state] : states) {
        if (state == kOnline)
            continue;
        if (state == kFailed)
            failed += (failed.empty() ? "" : ", ") + name;
        // A failed resource goes into both lists. With Disk 1 online, Disk 2 failed and Disk 3
        // offline, the first sentence names "Disk 2" and the second "Disk 2(State:Failed), Disk
        // 3(State:Offline)". The map hands out the names in sorted order.
        notOnline += (notOnline.empty() ? "" : ", ") + name + "(State:" + clusterResourceStateName(state) + ")";
    }
    if (!failed.empty())
        errorText += "Disk Resource(s) " + failed +
                     " is/are in Failed state. Failed Disk Resource can cause failure while adding new disk to "
                     "Cluster. ";
    if (!notOnline.empty())
        errorText += "Make sure Disk Resource(s) " + notOnline + " can be brought Online.";
}

} // namespace

// Returns string literals, so the caller frees nothing; a number outside the table gives "Unknown"
// and not null, which lets the result go straight into string concatenation.
const char* clusterResourceStateName(uint32_t state)
{
    switch (state) {
    case 0: return "Inherited";
    case 1: return "Initializing";
    case 2: return "Online";
    case 3: return "Offline";
    case 4: return "Failed";
    case 128: return "Pending";
    case 129: return "OnlinePending";
    case 130: return "OfflinePending";
    default: return "Unknown";
    }
}

// Looks among the disks the cluster already holds, not among those it could take. Null covers a
// failed lookup, a raw disk and a disk without a match; of these, the failed lookup is logged.
// removeDiskFromCluster relies on the null to see that a deleted disk is gone.
std::shared_ptr<WmiInstance> getClusterDisk(WmiRequestor& requestor, const std::string& diskName)
{
    DiskLayoutFacts facts;
    if (int result = lookUpDiskLayout(diskName, facts); result != 0) {
        LOG_WARN("getClusterDisk - getLunLayoutInformation failed for disk %s, error %d\n", diskName, result);
        return nullptr;
    }
    if (facts.raw())
        return nullptr;
    return findClusterObjectById(requestor, "MSCluster_Disk", facts.identity());
}

std::shared_ptr<WmiInstance> getClusterDiskResource(WmiRequestor& requestor, const std::string& diskName,
                                                    bool bringOnline)
{
    // The short way: the cluster lists the disk itself, and its resource follows from that.
    // bringOnline has no effect on this path, which is why addDiskToCluster runs its own online
    // attempts on the resource it gets back.
    if (std::shared_ptr<WmiInstance> disk = getClusterDisk(requestor, diskName))
        return getClusterResource(requestor, disk);
    // The facts are looked up afresh because getClusterDisk does not hand out its own. From here
    // on the disk is sought through the settings stored with each Physical Disk resource, which
    // can name a disk that has no MSCluster_Disk object.
    DiskLayoutFacts facts;
    if (lookUpDiskLayout(diskName, facts) != 0 || facts.raw())
        return nullptr;
    std::shared_ptr<WmiInstance> found;
    std::shared_ptr<WmiEnumerator> resources = requestor.execQuery(names::kQueryPhysicalDiskResources);
    while (std::shared_ptr<WmiInstance> resource = resources ? resources->next(platform::WBEM_INFINITE) : nullptr) {
        std::shared_ptr<WmiInstance> properties = resource->getObjectProperty(names::kPrivateProperties);
        if (!properties)
            continue;
        // The kind of identity is compared first, since it decides which of the two private
        // properties below is worth reading.
        if (static_cast<int32_t>(properties->getUInt32Property("DiskIdType")) != facts.style)
            continue;
        // Here the signature is compared as a number, unlike the ID text used by
        // findClusterObjectById; the GPT id is compared as text without case.
        if (facts.style == kStyleMbr ? properties->getUInt32Property("DiskSignature") == facts.signature
                                     : equalsNoCase(properties->getStringProperty("DiskIdGuid"), facts.gptId)) {
            found = resource;
            break;
        }
    }
    if (!found || !bringOnline)
        return found;
    // The loop stops at the first success. When all tries fail, the resource is still returned, so
    // a caller that needs the disk online cannot conclude that from a non-null result.
    for (int attempt = 0; attempt < kOnlineAttempts; ++attempt) {
        if (onlineClusterResource(requestor, found) == 0)
            break;
        LOG_WARN("getClusterDiskResource - Failed to online resource %s\n", found->getStringProperty(names::kName));
        platform::sleepMs(kPauseMs);
    }
    return found;
}

std::shared_ptr<WmiInstance> getClusterAvaiableDisk(WmiRequestor& requestor, const std::string& diskName,
                                                    std::shared_ptr<WmiInstance> sqlResource, std::string& errorText)
{
    DiskLayoutFacts facts;
    if (int result = lookUpDiskLayout(diskName, facts); result != 0) {
        LOG_WARN("getClusterAvaiableDisk - getLunLayoutInformation failed for disk %s, error ^%d\n", diskName, result);
        return nullptr;
    }
    if (facts.raw())
        return nullptr;
    std::shared_ptr<WmiInstance> candidate =
        findClusterObjectById(requestor, "MSCluster_AvailableDisk", facts.identity());
    // Without a SQL Server resource there are no possible owners to compare, so the match alone is
    // enough.
    if (!candidate || !sqlResource)
        return candidate;
    const std::vector<std::string> connected = candidate->getStringArrayProperty("ConnectedNodes");
    // A disk that reports no connected nodes is accepted without the owner check; otherwise the
    // first owner would already rule it out.
    if (connected.empty())
        return candidate;
    const std::string sqlPath = sqlResource->getRelPath();
    std::vector<std::string> owners;
    if (!associatedNames(requestor, sqlPath, names::kClassResourceToPossibleOwner, owners)) {
        LOG_WARN("getClusterAvaiableDisk - Failed to find possible owner for SQL resource %s\n", sqlPath);
        return nullptr;
    }
    // The instance may run on any of its possible owners: each of them must see the disk.
    for (const std::string& owner : owners) {
        // One missing owner is enough to refuse the disk. With connected nodes N1 and N2 and
        // possible owners N1 and N3, the loop passes N1, stops at N3, puts N3 into errorText and
        // returns null.
        if (containsNoCase(connected, owner))
            continue;
        errorText += "Found the Available disk, but its not mapped to SQL node " + owner;
        LOG_WARN("getClusterAvaiableDisk - Found the Available disk, but its not mapped to SQL node %s\n", owner);
        return nullptr;
    }
    return candidate;
}

std::shared_ptr<WmiInstance> addDiskToCluster(const std::string& diskName, std::shared_ptr<WmiInstance> sqlResource,
                                              std::string& errorText)
{
    WmiRequestor requestor(names::kNamespace, "", "");
    if (!requestor.connect()) {
        LOG_WARN("addDiskToCluster - Failed to connect to mscluster namespace\n");
        return nullptr;
    }
    std::shared_ptr<WmiInstance> available = getClusterAvaiableDisk(requestor, diskName, sqlResource, errorText);
    if (!available) {
        LOG_WARN("addDiskToCluster - disk %s not avaiable to add to cluster\n", diskName);
        return nullptr;
    }
    std::shared_ptr<WmiInstance> output;
    const platform::HRESULT hr = requestor.execMethod(available->getRelPath(), "AddToCluster", nullptr, output);
    // A definite error ends the attempt here. Success and the generic failure both go on to the
    // polling below, which decides by whether the disk's resource turns up.
    if (hr < 0 && hr != kProviderGenericFailure) {
        LOG_WARN("addDiskToCluster - Could not execute AddToCluster for disk %s. Error code = 0x%x\n", diskName,
                 static_cast<uint32_t>(hr));
        appendFailureSummary(errorText);
        return nullptr;
    }
    // After the provider's generic failure the disk may still have been added: its resource tells.
    platform::sleepMs(kFirstPauseMs);
    // A pass is repeated only while the resource is not found. Once it is there, that pass returns
    // in every case, with the resource or with null.
    for (int pass = 0; pass < kAddPasses; ++pass) {
        // Asked again in each pass, because the storage group's owner can change while the loop
        // waits.
        const bool bringOnline = mayBringAddedDiskOnline(requestor, sqlResource);
        std::shared_ptr<WmiInstance> resource = getClusterDiskResource(requestor, diskName, bringOnline);
        if (!resource) {
            platform::sleepMs(kPauseMs);
            continue;
        }
        const std::string name = resource->getStringProperty(names::kName);
        LOG_INFO("addDiskToCluster - disk %s is added to cluster as %s, state %d\n", diskName, name,
                 resource->getUInt32Property(names::kState));
        // The resource is in the cluster and that counts as success; its state is left alone.
        if (!bringOnline)
            return resource;
        // Needed although getClusterDiskResource was given bringOnline: it may have found the
        // resource by the short way, without any online call, or may have used up its own tries.
        // In the second case both rounds add up to 2 × 123 = 246 seconds of sleep.
        for (int attempt = 0; attempt < kOnlineAttempts; ++attempt) {
            if (onlineClusterResource(requestor, resource) == 0)
                return resource;
            LOG_INFO("addDiskToCluster - Failed to online resource %s, retrying\n", name);
            platform::sleepMs(kPauseMs);
        }
        LOG_WARN("addDiskToCluster - Failed to online resource %s\n", name);
        // The disk has been added by now but will not come online. The caller gets null, and the
        // resource is not removed again.
        appendFailureSummary(errorText);
        return nullptr;
    }
    appendFailureSummary(errorText);
    return nullptr;
}

// Works through the disks in name order and stops at the first failure. Disks handled before that
// stay in the cluster with what they were given; nothing is rolled back.
int addDisksToCluster(std::map<std::string, DiskResourceDetails> disks, std::string& errorText)
{
    if (disks.empty())
        return 0;
    WmiRequestor requestor(names::kNamespace, "", "");
    if (!requestor.connect()) {
        LOG_WARN("addDisksToCluster - Failed to connect to mscluster namespace\n");
        return -1;
    }
    for (const auto& [diskName, details] : disks) {
        // A disk that never left (its removal was skipped, its identity being shared) keeps what it has.
        if (std::shared_ptr<WmiInstance> held = getClusterDiskResource(requestor, diskName, false)) {
            LOG_INFO("addDisksToCluster - disk %s is still in the cluster as %s\n", diskName,
                     held->getStringProperty(names::kName));
            continue;
        }
        // No SQL Server resource is passed, so the connected nodes are not checked and the new
        // disk is to be brought online whichever node owns the storage group.
        std::shared_ptr<WmiInstance> resource = addDiskToCluster(diskName, nullptr, errorText);
        if (!resource) {
            LOG_WARN("addDisksToCluster - Failed to add disk %s to cluster\n", diskName);
            return -1;
        }
        for (const std::string& dependentName : details.dependentResources) {
            std::shared_ptr<WmiInstance> dependent = getClusterResourceByName(dependentName);
            if (!dependent) {
                LOG_WARN("addDisksToCluster - Failed to get resource by name %s\n", dependentName);
                return -1;
            }
            // The direction matters: the named resource comes to depend on the disk, not the other
            // way round.
            if (int result = addResourceDependency(dependent, resource); result != 0) {
                LOG_WARN("addDisksToCluster - Failed to add dependency of resource %s on disk %s\n", dependentName,
                         diskName);
                return result;
            }
        }
        // No owner known (details of a disk whose resource was not found): removing every node would leave the disk
        // able to come online nowhere.
        if (details.owner.empty()) {
            LOG_INFO("addDisksToCluster - no possible owners known for disk %s, its owners are left as they are\n",
                     diskName);
            continue;
        }
        if (int result = setPossibleOwners(requestor, resource, details.owner); result != 0) {
            LOG_WARN("addDisksToCluster - Failed to set the possible owners of disk %s\n", diskName);
            return result;
        }
    }
    return 0;
}

bool isClusterDisk(const std::string& diskName)
{
    DiskLayoutFacts facts;
    if (int result = lookUpDiskLayout(diskName, facts); result != 0) {
        LOG_WARN("isClusterDisk - getLunLayoutInformation failed for disk %s, error ^%d\n", diskName, result);
        return false;
    }
    // Settled before connecting, since a raw disk has no identity to look for.
    if (facts.raw())
        return false;
    WmiRequestor requestor(names::kNamespace, "", "");
    if (!requestor.connect())
        return false;
    // The question can have an effect: with bringOnline true, a resource found through its private
    // properties is started, and the call may wait for that. The answer itself depends on the
    // resource being found, not on its state.
    return getClusterDiskResource(requestor, diskName, true) != nullptr;
}

int removeDiskFromCluster(const std::string& diskName)
{
    LOG_INFO("removeDiskFromCluster - %s\n", diskName);
    ClusterDiskManager* manager = clusterDiskManager();
    // The resource is found by the disk's identity, so with two disks sharing one signature the
    // removal could hit the resource of the other. Skipping returns 0, and addDisksToCluster later
    // finds such a disk still held.
    if (manager && !manager->isDriveLayoutIdUnique(diskName)) {
        LOG_INFO("removeDiskFromCluster - Found multiple disk with same signature. skipping\n");
        return 0;
    }
    WmiRequestor requestor(names::kNamespace, "", "");
    if (!requestor.connect()) {
        LOG_WARN("removeDiskFromCluster - Failed to connect to mscluster namespace\n");
        return -1;
    }
    std::shared_ptr<WmiInstance> resource = getClusterDiskResource(requestor, diskName, true);
    if (!resource) {
        LOG_WARN("removeDiskFromCluster - failed to find cluster resource for disk %s\n", diskName);
        return -1;
    }
    // The steps run in this order, from detaching the resource to deleting it, and each failure
    // ends the removal with -1. Steps already done are not undone, so a disk may be left without
    // its dependencies or in the storage group.
    if (int result = removeResourceDependencies(requestor, resource); result != 0) {
        LOG_WARN("removeDiskFromCluster - removeResourceDependencies for disk %s failed. Error %d\n", diskName, result);
        return -1;
    }
    if (int result = changeResourceGroup(requestor, resource, getAvailableStorageGroupName(requestor), false);
        result != 0) {
        LOG_WARN("removeDiskFromCluster - changeResourceGroup for disk %s to available storage group failed. Error "
                 "%d\n",
                 diskName, result);
        return -1;
    }
    if (int result = offlineClusterResource(requestor, resource); result != 0) {
        LOG_WARN("removeDiskFromCluster - offlineClusterResource for disk %s failed. Error %d\n", diskName, result);
        return -1;
    }
    std::shared_ptr<WmiInstance> output;
    const platform::HRESULT hr = requestor.execMethod(resource->getRelPath(), "DeleteResource", nullptr, output);
    if (hr >= 0)
        return 0;
    LOG_WARN("removeDiskFromCluster - Could not execute DeleteResource for disk %s. Error code = 0x%x\n", diskName,
             static_cast<uint32_t>(hr));
    // Other errors are taken at their word. After the generic failure the deletion may still have
    // worked, so the loop below watches for the disk to disappear.
    if (hr != kProviderGenericFailure)
        return -1;
    platform::sleepMs(kFirstPauseMs);
    for (int check = 0; check < kAddPasses; ++check) {
        if (!getClusterDisk(requestor, diskName)) {
            LOG_WARN("removeDiskFromCluster - DeleteResource failed for disk %s. Still the resource is deleted\n",
                     diskName);
            return 0;
        }
        platform::sleepMs(kPauseMs);
    }
    return -1;
}

// Adds to the map or overwrites by resource name without clearing it first. A query without a
// result set also returns false, with the map as it was, so an empty map does not prove that there
// are no disks.
bool getClusterDisksState(std::map<std::string, uint32_t>& states)
{
    WmiRequestor requestor(names::kNamespace, "", "");
    if (!requestor.connect()) {
        LOG_WARN("getClusterDisksState - Failed to connect to mscluster namespace\n");
        return true;
    }
    std::shared_ptr<WmiEnumerator> resources = requestor.execQuery(names::kQueryPhysicalDiskResources);
    while (std::shared_ptr<WmiInstance> resource = resources ? resources->next(platform::WBEM_INFINITE) : nullptr)
        states[resource->getStringProperty(names::kName)] = resource->getUInt32Property(names::kState);
    return false;
}
