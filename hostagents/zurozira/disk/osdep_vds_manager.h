#pragma once
// The process-wide disk and volume manager, as far as the agent's start-up and shut-down use it.
#include <functional>
#include <set>
#include <string>

class OsdepVdsManager {
public:
    OsdepVdsManager() = default;
    virtual ~OsdepVdsManager() = default;
    OsdepVdsManager(const OsdepVdsManager&) = delete;
    OsdepVdsManager& operator=(const OsdepVdsManager&) = delete;

    // Start-up and shut-down of the manager; 0 or an error code (fault points "OsdepVdsManager::initialize" and
    // "OsdepVdsManager::uninitialize").
    virtual int initialize();
    virtual int uninitialize();
    bool isInitialized() const { return initialized_; }

    // Logs the attributes of the host's Fibre Channel adapters (the platform root's fc/ folder: one file per
    // adapter, "key=value" lines); returns how many adapters were logged.
    virtual int queryHbaAttributes();

    // Not available in this build: logs so and returns 1 with an empty identifier.
    virtual int fetchLunId(const std::string& deviceName, std::string& lunId);

    // What the disk manager can do on this system, as the hello reply announces it. Staging on several LUNs and
    // NAS mounts and exports are not carried by the Windows disk manager; database log management and mounts
    // that survive a reboot are.
    virtual bool supportsMultipleStagingLuns() { return false; }
    virtual bool supportsNasNfsMount() { return false; }
    virtual bool supportsNasSmbMount() { return false; }
    virtual bool supportsNasNfsExport() { return false; }
    virtual bool supportsNasSmbExport() { return false; }
    virtual bool supportsQuorlinV1() { return true; }
    virtual bool supportsPersistentMounts() { return true; }
    // 0 with the change-tracking driver's version when such a driver is installed; this agent installs none, so
    // it answers 1 and fills nothing.
    virtual int getChangeTrackingDriverInfo(std::string& message, std::string& name, std::string& version,
                                            std::string& details);

    // The disks under a volume (given by a volume path or a mount point), added to an ordered set of disk names;
    // 0, or -1 when the volume is not known. This build keeps no volume-to-disk map, so no volume is known.
    virtual int findDisksOfVolume(const std::string& volumePath, std::set<std::string>& disks);
    // Whether the volume lies on a disk of the failover cluster; false for a volume whose disks are not known.
    virtual bool isClusteredVolume(const std::string& volumePath);
    // Gives a mount-point folder that the agent handed out back for reuse (logged with the job and the force
    // flag); 0, or -1 when the folder could not be freed. This build hands out no mount-point folders: -1.
    virtual int releaseMountPoint(const std::string& mountPoint, bool force, const std::string& jobName,
                                  const std::string& mountDir);
    // Brings a disk, by name, online and writable without re-enumerating the disks; 0 or -1. No disk can be
    // brought online by this build: -1.
    virtual int onlineDiskNoFlag(const std::string& diskName);

private:
    bool initialized_ = false;
};

// The process-wide manager; a test may install its own (null puts the default back; not owned).
OsdepVdsManager* getVdsManager();
void setVdsManager(OsdepVdsManager* manager);

// The work of one pass of the stale-device thread: the clean-up of stale devices, whose result is handed to the
// clean-up of stale storage keys. Installed by the disk subsystem; without it the thread has nothing to do.
struct StaleDeviceWork {
    std::function<int()> staleDeviceCleanup;
    std::function<void(int)> cleanStaleStorageKeys;
};
void setStaleDeviceWork(StaleDeviceWork work);

// Body of the stale-device thread that start-up starts once, detached: every 5 minutes reads StaleCheckInterval
// (hours), runs the stale-device clean-up, and the storage-key clean-up when more than that many hours have passed
// since it last ran (always on the first pass). Runs until the process ends.
void* staleDeviceThread(void* unused);

// One pass of that loop; lastKeyCleanup (seconds since 1970, 0 for never) is updated when the key clean-up ran.
// Returns whether any work was installed.
bool staleDevicePass(long long& lastKeyCleanup);
