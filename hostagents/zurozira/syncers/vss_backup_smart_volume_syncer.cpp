/*
 * Brings a staging volume up to date from a VSS snapshot, or from the live volume itself when
 * snapshot mounting is switched off. prepare settles the source and snapshot paths and has to run
 * first, since getSource and getSnapshot only hand back what it stored. sync then picks the chkdsk
 * mode, checks the staging volume if the mode and the dirty flag ask for it, and runs the base
 * class copy through copyOnce. A copy that reports a corrupt staging file system leads to one
 * repair and, if that succeeds, a single retry.
 */
#include "hostagents/zurozira/syncers/vss_backup_smart_volume_syncer.h"

#include "hostagents/zurozira/common/option_list.h"
#include "hostagents/zurozira/constants/config_key_ids.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/dirty_volumes.h"
#include "hostagents/zurozira/model/volume_set.h"
#include "hostagents/zurozira/syncers/job_entity.h"
#include "hostagents/zurozira/vss/vss_requestor.h"
#include "rux/common/utils/string_utils.h"

namespace {

constexpr int32_t kSnapshotDeleted = 5132;
constexpr int32_t kStagingFileSystemCorrupt = 5255;

bool contains(const std::string& text, const char* token) { return findNoCase(text, token) != std::string::npos; }

} // namespace

CheckDiskMode chooseCheckDiskMode(const std::string& jobOptions)
{
    std::string options;
    if (!jobOptions.empty() && getOptionValue(jobOptions, "connectoroptions", options)) {
        // Off first: a job that names both is not checked.
        if (contains(options, "--chkdsk=off"))
            return CheckDiskMode::kOff;
        if (contains(options, "--chkdsk=on"))
            return CheckDiskMode::kOn;
        if (contains(options, "--chkdsk=auto"))
            return CheckDiskMode::kAuto;
    }
    // Reached also when the job's options hold an unknown form such as "--chkdsk=maybe". The job's
    // tokens may stand anywhere in its option value, whereas this setting has to match as a whole.
    std::string setting = ConnectorConfig::instance()->getValue(kConfigChkDsk);
    if (equalsNoCase(setting, "on"))
        return CheckDiskMode::kOn;
    if (equalsNoCase(setting, "auto"))
        return CheckDiskMode::kAuto;
    return CheckDiskMode::kOff;
}

// The requestor is kept as a plain pointer and is not released here, so its owner must keep it
// alive until prepare has run.
VssBackupSmartVolumeSyncer::VssBackupSmartVolumeSyncer(
    std::shared_ptr<VolumeSet> volumeSet, const SyncerVolumeMetadataMap& volumeMetadata, const std::string& userName,
    const std::string& password, const std::string& jobOptions, VssRequestor* requestor,
    const std::vector<std::string>& openFileList, SessionContext* session, bool noUnmount,
    const std::string& requestedMountPoint, const std::vector<std::string>& applicationOptions)
    : SmartVolumeSyncer(std::move(volumeSet), volumeMetadata, userName, password, jobOptions, session, noUnmount,
                        requestedMountPoint, applicationOptions, false),
      requestor_(requestor), openFileList_(openFileList)
{}

VssBackupSmartVolumeSyncer::~VssBackupSmartVolumeSyncer() = default;

int32_t VssBackupSmartVolumeSyncer::prepare()
{
    primaryVolume_ = findVssVolumeName(volumeMetadata_);
    if (primaryVolume_.empty()) {
        LOG_WARN("VssBackupSmartVolumeSyncer::prepare - volume set %s names no vssvolume entity", getVolumeSetUuid());
        return -1;
    }
    if (!mountSnapshot_) {
        // The live volume is read as it is (a change-tracking backup reads its virtual disks' own snapshots).
        snapshotPath_ = primaryVolume_;
        return 0;
    }
    if (!requestor_) {
        LOG_WARN("VssBackupSmartVolumeSyncer::prepare - no VSS requestor to find the snapshot of %s", primaryVolume_);
        return kSnapshotDeleted;
    }
    // Only a negative result counts as a failure, and it is reported under the same code as a
    // missing requestor.
    if (requestor_->mountSnapDeviceForPrimaryVol(primaryVolume_, snapshotPath_) < 0)
        return kSnapshotDeleted;
    return 0;
}

bool VssBackupSmartVolumeSyncer::isTargetDirty(const std::string& path, bool& dirty, std::string& volumeName)
{
    // The return value tells whether the state could be read at all; dirty holds the answer and
    // means something only after true.
    return IsVolumeDirty(path, dirty, &volumeName);
}

int32_t VssBackupSmartVolumeSyncer::checkDisk(const std::string& path)
{
    return runChkdsk(path, ConnectorConfig::instance()->getInt(kConfigCheckDiskTimeout));
}

int32_t VssBackupSmartVolumeSyncer::sync()
{
    const CheckDiskMode mode = chooseCheckDiskMode(jobOptions_);
    const std::string target = getTarget();
    bool dirty = false;
    std::string volumeName;
    if (isTargetDirty(target, dirty, volumeName)) {
        LOG_INFO("Volume %s (%s) is %sdirty\n", target, volumeName, dirty ? "" : "not ");
        if (dirty && mode == CheckDiskMode::kAuto)
            checkDisk(target); // a volume chkdsk cannot repair is found by the copy
    } else {
        SystemError error;
        LOG_WARN("Failed to check if volume %s (%s) is dirty: %s\n", target, volumeName, error);
    }
    // This stands outside the branches above, so a forced check also runs on a volume that is not
    // dirty or whose state could not be read. Its result is not used: the copy decides.
    if (mode == CheckDiskMode::kOn) {
        LOG_INFO("Volume check forced\n");
        checkDisk(target);
    }

    int32_t result = copyOnce();
    // A corrupt staging file system is repaired whatever the mode, and the copy gets one more chance.
    if (result == kStagingFileSystemCorrupt && checkDisk(target) == 0)
        result = copyOnce();
    // If the repair failed, result is still 5255 from the first copy; after a retry it is the
    // second copy's code, whatever that is.
    if (result != 0)
        LOG_WARN("SyncFilesets: Failed syncing staging volume, err %d", result);
    return result;
}
