/*
 * Makes the process's one disk manager, starts and stops it, and keeps the state that the other
 * disk operations build on. Callers come through getVdsManager, which prefers an installed
 * replacement and otherwise takes the instance and lets its VDS hold reinitialize when VDS is in
 * use. initialize prepares the mount folder, the cache and the libraries; uninitialize gives up
 * the VDS hold, after which callVdsService refuses work until initialize makes a new one. The
 * cached disks and volumes are keyed by device name and joined through partitions, so disks have
 * to be cached before the extents of volumes are added. Job events are kept apart under a lock of
 * their own.
 */
#include "hostagents/zurozira/disk/osdep_vds_manager.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/system_folders.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/zurozira/cluster/bus_rescan_lock.h"
#include "hostagents/zurozira/cluster/cluster_disk_manager.h"
#include "hostagents/zurozira/core/error_names.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/format_request.h"
#include "hostagents/zurozira/disk/mount_path_rules.h"
#include "hostagents/zurozira/disk/records/fs_prop.h"
#include "hostagents/zurozira/model/records/staging_volume_details.h"
#include "hostagents/zurozira/vss/vss_requestor.h"
#include "rux/common/utils/string_utils.h"

#include <atomic>
#include <cerrno>
#include <mutex>
#include <new>
#include <shared_mutex>

namespace {

// Serialises only the making of the manager; once the pointer is published, instance returns
// without taking it.
std::mutex singletonMutex;

// How the cluster operations reach this manager's bus-rescan lock.
class DiskManagerBusRescanLock : public BusRescanLock {
public:
    explicit DiskManagerBusRescanLock(OsdepVdsManager& manager) : manager_(manager) {}
    int lockBusRescan() override { return manager_.lockBusRescan(); }
    int unlockBusRescan() override { return manager_.unlockBusRescan(); }

private:
    // Not owned. The reference stays valid because instance never deletes the manager it passes
    // in.
    OsdepVdsManager& manager_;
};

// How the cluster disk operations reach the disk manager: the process-wide one each time, so that it may first
// reconnect to VDS after a VDS restart, and a test's replacement answers while it is installed.
class DiskManagerForCluster : public ClusterDiskManager {
public:
    int getLunLayoutInformation(const std::string& diskName, int32_t& partitionStyle, uint32_t& mbrSignature,
                                std::string& gptDiskId) override
    {
        // The manager is looked up on each call and never stored, so a replacement set or removed
        // between two calls takes effect at once.
        OsdepVdsManager* manager = getVdsManager();
        return manager ? manager->getLunLayoutInformation(diskName, partitionStyle, mbrSignature, gptDiskId) : -1;
    }
    bool isDriveLayoutIdUnique(const std::string& diskName) override
    {
        OsdepVdsManager* manager = getVdsManager();
        return !manager || manager->isDriveLayoutIdUnique(diskName);
    }
    int getVolumeForFile(const std::string& path, std::string& volume) override
    {
        OsdepVdsManager* manager = getVdsManager();
        return manager ? manager->getVolumeForFile(path, volume) : -1;
    }
};

// It has no state of its own, so instance and setVdsManager can both register this same object, in
// either order and more than once.
DiskManagerForCluster diskManagerForCluster;

} // namespace

// The hold on VDS exists from construction on, so getVdsServiceObject gives null only after
// uninitialize.
OsdepVdsManager::OsdepVdsManager() : vdsServiceObject_(std::make_shared<VdsServiceObject>())
{
    for (const auto& [type, name] : fsTypeNameTable())
        fsTypeNames_[type] = name;
}

OsdepVdsManager::~OsdepVdsManager()
{
    // Only the destructor frees the libraries; uninitialize leaves them loaded for a later
    // initialize.
    if (iscsiLibrary_)
        platform::freeLibrary(iscsiLibrary_);
    if (hbaLibrary_)
        platform::freeLibrary(hbaLibrary_);
    iscsiLibrary_ = nullptr;
    hbaLibrary_ = nullptr;
}

OsdepVdsManager* OsdepVdsManager::instance()
{
    // Made once and kept to the end of the process: threads that never stop (the stale-device thread) may still
    // call it while the process exits.
    static std::atomic<OsdepVdsManager*> manager{nullptr};
    // The acquire pairs with the release store below: a thread that sees the pointer also sees the
    // fully constructed manager.
    OsdepVdsManager* made = manager.load(std::memory_order_acquire);
    if (made)
        return made;
    std::lock_guard<std::mutex> lock(singletonMutex);
    // Another thread may have made the manager while this one waited for the mutex, so the pointer
    // is read again. A relaxed load is enough here because the mutex already orders the two
    // threads.
    made = manager.load(std::memory_order_relaxed);
    if (!made) {
        made = new (std::nothrow) OsdepVdsManager;
        if (!made) {
            errno = ENOMEM;
            return nullptr;
        }
        manager.store(made, std::memory_order_release);
        // Kept, like the manager, to the end of the process.
        setBusRescanLock(new DiskManagerBusRescanLock(*made));
        setClusterDiskManager(&diskManagerForCluster);
    }
    return made;
}

namespace {

std::atomic<OsdepVdsManager*> replacedManager{nullptr};

} // namespace

void setVdsManager(OsdepVdsManager* manager)
{
    replacedManager.store(manager);
    // Registered here too because getVdsManager returns a replacement without calling instance,
    // which would otherwise be the one to register it.
    setClusterDiskManager(&diskManagerForCluster);
}

OsdepVdsManager* getVdsManager()
{
    // A replacement is returned before the VDS step, so this function never reinitializes VDS on
    // its behalf.
    if (OsdepVdsManager* replaced = replacedManager.load())
        return replaced;
    OsdepVdsManager* manager = OsdepVdsManager::instance();
    // After uninitialize the hold is null; the reinitialization is then skipped and the manager is
    // still returned.
    if (manager && manager->isVdsInUse())
        if (std::shared_ptr<VdsServiceObject> vds = manager->getVdsServiceObject())
            vds->reinitialize();
    return manager;
}

std::shared_ptr<VdsServiceObject> OsdepVdsManager::getVdsServiceObject() const
{
    // The copy made under the lock raises the reference count, so the object outlives a swap by
    // uninitialize for as long as the caller keeps it.
    std::lock_guard<std::mutex> held(vdsServiceObjectLock_);
    return vdsServiceObject_;
}

platform::HRESULT OsdepVdsManager::callVdsService(const char* operation, const std::function<platform::HRESULT()>& call)
{
    // The local pointer must be declared before the section guard: it keeps the mutex's owner
    // alive if uninitialize lets go during the call, and it is destroyed only after the guard has
    // unlocked.
    std::shared_ptr<VdsServiceObject> vds = getVdsServiceObject();
    if (!vds) {
        LOG_WARN("%s - the VDS service is not held (the disk manager was shut down)\n", operation);
        return kVdsServiceGone;
    }
    // The mutex is recursive, so a call may itself go through callVdsService on the same thread
    // without blocking.
    std::lock_guard<std::recursive_mutex> section(vds->criticalSection());
    return call();
}

int OsdepVdsManager::initialize()
{
    // The fault is tested before any state changes. The cast keeps the bits of an HRESULT, so
    // 0x80004005 is returned as -2147467259.
    if (std::optional<uint32_t> fault = platform::injectedFault("OsdepVdsManager::initialize"))
        return static_cast<int>(*fault);
    if (initialized_)
        return 0;

    // After uninitialize: a new hold on VDS, with the service loaded again when VDS is in use, so the calls that
    // reach VDS work as before the restart.
    std::shared_ptr<VdsServiceObject> vds;
    {
        std::lock_guard<std::mutex> held(vdsServiceObjectLock_);
        if (!vdsServiceObject_)
            vdsServiceObject_ = std::make_shared<VdsServiceObject>();
        vds = vdsServiceObject_;
    }
    // Runs outside vdsServiceObjectLock_, so other threads can still fetch the pointer while the
    // service loads.
    if (isVdsInUse())
        vds->initializeVdsServiceIfNeeded();

    std::wstring mountRoot = platform::getWindowsDirectoryW() + L"\\tal";
    mountRoot_ = platform::toUtf8(mountRoot);
    // An existing folder is the normal case after the first start. Any other failure returns with
    // initialized_ still false, so the next call goes through all the steps again.
    if (!platform::createDirectoryW(mountRoot) && platform::getLastError() != platform::ERROR_ALREADY_EXISTS) {
        SystemError error;
        LOG_WARN("initialize - Failed to create mount folder: %s: %s\n", mountRoot_, error);
        return -1;
    }

    // A failed enumeration is only logged: start-up goes on, and the cache may be empty or
    // incomplete when this function returns 0.
    int result = reenumerate(true, true, true, true);
    if (result != 0)
        LOG_WARN("initialize - reenumerate Disk & Volume failed: %s\n", vdsErrorName(result));

    initialized_ = true;
    LOG_INFO("initialize - Microsoft disk enumeration successfully initialized\n");

    // The pointer survives uninitialize, so a second initialize does not load the library again
    // and add a reference that the destructor's single freeLibrary would not release. A missing
    // library does not fail the start.
    if (!iscsiLibrary_) {
        iscsiLibrary_ = platform::loadLibraryA("iscsidsc.dll");
        if (!iscsiLibrary_) {
            SystemError error;
            LOG_INFO("initialize - LoadLibrary iscsidsc.dll failed: %s. Microsoft Iscsi Initiator is not installed\n",
                     error);
        }
    }
    if (!hbaLibrary_) {
        hbaLibrary_ = platform::loadLibraryW(L"HbaApi.dll");
        if (!hbaLibrary_) {
            SystemError error;
            LOG_WARN("initialize - LoadLibrary HbaApi.dll failed: %s\n", error);
        }
    }

    // Determined once per initialization and stored; isGptBootDisk answers from this field and
    // gives false until then.
    bootDiskIsGpt_ = isBootDiskGPT();

    createVssRequestor()->deleteStaleSnapshotSets();
    return 0;
}

int OsdepVdsManager::uninitialize()
{
    if (std::optional<uint32_t> fault = platform::injectedFault("OsdepVdsManager::uninitialize"))
        return static_cast<int>(*fault);
    // Without an earlier initialize nothing happens here, and the hold made by the constructor
    // stays.
    if (initialized_) {
        std::shared_ptr<VdsServiceObject> vds;
        {
            std::lock_guard<std::mutex> held(vdsServiceObjectLock_);
            // The swap empties the member under the lock, so later callers find no hold, while
            // shutdown runs after the lock is released and does not block them.
            vds.swap(vdsServiceObject_);
        }
        // A thread amid a VDS call still holds the object; the service goes now, the object with its last user.
        if (vds)
            vds->shutdown();
        initialized_ = false;
    }
    return 0;
}

std::string OsdepVdsManager::getFsTypeName(int32_t type) const
{
    auto found = fsTypeNames_.find(type);
    return found == fsTypeNames_.end() ? std::string() : found->second;
}

// --- object cache ---

std::shared_ptr<DiskObject> OsdepVdsManager::getDiskFromDeviceName(const std::string& name) const
{
    auto found = diskMap_.find(name);
    return found == diskMap_.end() ? nullptr : found->second;
}

std::shared_ptr<VolumeObject> OsdepVdsManager::getVolumeFromDeviceName(const std::string& name) const
{
    auto found = volumeMap_.find(name);
    return found == volumeMap_.end() ? nullptr : found->second;
}

void OsdepVdsManager::cacheDisk(std::shared_ptr<DiskObject> disk)
{
    // The name is copied before the pointer is moved. A record already cached under that name is
    // replaced, but whoever holds the old one keeps it alive. Keys are compared exactly, so case
    // and prefix have to match at lookup.
    std::string name = disk->getName();
    diskMap_[name] = std::move(disk);
}

void OsdepVdsManager::cacheVolume(std::shared_ptr<VolumeObject> volume)
{
    std::string name = volume->getName();
    volumeMap_[name] = std::move(volume);
}

VdsObjectId OsdepVdsManager::getVdsObjectIdFromName(const std::string& name)
{
    if (!isVdsInUse())
        LOG_WARN("getVdsObjectIdFromName: Called with %s when VDS is not being used\n", name);
    // The lock is held until the id has been copied into the return value, so the answer does not
    // point into the cached record.
    std::shared_lock<ReadersWriterLock> lock(cacheLock_);
    if (auto disk = getDiskFromDeviceName(name))
        return *disk->getVdsId();
    if (auto volume = getVolumeFromDeviceName(name))
        return *volume->getVdsId();
    return VdsObjectId{};
}

bool OsdepVdsManager::setVdsObjectId(const std::string& name, const VdsObjectId& id)
{
    if (auto disk = getDiskFromDeviceName(name)) {
        disk->setVdsId(id);
        return true;
    }
    if (auto volume = getVolumeFromDeviceName(name)) {
        volume->setVdsId(id);
        return true;
    }
    return false;
}

void OsdepVdsManager::linkPartitionToDisk(const std::shared_ptr<PartitionObject>& partition)
{
    // Has to spell the key exactly as the cache does: disk number 3 gives "\\.\PHYSICALDRIVE3", in
    // upper case.
    std::string name = "\\\\.\\PHYSICALDRIVE" + std::to_string(partition->getDiskNumber());
    std::shared_ptr<DiskObject> disk = getDiskFromDeviceName(name);
    if (!disk) {
        LOG_WARN("linkPartitionToDisk - failed to find Disk for partition with Disk number %d\n",
                 partition->getDiskNumber());
        return;
    }
    // Both directions are set together, so the partition can be reached from the disk and the disk
    // from the partition.
    disk->addPartition(partition);
    partition->setDisk(disk);
}

void OsdepVdsManager::addPartitionsFromExtents(const std::shared_ptr<VolumeObject>& volume,
                                               const std::vector<DiskExtentOfVolume>& extents)
{
    for (const DiskExtentOfVolume& extent : extents) {
        auto partition =
            std::make_shared<PartitionObject>(volume, extent.diskNumber, extent.startingOffset, extent.length);
        // The volume gets the partition even when no disk is found for it. A volume that spans
        // disks 1 and 2 with one extent on each gets two partitions, each linked to a different
        // disk.
        volume->addPartition(partition);
        linkPartitionToDisk(partition);
    }
}

// --- constant and forwarding bodies of this platform ---

int OsdepVdsManager::fetchLunId(std::string, std::string&) { return 0; }
// The map is not touched, so a caller sees 0 together with whatever it passed in.
int OsdepVdsManager::fetchMountProperties(std::string, std::map<std::string, std::string>&) { return 0; }
int OsdepVdsManager::exportVolume(std::string) { return 0; }
int OsdepVdsManager::importVolume(std::string) { return 0; }

int OsdepVdsManager::getFsMetadata(std::string volumeName, const FsProp& prop, std::string mountPoint,
                                   const std::vector<DiskMapDetails>& diskMaps, std::string& metadata)
{
    // This list ends with the call, so LUN maps that the longer form puts into it do not reach the
    // caller; only the metadata text does.
    std::vector<LunDescriptor> lunMaps;
    return getFsMetadata(volumeName, prop, mountPoint, diskMaps, lunMaps, metadata);
}

// Snapshots are taken through VSS, never through the disk manager.
int OsdepVdsManager::snapshotVolume(std::string, std::string&) { return -1; }
int OsdepVdsManager::deleteSnapshot(std::string) { return -1; }
void OsdepVdsManager::syncVolume(std::string) {}
int OsdepVdsManager::fetchConfigFiles(std::string, std::vector<std::string>&) { return 0; }
int OsdepVdsManager::removeVolume(std::string) { return 0; }
int OsdepVdsManager::setVolumeMode(std::string, std::string, bool, std::string) { return 0; }
int OsdepVdsManager::cleanupStaleDevices(std::vector<LunDescriptor>, std::vector<LunDescriptor>&,
                                         const std::vector<SanPortDetails>&)
{
    return 0;
}
int OsdepVdsManager::unmountZfsVolume(std::string) { return 5518; }
bool OsdepVdsManager::supportsQuorlinV1() { return true; }
bool OsdepVdsManager::supportsPersistentMounts() { return true; }
int OsdepVdsManager::checkNasClient() { return 1; }
int OsdepVdsManager::checkNasMountPoint(std::string) { return 1; }
bool OsdepVdsManager::isGptBootDisk() { return bootDiskIsGpt_; }

bool OsdepVdsManager::isAgentMountPath(std::string path)
{
    // The text comparison goes first because it needs no volume lookup.
    if (isWithinFolder(path, mountRoot_))
        return true;
    std::vector<std::string> mountPoints;
    std::string volume;
    // The order matters: the first call fills the volume name that the second one reads. If either
    // fails, the path counts as not the agent's.
    if (getVolumeForFile(path, volume) != 0 || getVolumeMountPoints(volume, mountPoints) != 0)
        return false;
    for (const std::string& mountPoint : mountPoints)
        if (isWithinFolder(mountPoint, mountRoot_))
            return true;
    return false;
}

void OsdepVdsManager::addJobEvent(const std::string& jobName, AgentEvent event)
{
    // Events without a job name are dropped. clearJobEvents passes over an empty name, so an entry
    // stored under it would stay for the life of the manager.
    if (jobName.empty())
        return;
    std::unique_lock<ReadersWriterLock> lock(jobEventsLock_);
    // The first event of a job creates its list, and later ones are appended, so the order in
    // which they were added is kept.
    jobEvents_[jobName].push_back(std::move(event));
}

AgentEventList OsdepVdsManager::getJobEvents(std::string jobName)
{
    // The list is copied under the shared lock, so the caller can read it while other threads add
    // events. Reading removes nothing; the events stay until clearJobEvents.
    std::shared_lock<ReadersWriterLock> lock(jobEventsLock_);
    auto found = jobEvents_.find(jobName);
    return found == jobEvents_.end() ? AgentEventList() : found->second;
}

int OsdepVdsManager::clearJobEvents(std::string jobName)
{
    std::unique_lock<ReadersWriterLock> lock(jobEventsLock_);
    // Erasing a job that has no events does nothing, so clearing twice is harmless and the answer
    // is 0 each time.
    if (!jobName.empty())
        jobEvents_.erase(jobName);
    return 0;
}

// --- work still to come on this platform ---

bool OsdepVdsManager::isFreezeSupported(const FsProp&, const std::string&) { return false; }

int OsdepVdsManager::freezeVolume(const FsProp& properties, const std::string& mountPoint, int32_t)
{
    // The warning is the only effect, and the timeout is not used.
    LOG_WARN("OsdepVdsManager::freezeVolume - cannot freeze %s of type %s on this host\n", mountPoint,
             properties.fsType);
    return 1;
}

int OsdepVdsManager::unfreezeVolume(const FsProp& properties, const std::string& mountPoint)
{
    // freezeVolume never freezes anything, so there is no state to undo here.
    LOG_WARN("OsdepVdsManager::unfreezeVolume - cannot unfreeze %s of type %s on this host\n", mountPoint,
             properties.fsType);
    return 1;
}

void OsdepVdsManager::prepareNfsFreeze(const std::string&) {}
