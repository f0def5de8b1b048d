// The copy engine child's command line, as SmartVolumeSyncer builds it from its flags, the job's options, the
// matching staging record and connector.conf.
#include "hostagents/platform/volumes.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/common/protected_values.h"
#include "hostagents/zurozira/constants/config_key_ids.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/unc_path.h"
#include "hostagents/zurozira/model/backup_volume_set.h"
#include "hostagents/zurozira/model/current_job_name.h"
#include "hostagents/zurozira/syncers/smart_volume_syncer.h"
#include "hostagents/zurozira/syncers/velmor_arguments.h"
#include "rux/common/utils/string_utils.h"

#include <optional>

namespace {

// The staging record of the syncer's volume set, and whether any record up to it asks for GPFS.
struct MatchingRecord {
    std::optional<StagingVolumeDetails> record;
    bool gpfs = false;
};

MatchingRecord findMatchingRecord(VolumeSet* volumeSet, const std::string& uuid)
{
    MatchingRecord match;
    auto* set = dynamic_cast<BackupVolumeSet*>(volumeSet);
    if (!set)
        return match;
    std::vector<StagingVolumeDetails> details;
    set->getStagingVolumeDetails(details);
    for (const StagingVolumeDetails& record : details) {
        match.gpfs = match.gpfs || record.getGpfs();
        if (record.getUuid() == uuid) {
            match.record = record;
            break;
        }
    }
    return match;
}

void appendPair(std::vector<std::string>& arguments, const char* option, const std::string& value)
{
    arguments.push_back(option);
    arguments.push_back(value);
}

// The volume mounted at the mount point, by its GUID path; false (logged) when the folder is no mount point.
bool volumeMountedAt(const std::string& mountPoint, std::string& volume)
{
    const std::string root = mountPoint.empty() || mountPoint.back() == '\\' ? mountPoint : mountPoint + "\\";
    std::wstring name;
    if (!platform::getVolumeNameForVolumeMountPointW(platform::fromUtf8(root), name)) {
        LOG_ERROR("The staging volume's mount point %s leads to no volume: %s", mountPoint, SystemError());
        return false;
    }
    volume = platform::toUtf8(name);
    return true;
}

} // namespace

int32_t SmartVolumeSyncer::buildCommandLine(std::vector<std::string>& arguments, VelmorInputLists& lists,
                                            std::string& protectedPassword)
{
    const std::string source = getSource();
    const std::string snapshot = getSnapshot();
    const std::string target = getTarget();
    if (source.empty() || target.empty() || (isSnapshotSource() && snapshot.empty())) {
        LOG_ERROR("Internal error: Failed to get source and/or target mountpoints for velmor for volume set %s. Src: "
                  "%s, Snap: %s, Tgt: %s",
                  getVolumeSetUuid(), source, snapshot, target);
        return 5000;
    }

    arguments.push_back("--job=" + getCurrentJobName());
    appendPair(arguments, "--source", source);
    appendPair(arguments, "--target", target);
    // A copy onto the staging volume names it: the engine refuses a target that is no longer that volume (its
    // mount point unmounted under the job is a plain folder of the volume below), before and after it copies.
    if (const std::string staging = getStagingMountPoint(); !staging.empty() && staging == target) {
        std::string volume;
        if (!volumeMountedAt(staging, volume))
            return kErrorTargetNotStaging;
        appendPair(arguments, "--target-volume", volume);
    }
    if (std::string root = getRootPath(); !root.empty())
        appendPair(arguments, "--rootpath", root);
    if (isSnapshotSource())
        appendPair(arguments, "--snapshot", snapshot);
    if (getBlockDeviceCopy()) {
        arguments.push_back("--block-device-copy");
    } else if (restore_) {
        appendPair(arguments, "--talvoro-dir", source);
        arguments.push_back("--restore");
    } else {
        appendPair(arguments, "--talvoro-dir", target);
    }

    if (skipNtfsDedup()) {
        arguments.push_back("--skip-ntfs-dedup");
    } else if (!restore_) {
        lists.includePatterns = getIncludePatterns();
        lists.excludePatterns = getExcludePatterns();
        lists.startPaths = getStartPaths();
        lists.prunePaths = getPrunePaths();
        lists.prunePaths.insert(lists.prunePaths.end(), extraPrunePaths_.begin(), extraPrunePaths_.end());
    }
    lists.files = getFileList();
    lists.openFiles = getOpenFileList();

    if (equalsNoCase(getJobOption("failonmissingstartpath"), "true"))
        arguments.push_back("--fail-on-missing-startpath");
    if (equalsNoCase(getJobOption("bufferedblockcopy"), "true"))
        arguments.push_back("--buffered-block-copy");
    if (getDisableTargetWriteCheck())
        arguments.push_back("--disable-target-write-check");
    arguments.push_back("--report-progress");
    if (isForce())
        arguments.push_back("--force");
    if (getLowSplash())
        arguments.push_back("--low-splash");
    if (getLastBackupDate() != 0)
        appendPair(arguments, "--last-backup-date", std::to_string(getLastBackupDate()));
    if (getIgnoreCbt())
        arguments.push_back("--ignore-cbt");
    if (getUseRct())
        arguments.push_back(getRctIds().empty() ? std::string("--rct") : "--rct=" + getRctIds());
    if (getFailOnFileError())
        arguments.push_back("--fail-on-file-error");
    if (getBdd())
        addArgumentOnce(arguments, "--bdd");
    if (forceFullIndex())
        addArgumentOnce(arguments, "--force-full-index");
    if (std::string options = getOption("connectoroptions"); !options.empty())
        appendConnectorOptions(arguments, options);

    // The credentials reach the engine once each, however many reasons there are to pass them (the engine refuses
    // an option given twice). The password goes on standard input only, encrypted: never on the command line.
    bool userPassed = false;
    auto passCredentials = [&] {
        if (!userName_.empty() && !userPassed) {
            appendPair(arguments, "--username", userName_);
            userPassed = true;
        }
        if (!password_.empty() && protectedPassword.empty())
            protectedPassword = encryptString(password_);
    };
    if (isUncPath(source) || isUncPath(target))
        passCredentials();

    MatchingRecord match = findMatchingRecord(volumeSet_.get(), getVolumeSetUuid());
    std::string volumeMap;
    if (getBdd() && writeVolumeMapping(volumeMap))
        appendPair(arguments, "--volume-map", volumeMap);
    if (match.record) {
        const StagingVolumeDetails& record = *match.record;
        if (record.getCopyAcls()) {
            arguments.push_back("--cifs");
            arguments.push_back("--chmod777");
            passCredentials();
        }
        if (!record.getIndexFileList().empty())
            appendPair(arguments, "--indexfile", record.getIndexFileList());
        if (!record.getFilerPath().empty())
            appendPair(arguments, "--filerpath", record.getFilerPath());
        if (record.getFullBackup())
            arguments.push_back("--fullbackup");
        // The record's two further texts carry the ignored-error threshold and the ignored-error file.
        if (!record.getExtraText2().empty())
            appendPair(arguments, "--ignored-error-file", record.getExtraText2());
        if (!record.getExtraText1().empty())
            appendPair(arguments, "--ignored-error-threshold", record.getExtraText1());
        if (!record.getChangeLogFilePath().empty() && !record.getFullBackup())
            appendPair(arguments, "--change-list", record.getChangeLogFilePath());
    }
    if (getGpfs() || match.gpfs)
        arguments.push_back("--gpfs");
    if (getZeroCopyTarget())
        arguments.push_back("--zero-copy-target");
    int64_t maximumIndexSize = -1;
    if (wantsIndexFile(maximumIndexSize) && !restore_) {
        appendPair(arguments, "--indexfile", getIndexFilePath());
        if (maximumIndexSize > 0)
            arguments.push_back("--maxindexfilesize=" + std::to_string(maximumIndexSize));
    }

    appendConfiguredOptions(arguments, isSnapshotSource(), threadCountOverride_);
    ConnectorConfig* config = ConnectorConfig::instance();
    if (config->isSet(kConfigVelmorDirectIOThreshold) && addArgumentOnce(arguments, "--direct-io-threshold"))
        arguments.push_back(config->getValue(kConfigVelmorDirectIOThreshold));
    if (!getBitmapDir().empty())
        appendPair(arguments, "--bitmap-dir", getBitmapDir());
    if (!getAugmentBitmapFile().empty())
        appendPair(arguments, "--augment-bitmap-file", getAugmentBitmapFile());
    return 0;
}
