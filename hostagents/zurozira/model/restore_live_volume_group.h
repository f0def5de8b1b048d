#pragma once
// The host's volumes of a restore volume set, rebuilt from the "liveVolumeGroup" element the backup wrote. It
// takes the engine's LUN maps, restore options, volume maps or a NAS share, tells whether the restore touches all
// its volumes, and scans, unmounts, mounts, exports and imports them in an order that respects nested mount
// points: a mount point is mounted before the ones inside it and unmounted after them.
#include "hostagents/zurozira/jobs/backup/records/restore_volume_metadata_map.h"
#include "hostagents/zurozira/model/live_volume_group.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

class DiskMapDetails;
class NameValueCollection;
class NasMountReq;

class RestoreLiveVolumeGroup : public LiveVolumeGroup {
public:
    RestoreLiveVolumeGroup();
    ~RestoreLiveVolumeGroup() override;

    // One live volume per "liveVolume" element that has child elements; an exact "false" in "rescanReqd" turns
    // the rescan off. 0, -22 for another document, or the first failing volume's code (the volumes before stay).
    virtual int initialize(const std::string& text);
    // Points every volume at the share; each keeps the mount point its metadata named (none without metadata). 0.
    virtual int updateVolumesFromNasShare(const NasMountReq& request);
    // Applies the LUN maps to every volume, stopping at the first failure. A NAS group instead marks every volume
    // mapped for mode 2 and changes nothing for other modes.
    virtual int updateVolumeWithLunMaps(const std::vector<DiskMapDetails>& diskMaps,
                                        const std::map<std::string, std::string>& localIds, int mode);
    // The mapped volumes that have a file system and are no journal take the options; first failure returned.
    virtual int updateVolumesWithRestoreOptions(const std::string& restoreOptions,
                                                const NameValueCollection& parameters, bool* mountFlag);
    virtual int updateVolumesWithVolumeMaps(const std::vector<std::string>& volumeMaps, bool useSourceMountPoint);
    virtual int getRestoreVolumeMetadataMaps(std::vector<RestoreVolumeMetadataMap>& maps);
    // True when the group has volumes and every one of them is mapped.
    virtual bool isAffectedForRestore();
    // With the scan flag, journal volumes and volumes without a known file system are left out.
    virtual int scanVolumes(const std::map<std::string, std::string>& options, bool scan);
    virtual int removeMappedVolumes();
    // Normal mode mounts each volume at a new mount point of the job, and unmounts the whole group again when one
    // fails. Unlock mode mounts each volume again where lock mode left it, stopping at the first failure.
    virtual int mountVolumes(bool unlock);
    // Stops at the first failure. Without lock each volume's mount point goes back to the disk manager; with lock
    // it stays for the unlock-mode mount.
    virtual int unmountVolumes(bool lock, bool force);
    virtual int exportVolumes();
    virtual int importVolumes();
    virtual bool getRescanReqd() const { return rescanReqd_; }
    virtual bool getAvoidRescan() const { return avoidRescan_; }
    virtual void setAvoidRescan(bool value) { avoidRescan_ = value; }

    bool isNasShare() const { return nasShare_; }

private:
    // Nested mount points come after (shortest first) or before (longest first) the folders that hold them.
    void sortByMountPointLength(bool longestFirst);

    bool rescanReqd_ = true;
    bool avoidRescan_ = false;
    bool nasShare_ = false;
    std::unique_ptr<NasMountReq> nasMountReq_;
};
