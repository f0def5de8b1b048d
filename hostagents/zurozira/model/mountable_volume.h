#pragma once
// A volume that can be mounted at, and unmounted from, mount points on this host: its file-system properties,
// mount points and mount specifications, the lock that keeps a production volume quiet while it is restored, and
// what the restore options and volume maps say of where it goes. Every system call goes to the disk manager; this
// class decides what to ask and turns the answers into the agent's codes.
#include "hostagents/platform/handle.h"
#include "hostagents/zurozira/disk/records/fs_prop.h"
#include "hostagents/zurozira/model/volume.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

class NameValueCollection;
class NasMountReq;

class MountableVolume : public Volume {
public:
    // An empty volume; creationFlag goes to the disk manager's scan.
    explicit MountableVolume(bool creationFlag);
    // A volume the disk manager named, with its file system; it takes part in the restore's mounts.
    MountableVolume(const std::string& uuid, const FsProp& fsProp);
    // A volume still locked is mounted again and unlocked, so that no production volume stays offline.
    ~MountableVolume() override;

    std::string getMetadata() override { return fetchVolumeMetadata(); }
    virtual void setFsProp(const FsProp& value) { fsProp_ = value; }
    virtual const FsProp& getFsProp() const { return fsProp_; }
    // 0, -22 for no mount point (or an unusable mount specification), the failed preparation's code, 5056 or a
    // passed-on disk-manager code for a failed mount, 5057 for any failure while unlocking.
    virtual int mountVolume(const std::string& mountPoint, const std::string& options, bool unlock,
                            bool keepMountPoint);
    int mountVolume(const std::string& options, bool unlock) { return mountVolume("", options, unlock, false); }
    int mountVolume(bool unlock) { return mountVolume("", "", unlock, false); }
    // 0, 5058, 5059 (a lock-mode unmount: the mount points are forgotten) or the disk manager's code; with lock,
    // the volume is locked once unmounted.
    virtual int unmountVolume(const std::string& mountPoint, bool lock, bool force);
    int unmountVolume(bool lock, bool force) { return unmountVolume("", lock, force); }
    virtual int exportVolume();
    virtual int importVolume();
    // The volume's own mount point; empty when it has none.
    virtual std::string getMountPoint() const { return mountPoint_; }
    // Also adds a non-empty text to the current mount points, once.
    virtual void setMountPoint(const std::string& mountPoint);
    virtual const std::string& getSpec() const { return spec_; }
    virtual const std::string& getMntSpec() const { return mntSpec_; }
    virtual void setSpec(const std::string& value) { spec_ = value; }
    virtual void setMntSpec(const std::string& value) { mntSpec_ = value; }
    // Where the volume is mounted now, or is to be mounted.
    virtual std::vector<std::string>& getMountPoints() { return mountPoints_; }
    virtual void clearMountPoints() { mountPoints_.clear(); }
    virtual void addMountPoint(const std::string& mountPoint) { mountPoints_.push_back(mountPoint); }
    virtual std::vector<std::string>& getMountDirs() { return mountDirs_; }
    virtual void setMountDirs(const std::vector<std::string>& value) { mountDirs_ = value; }
    // Prepares the mount point (else every current one) with the volume's mount directories.
    virtual int prepareForMount(const std::string& mountPoint);
    // Where the restore options put the volume; the caller's mount flag is taken, and may be cleared.
    virtual int fetchRestoreOptions(const std::string& restoreOptions, const NameValueCollection& parameters,
                                    bool* mountFlag, bool* logVolume);
    virtual int updateVolumeWithVolumeMaps(std::vector<std::string> volumeMaps, bool useSourceMountPoint);
    // Rescans the volume and rewrites its metadata; a mounted volume also learns its mount points again.
    virtual int scanVolume(bool skipRescan, bool mounted);
    virtual int scanVolume(std::map<std::string, std::string> options, bool skipRescan, bool mounted);
    virtual void setSnapshotDevice(const std::string& value) { snapshotDevice_ = value; }
    virtual std::string getSnapshotDevice() const { return snapshotDevice_; }
    virtual void setMapOnly(bool value) { mapOnly_ = value; }
    virtual bool isMapOnly() const { return mapOnly_; }
    // The volume's own copy; none when it has none.
    virtual NasMountReq* getNasMountReq() const { return nasMountReq_.get(); }
    virtual void setNasMountReq(const NasMountReq* request);
    // Whether the volume is one of the backed-up disks of the maps (a logical-volume-manager volume always is).
    virtual bool matchesDiskMaps(const std::vector<DiskMapDetails>& diskMaps);
    virtual bool getSecondaryFlag() const { return secondaryFlag_; }
    virtual void setSecondaryFlag(bool value) { secondaryFlag_ = value; }
    // The first field of the mount specification in use (spec, else mntSpec); empty without one.
    virtual std::string parseMountSpec();
    // The volume's current "logicalVolume" metadata, read through the disk manager when not known yet.
    virtual std::string fetchVolumeMetadata();

    bool isLocked() const { return locked_; }

protected:
    FsProp fsProp_;
    std::string mountPoint_;
    std::string spec_;
    std::string mntSpec_;
    std::vector<std::string> mountPoints_;
    std::vector<std::string> mountDirs_;
    bool locked_ = false;
    platform::HANDLE lockHandle_ = nullptr;
    bool restoreMountFlag_ = false;
    std::unique_ptr<NasMountReq> nasMountReq_;
    bool mapOnly_ = false;
    bool secondaryFlag_ = false;
    std::string snapshotDevice_;
    bool creationFlag_ = false;

private:
    // Applies the mount specification of the backup metadata to the metadata and, from mntSpec, to the target.
    int applyMountSpec(std::string& target, bool unlock, bool keepMountPoint);
};
