#pragma once
// Copies a VSS snapshot of a live volume onto its staging volume (out-of-band VSS backups, and Hyper-V
// change-tracking backups, which read the live volume itself). Before the copy the staging volume's file system
// may be checked with chkdsk; a copy that finds it corrupt gets it repaired and runs once more.
#include "hostagents/zurozira/syncers/smart_volume_syncer.h"

#include <string>
#include <vector>

class VssRequestor;

// When the staging volume is checked before a copy.
enum class CheckDiskMode { kOff, kOn, kAuto };

// The mode of a job: its "connectoroptions" value naming "--chkdsk=off", "--chkdsk=on" or "--chkdsk=auto" (any
// letter case, tried in that order), else connector.conf's ChkDsk ("on", "auto", anything else off).
CheckDiskMode chooseCheckDiskMode(const std::string& jobOptions);

class VssBackupSmartVolumeSyncer : public SmartVolumeSyncer {
public:
    // The requestor is the job's and may be null when no snapshot is to be read (setMountSnapshot(false)).
    VssBackupSmartVolumeSyncer(std::shared_ptr<VolumeSet> volumeSet, const SyncerVolumeMetadataMap& volumeMetadata,
                               const std::string& userName, const std::string& password, const std::string& jobOptions,
                               VssRequestor* requestor, const std::vector<std::string>& openFileList,
                               SessionContext* session, bool noUnmount, const std::string& requestedMountPoint,
                               const std::vector<std::string>& applicationOptions);
    ~VssBackupSmartVolumeSyncer() override;

    // The "vssvolume" entity's volume and its snapshot device: 0, -1 without such an entity, 5132 when the
    // snapshot cannot be found (or there is no requestor to ask).
    int32_t prepare() override;
    int32_t finish() override { return 0; }
    // The disk check, the copy, and on a corrupt staging file system (5255) chkdsk and one more copy.
    int32_t sync() override;

    bool skipNtfsDedup() override { return !fileList_.empty(); }
    std::vector<std::string> getFileList() override { return fileList_; }
    std::string getSource() override { return primaryVolume_; }
    std::string getSnapshot() override { return snapshotPath_; }
    std::string getTarget() override { return getStagingMountPoint(); }
    bool isSnapshotSource() override { return true; }
    bool hasOpenFiles() override { return !openFileList_.empty(); }
    std::vector<std::string> getOpenFileList() override { return openFileList_; }

    virtual void setFileList(const std::vector<std::string>& files) { fileList_ = files; }
    virtual void setMountSnapshot(bool value) { mountSnapshot_ = value; }

protected:
    // The steps of sync that reach the volume and the engine, apart so that the order can be tested.
    virtual bool isTargetDirty(const std::string& path, bool& dirty, std::string& volumeName);
    virtual int32_t checkDisk(const std::string& path);
    virtual int32_t copyOnce() { return SmartVolumeSyncer::sync(); }

private:
    VssRequestor* requestor_;
    std::string primaryVolume_;
    std::string snapshotPath_;
    std::vector<std::string> fileList_;
    std::vector<std::string> openFileList_;
    bool mountSnapshot_ = true;
};
