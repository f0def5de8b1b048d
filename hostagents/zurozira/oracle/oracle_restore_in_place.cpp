// The restore in place by RMAN: each database of the job is restored from the image's mounted staging volumes and
// recovered to the requested time, then opened on request. With in-band data movement the appliance wrote the
// image back itself: only the diskgroups restart and the databases open.
#include "hostagents/zurozira/oracle/oracle_restore_service.h"

#include "hostagents/zurozira/common/option_list.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/oracle/asm_instance.h"
#include "hostagents/zurozira/oracle/oracle_backup_metadata.h"
#include "hostagents/zurozira/oracle/oracle_instance.h"
#include "hostagents/zurozira/oracle/oracle_util.h"
#include "hostagents/zurozira/oracle/rman_proxy.h"
#include "hostagents/zurozira/session/request_masking.h"
#include "rux/common/utils/string_utils.h"

namespace {

constexpr const char* kSyncStep = "OracleRestoreService::syncLiveVolumesFromStagingVolumes_Impl";
constexpr int kMissingOsUser = 5037;
constexpr int kNoRestoreSource = 5554;
constexpr int kNoOracleHome = 5752;
constexpr int kRmanJobFailed = 5069;
constexpr int kNoImageMetadata = 5995;

// RMAN's files are named by appending "datafile", "archivelog" and "parameterfiles\..." to a destination, so a
// mount point given without its separator (D:\mnt\m1) would name D:\mnt\m1datafile.
std::string asRmanFolder(const std::string& place)
{
    // An empty place stays empty, because adding a separator would turn "no destination" into the
    // root of the current drive.
    if (place.empty())
        return place;
    const size_t end = place.find_last_not_of("\\/");
    return (end == std::string::npos ? std::string() : place.substr(0, end + 1)) + "\\";
}

// A job without a mount type counts as a database mount.
bool isDatabaseMountType(const std::string& mountType) { return mountType.empty() || equalsNoCase(mountType, "db"); }

} // namespace

// Runs the in-place restore for each Oracle target in turn: find its mount points, its Oracle home
// and its image, prepare the instance and the RMAN options, restore, then open if asked. Other
// operations and rebalance jobs return 0 early. Failures come back as a non-zero code.
int OracleRestoreService::syncLiveVolumesFromStagingVolumes_Impl(ExecutionResult& result)
{
    if (!hasOracleApplications_)
        return 0;
    LOG_INFO("RestoreService.Oracle: syncLiveVolumesFromStagingVolumes\n");
    if (asmRebalance_) {
        LOG_INFO("%s Rebalance Operation: ....\n", kSyncStep);
        return 0;
    }
    const bool inBand = getDataMovementMode() == kInBand;
    const bool outOfBand = getDataMovementMode() == kOutOfBand;
    // The diskgroups are started before the loop below, since a database with files on them cannot
    // be opened while they are down.
    if (getOperationType() == kOperationRestoreInPlace && inBand) {
        for (const std::string& diskgroup : diskgroups_)
            ASMInstance::instance()->startDiskgroup(diskgroup, "");
    }
    if (getOperationType() != kOperationRestoreInPlace) {
        LOG_INFO("RestoreService.Oracle: syncLiveVolumesFromStagingVolumes_Impl restore completed.\n");
        return 0;
    }
    LOG_INFO("RestoreService.Oracle: start restore and recover phase\n");
    const std::string restoreOptions = getRestoreOptions();
    // The option list is masked before it is logged; any new log line that prints it needs the
    // same.
    LOG_INFO("RestoreService.Oracle: RESTOREOPTIONS,=%s\n", maskOptionList(restoreOptions));
    std::string recoveryTime;
    std::string recover;
    std::string osUser;
    getOptionValue(restoreOptions, "recoverytime", recoveryTime);
    getOptionValue(restoreOptions, "recover", recover);
    getOptionValue(restoreOptions, "username", osUser);
    // Checked before any database is touched, and for in-band jobs too, because opening a database
    // takes this user as well as restoring one.
    if (osUser.empty()) {
        LOG_INFO("RestoreService.Oracle: Oracle OS user is not provided\n");
        result.setErrorCode(kMissingOsUser);
        return kMissingOsUser;
    }
    const std::string mountType = getMountType();
    // Has to come before the loop, which reads restoredMountPoints_ for each database.
    gatherRestoredMountpoints();
    if (images_.empty()) {
        LOG_WARN("%s: the job loaded no image metadata\n", kSyncStep);
        result.setErrorCode(kNoImageMetadata);
        return kNoImageMetadata;
    }

    // The first failure ends the whole step. With targets A, B and C, a failure at B leaves A
    // restored and C not started.
    for (const std::shared_ptr<Application>& application : restoreTargets()) {
        LOG_INFO("RestoreService.Oracle:syncLiveVolumesFromStagingVolumes_Impl application type %s\n",
                 application->getType());
        // The cast gives null for an application that is not an OracleInstance, so such a target
        // is skipped and does not fail the job.
        auto instance = std::dynamic_pointer_cast<OracleInstance>(application);
        if (application->getType() != "Oracle" || !instance)
            continue;
        const std::string name = application->getName();

        std::string databaseMount;
        // With several restored mount points the last one becomes the database mount. For other
        // mount types the loop only logs, and databaseMount stays empty.
        for (const std::string& place : restoredMountPoints_) {
            LOG_WARN("RestoreService.Oracle: %s restore mnt %s\n", kSyncStep, place);
            if (isDatabaseMountType(mountType)) {
                databaseMount = place;
                LOG_INFO("RestoreService.Oracle: syncLiveVolumesFromStagingVolumes_Impl multirestore.end mount %s\n",
                         place);
            }
        }
        std::string archiveMount;
        std::string pending;
        // A mount point pending under this application's name completes the pair: for a database
        // mount type it holds the archived logs, for any other type it is the database mount
        // itself.
        if (pendingMountPoints.take(name, pending)) {
            if (isDatabaseMountType(mountType)) {
                archiveMount = pending;
            } else {
                const size_t underscore = databaseMount.rfind('_');
                archiveMount =
                    underscore == std::string::npos ? std::string() : databaseMount.substr(0, underscore + 1);
                databaseMount = pending;
            }
            LOG_INFO("RestoreService.Oracle: getDBMP: %s archivemount = %s\n", kSyncStep, archiveMount);
            LOG_INFO("RestoreService.Oracle: getDBMP: %s dbMount = %s\n", kSyncStep, databaseMount);
        }
        // Only out-of-band restores read from the mount; in-band data is already in place, so an
        // empty mount is accepted there.
        if (databaseMount.empty() && outOfBand)
            return kNoRestoreSource;
        const std::string oracleHome = getOracleHomeFromImage(name);
        if (oracleHome.empty()) {
            LOG_WARN("%s: error: unable to get ORACLE_HOME for %s for restore\n", kSyncStep, name);
            return kNoOracleHome;
        }

        // Each database restores with its own image's log-on and RMAN options: another image's would point RMAN
        // at the wrong copies.
        const OracleRestoreImage* image = nullptr;
        // The first image whose SID matches without regard to case is used. The pointer stays
        // valid because images_ is not changed in the loop.
        for (const OracleRestoreImage& candidate : images_)
            if (!image && equalsNoCase(candidate.sid, name))
                image = &candidate;
        if (!image || !image->options || !image->backupPiece) {
            LOG_WARN("%s: no loaded image metadata for database %s\n", kSyncStep, name);
            result.setErrorCode(kNoImageMetadata);
            return kNoImageMetadata;
        }
        // Oracle home, log-on, instance name, time zone and destinations are all set before the
        // RMANProxy is built from the instance and the options.
        instance->setOracleHome(oracleHome);
        instance->setCredentials(image->backupPiece->userName, image->backupPiece->password);
        // An instance name that is already known is kept; otherwise it comes from the backup piece
        // of a matching image.
        if (instance->getInstanceName().empty()) {
            for (const OracleRestoreImage& candidate : images_)
                if (equalsNoCase(candidate.sid, name) && candidate.backupPiece)
                    instance->setInstanceName(candidate.backupPiece->instanceName);
        }
        if (!dbTimeZone_.empty())
            instance->setDbTimeZone(dbTimeZone_);

        const std::shared_ptr<RmanBackupOptions>& options = image->options;
        // options refers to the image's own object, so the folders set here remain in the image
        // after the loop. An in-band job leaves the destination as loaded.
        if (outOfBand)
            options->destination = asRmanFolder(databaseMount);
        if (!archiveMount.empty())
            options->archiveLogDestination = asRmanFolder(archiveMount);

        RMANProxy proxy(instance, options);
        const std::string stars(42, '*');
        // Writes the job name between two runs of 42 stars, which marks where this job's output
        // starts in the RMAN log.
        appendLineToFile(stars + OracleUtil::getJobName() + stars, options->rmanLogPath);
        std::string error;
        // Without out-of-band movement there is nothing for RMAN to copy, so the status is 0 and
        // control goes straight on to the optional opening.
        const int32_t status = outOfBand ? proxy.restoreDatabase(recoveryTime, osUser, error) : 0;
        // RMAN may have replayed logs into the database even when a later step of its restore failed.
        setLogReplayed(true);
        if (status != 0) {
            LOG_INFO("RestoreService.Oracle: RMAN database restore encountered error %s\n", error);
            setErrorMsg(error);
            result.setErrorCode(kRmanJobFailed);
            return kRmanJobFailed;
        }
        // Unless recover is "yes", in any case of letters, the database is not opened here and the
        // step still counts as successful.
        if (equalsNoCase(recover, "yes")) {
            // Cleared so that text left by the restore cannot show up as the reason for a failed
            // opening.
            error.clear();
            // A database left closed is no finished restore.
            if (proxy.opendatabase(osUser, error) != 0) {
                LOG_WARN("RestoreService.Oracle: opening database %s with resetlogs failed: %s\n", name, error);
                setErrorMsg(error);
                result.setErrorCode(kRmanJobFailed);
                return kRmanJobFailed;
            }
        }
    }
    LOG_INFO("RestoreService.Oracle: syncLiveVolumesFromStagingVolumes_Impl restore completed.\n");
    return 0;
}
