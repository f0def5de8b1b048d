#pragma once
// The staging volumes of a restore volume set: the volumes on the appliance's staging LUNs (or a NAS share) that
// hold the backup image, rebuilt from the "stagingVolumeGroup" element the backup wrote. It takes the engine's LUN
// maps, restore options and volume maps or a NAS share, takes part in the restore as soon as one volume is mapped,
// gives the mapped disks new signatures once when the configuration asks for it, and mounts and unmounts with the
// rules of its base.
#include "hostagents/zurozira/jobs/backup/records/restore_volume_metadata_map.h"
#include "hostagents/zurozira/model/staging_volume_group.h"

#include <map>
#include <string>
#include <vector>

class DiskMapDetails;
class NameValueCollection;
class NasMountReq;

class RestoreStagingVolumeGroup : public StagingVolumeGroup {
public:
    RestoreStagingVolumeGroup();
    ~RestoreStagingVolumeGroup() override;

    // The base scan, then, once in the group's life and only after a successful scan without the scan flag, new
    // signatures for the disks under the mapped volumes when "ResetDiskSignature" is set. A signature failure is
    // returned and still counts as the group's reset.
    int scanMappedVolumes(const std::map<std::string, std::string>& options, bool scan) override;

    // One restore staging volume per "stagingVolume" element; an exact "false" in "rescanReqd" turns the rescan
    // off. 0, -22 for another document, or the first failing volume's code (the volumes before stay).
    virtual int initialize(const std::string& text);
    // Applies the LUN maps to every volume, stopping at the first failure. A NAS group instead marks every volume
    // mapped for mode 1 and changes nothing for other modes.
    virtual int updateVolumesWithLunMaps(const std::vector<DiskMapDetails>& diskMaps,
                                         const std::map<std::string, std::string>& localIds, int mode);
    // The mapped volumes take the options; the first failure is returned.
    virtual int updateVolumesWithRestoreOptions(const std::string& restoreOptions,
                                                const NameValueCollection& parameters, bool* mountFlag,
                                                bool* logVolume);
    virtual int updateVolumesWithVolumeMaps(const std::vector<std::string>& volumeMaps, bool useSourceMountPoint);
    // The mapped volumes' maps; 0.
    virtual int getRestoreVolumeMetadataMaps(std::vector<RestoreVolumeMetadataMap>& maps);
    // True when any volume is mapped.
    virtual bool isAffectedForRestore();
    // Applies the stored volume maps, then the base unmount; the release is forced only for an affected group.
    virtual int unmountVolumes(bool force);
    virtual bool getRescanReqd() const { return rescanReqd_; }
    virtual bool getUseVolumeMaps() const { return useVolumeMaps_; }
    virtual void setUseVolumeMaps(bool value) { useVolumeMaps_ = value; }
    virtual bool getGroupOption() const { return groupOption_; }
    virtual void setGroupOption(bool value) { groupOption_ = value; }
    virtual bool getStagingOption() const { return stagingOption_; }
    virtual void setStagingOption(bool value) { stagingOption_ = value; }
    // Points every volume at the share, mounted at the request's id. 0.
    virtual int updateVolumesFromNasShare(const NasMountReq& request);
    // A volume whose mount point is exactly a map's "mountedmountpoint" takes its "mountedmountdirs" as its mount
    // directories; a later matching map wins.
    virtual void fetchVolumeMaps(const std::vector<std::string>& volumeMaps);

    bool getSignaturesReset() const { return signaturesReset_; }

    using StagingVolumeGroup::unmountVolumes;

private:
    // New signatures for the disks under the mapped volumes, each disk once; the first failure is returned.
    int resetDiskSignatures();

    bool rescanReqd_ = true;
    bool stagingOption_ = false;
    bool useVolumeMaps_ = false;
    bool groupOption_ = false;
    bool signaturesReset_ = false;
};
