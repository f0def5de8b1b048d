/*
 * Narrows the job's volume sets to those the restore touches, matches them to the mapped disks,
 * lets the services claim and scan them, and answers restore-prepare. The steps share the
 * controller's lists of sets and services, which shrink on the way, so their order matters: sets
 * are filtered before the services see them, and idle services are gone before the scan. After an
 * OK reply the state waits, and onInput() reads from the next request which operation the later
 * phases carry out.
 */
#include "hostagents/zurozira/jobs/restore/prepare_volume_sets.h"

#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/constants/config_key_ids.h"
#include "hostagents/zurozira/constants/restore_request_names.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/jobs/restore/restore_controller.h"
#include "hostagents/zurozira/jobs/restore/restore_reply.h"
#include "hostagents/zurozira/services/service_provider.h"
#include "hostagents/zurozira/session/control_message.h"
#include "hostagents/zurozira/session/job_files.h"
#include "hostagents/zurozira/session/mev_engine_messenger.h"
#include "hostagents/zurozira/session/session_context.h"

#include <ace/Future.h>

#include <algorithm>
#include <memory>

namespace {

constexpr const char* kPrepareVolumeSetsRestorePrepare = "restore-prepare";
constexpr const char* kPrepareVolumeSetsRestoreMount = "restore-mount";
constexpr const char* kPrepareVolumeSetsRestoreUnmount = "restore-unmount";
constexpr const char* kRestoreFileStart = "restore-file-start";
constexpr const char* kRecoverFiles = "recoverfiles";

bool isUnmountOp(const std::string& opName)
{
    return opName == RestoreRequestNames::kOpUnmount || opName == RestoreRequestNames::kOpScrubUnmount;
}

std::string serviceName(RestoreService& service)
{
    ServiceProvider* provider = service.getProvider();
    // A service without a provider gives an empty name, which is used only for the log.
    return provider != nullptr ? provider->getName() : std::string();
}

} // namespace

PrepareVolumeSets::PrepareVolumeSets(RestoreController& controller) : RestoreState(controller, "PrepareVolumeSets") {}

ExecutionResult PrepareVolumeSets::execute()
{
    LOG_INFO("PrepareVolumeSets: Preparing the restore volume sets");
    int code = 0;
    // A file recovery skips all three steps, so the code stays 0 and the OK reply goes out at
    // once.
    if (restoreController().getOpName() != RestoreRequestNames::kOpRecoverFiles) {
        code = discoverAffectedVolumeSets();
        if (code == 0)
            code = initRestorableApps();
        if (code == 0)
            code = scanMappedVolumes();
    }
    // The appliance has the real code in the reply.
    if (const int answered = sendRestorePrepareResponse(code))
        return failed(answered);
    startWatchingSession();
    return waiting();
}

// Drops the sets that the restore does not touch and prepares the others in place. Each set gets
// the LUN maps before it is asked whether it is affected, and only affected sets go on to
// updateAffectedSet(). The first error ends the loop; sets erased before it stay erased.
int PrepareVolumeSets::discoverAffectedVolumeSets()
{
    LOG_INFO("PrepareVolumeSets: discovering affected restore volumesets ");
    RestoreController& job = restoreController();
    RestoreController::VolumeSets& sets = job.getVolumeSets();
    for (size_t i = 0; i < sets.size();) {
        RestoreVolumeSet& set = *sets[i];
        if (const int code =
                set.updateVolumesWithLunMaps(job.getDiskMaps(), job.getObjectMappings(), job.getDataMovementMode())) {
            LOG_WARN("PrepareVolumeSets: updateVolumesWithLunMaps failed with error %d", code);
            return code;
        }
        // The set that moves up into this place is looked at next.
        if (!set.isAffectedForRestore()) {
            sets.erase(sets.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        if (const int code = updateAffectedSet(set))
            return code;
        ++i;
    }
    return 0;
}

// Chooses where the set's volumes come from. The cases are tried in order and the first match
// wins: a reprovision job that also has the reboot remount flag is handled as a reprovision, and
// the restore options are read only when no earlier case applies.
int PrepareVolumeSets::updateAffectedSet(RestoreVolumeSet& set)
{
    RestoreController& job = restoreController();
    const std::vector<std::string>& appVolumes = job.getAppVolumes();
    if (job.getReprovision()) {
        const bool replace = job.getMountReplaceRestore();
        const int code = set.updateVolumesWithVolumeMaps(appVolumes, replace);
        if (code != 0)
            LOG_INFO("PrepareVolumeSets: %s: updateVolumesWithMountedVolsMap failed with error %d",
                     replace ? "ReplaceRestore" : "Refresh", code);
        return code;
    }
    if (job.getRebootRemount()) {
        LOG_INFO("PrepareVolumeSets: rebootRemount is true");
        // The same call as for a refresh: the volumes are matched to the application volumes
        // already known, with the replace flag off.
        const int code = set.updateVolumesWithVolumeMaps(appVolumes, false);
        if (code != 0)
            LOG_INFO("PrepareVolumeSets: updateVolumesWithMountedVolsMap failed with error %d", code);
        return code;
    }
    if (isUnmountOp(job.getOpName())) {
        // An unmount only records the staging volume maps; the restore and provisioning options
        // play no part.
        set.setStagingVolumeMaps(appVolumes);
        return 0;
    }
    // The volume model reads the first flag; this state never looks at it again.
    bool mountFlag = true;
    // True only when both hold: a log backup without the second log model, or that model with
    // another kind of backup, passes false.
    bool logMount = job.getLogModelV2() && job.isLogBackup();
    const int code =
        set.updateVolumesWithRestoreOptions(job.getRestoreOptions(), job.getProvisioningOptions(), &mountFlag, &logMount);
    if (code != 0)
        LOG_INFO("PrepareVolumeSets: updateVolumesWithRestoreOptions failed with error %d", code);
    return code;
}

// Hands the sets to the services and then trims both lists to what was taken. After success each
// remaining service holds at least one set and each remaining set is held by a service. When no
// service takes anything, both lists end up empty and the result is still 0.
int PrepareVolumeSets::initRestorableApps()
{
    LOG_INFO("PrepareVolumeSets:: Initializing and Selecting applications for the Restore");
    RestoreController& job = restoreController();
    // The appliance hears from the host before the services take their time; a heartbeat that does not go is
    // left to the waits that follow.
    if (MevEngineMessenger* messenger = job.getSession().getMessenger()) {
        const uint32_t type = ControlMessage::kHeartbeat;
        messenger->sendHeartBeat(std::string(), &type, false);
    }

    const std::string applications = job.getApplicationsMetadata();
    // This copies the list, not the sets: the pointers are shared, so the services work on the
    // job's own set objects. The search further down relies on that.
    const RestoreController::VolumeSets sets = job.getVolumeSets();
    const RestoreController::OpenFiles files = job.getOpenFiles();
    const ObjectMappings mappings = job.getObjectMappings();
    const int code = runOnEveryService(
        [&](RestoreService& service, ACE_Future<ExecutionContext>& started) {
            return service.initializeRestoreTargets(started, applications, sets, mappings, files);
        },
        nullptr, "PrepareVolumeSets: Failed to initialize applications for restore, err %d");
    // On failure nothing is trimmed, since the services' own lists may be incomplete.
    if (code != 0)
        return code;

    RestoreController::Services& services = job.getProviderServices();
    // Every idle service is told to stop first, so that they wind down together.
    for (const std::unique_ptr<RestoreService>& service : services) {
        if (!service->getVolumeSets().empty())
            continue;
        LOG_INFO("PrepareVolumeSets::initRestorableApps() - No restore volume set found for service %s, stopping "
                 "service",
                 serviceName(*service));
        service->stop();
    }
    // The index moves on only when a service is kept, because removal brings the next one into its
    // place. With three services of which the second is idle, index 1 is examined twice: first the
    // idle service, then the former third.
    for (size_t i = 0; i < services.size();) {
        if (services[i]->getVolumeSets().empty())
            job.removeService(i);
        else
            ++i;
    }
    // A set that no service took is mounted and restored by none: were it kept, a mount would report its staging
    // volume at the backed-up place, which is the host's own volume, as mounted.
    RestoreController::VolumeSets& kept = job.getVolumeSets();
    for (size_t i = 0; i < kept.size();) {
        const bool taken = std::any_of(services.begin(), services.end(), [&](const std::unique_ptr<RestoreService>& s) {
            const RestoreService::VolumeSetList& held = s->getVolumeSets();
            // Sets are compared by pointer, not by uuid, so a service counts as holding a set only
            // if it kept the very object it was given.
            return std::find(held.begin(), held.end(), kept[i]) != held.end();
        });
        if (taken) {
            ++i;
            continue;
        }
        LOG_WARN("PrepareVolumeSets::initRestorableApps() - No service restores volume set %s, leaving it out",
                 kept[i]->getUuid());
        kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(i));
    }
    return 0;
}

// Tells whether the services must look for the mapped volumes. An unmount never scans, and a
// restore scans only with restore locations or out-of-band data movement; any other operation,
// such as a mount, always does.
bool PrepareVolumeSets::needsScan()
{
    RestoreController& job = restoreController();
    const std::string opName = job.getOpName();
    if (isUnmountOp(opName))
        return false;
    // An in-band restore onto the backed-up places goes through the host's own volumes.
    if (opName == RestoreRequestNames::kOpRestore)
        return job.getRestoreLocations().isSet() || job.getDataMovementMode() == RestoreController::OutOfBand;
    return true;
}

int PrepareVolumeSets::scanMappedVolumes()
{
    LOG_INFO("PrepareVolumeSets: Scanning mapped volumes");
    // A scan that is not needed counts as success, so the OK reply still goes out.
    if (!needsScan())
        return 0;
    RestoreController& job = restoreController();
    const bool avoidRescan = job.getAvoidRescan();
    LOG_WARN("scanMappedVolumes: avoidRescan %s", avoidRescan ? "true" : "false");
    if (avoidRescan) {
        // The flag is put on the sets before the scan is queued, because the services read these
        // same shared objects while they run.
        for (const std::shared_ptr<RestoreVolumeSet>& set : job.getVolumeSets()) {
            LOG_WARN("scanMappedVolumes: setting avoid rescan to true");
            set->setAvoidRescan(true);
        }
    }
    return runOnEveryService(
        [](RestoreService& service, ACE_Future<ExecutionContext>& started) {
            return service.scanMappedVolumes(started);
        },
        nullptr, "PrepareVolumeSets: Failed to scan mapped volumes, err %d");
}

int PrepareVolumeSets::sendRestorePrepareResponse(int code)
{
    const int sent = sendRestoreReply(restoreController(), kPrepareVolumeSetsRestorePrepare, code, "PrepareVolumeSets",
                                      "RestorePrepare XML response");
    // When the reply went, the job sees only 0 or 1: code 5042 gives 1, code 0 gives 0. When it
    // did not go, the sending error is returned instead, even after successful steps.
    return sent != 0 ? sent : code == 0 ? 0 : 1;
}

// Turns the request that follows restore-prepare into the job's operation type. The name of its
// root selects the operation, and the job and its services are changed only if the request is
// accepted.
void PrepareVolumeSets::onInput(Messenger&, const std::string& text, uint32_t, uint32_t)
{
    // Every secret of the request stays out of the log, not only the option values marked "password#".
    const std::unique_ptr<XmlCommand> request = takeAnswer(text);
    RestoreController& job = restoreController();

    int code = request ? 0 : kErrorEmptyRequest;
    int32_t operation = RestoreController::None;
    if (request) {
        // Only the exact "true" counts.
        const bool preserveMountPoints = request->getAttribute("preservemountpoints") == "true";
        // In place means that the mount points are kept and no restore locations are set. A
        // restore-mount with preservemountpoints "true" and no locations then becomes a Restore;
        // with locations, or with "TRUE", it stays a Mount.
        const bool inPlace = preserveMountPoints && !job.getRestoreLocations().isSet();
        const std::string& root = request->name;
        if (root == kPrepareVolumeSetsRestoreMount)
            operation = inPlace ? RestoreController::Restore : RestoreController::Mount;
        else if (root == kPrepareVolumeSetsRestoreUnmount)
            operation = inPlace ? RestoreController::Restore : RestoreController::Unmount;
        else if (root == kRestoreFileStart)
            operation = RestoreController::RestoreFile;
        else if (root == kRecoverFiles)
            operation = RestoreController::RecoverFiles;
        else
            code = kErrorUnsupportedCommand;

        // A mount keeps what it was asked, so that it can be replayed after a reboot; a file that cannot be
        // written costs the job nothing. A text without a root names no file of its own.
        if (!root.empty() && ConnectorConfig::instance()->getBool(kConfigRebootRemount) &&
            job.getOperationType() == RestoreController::Mount && !job.getRebootRemount() && job.getSaveRequests())
            saveRequestToFile(text, job.getBackupName(), *request);
    }

    // An empty or unsupported request leaves the job and its services untouched; only its error
    // code is reported.
    if (code == 0) {
        // The whole request is kept as text, because the request object is gone once this method
        // returns.
        if (operation == RestoreController::RecoverFiles)
            job.setRecoverFilesRequest(request->toXml(true));
        const std::string restoreOptions = request->getAttribute("restoreoptions");
        const bool force = request->getAttribute("force") == "true";
        // Until here the job still had its earlier type, and that is the one the check for saving
        // the request looked at, not the operation just chosen.
        job.setOperationType(operation);
        job.setCurrentRequestName(request->name);
        // Only the services kept by initRestorableApps() are left in this list, so each one
        // reached here holds a volume set, except in a file recovery, which skips that step.
        for (const std::unique_ptr<RestoreService>& service : job.getProviderServices()) {
            service->setOperationType(operation);
            service->setRestoreOptions(restoreOptions);
            // Force is only ever switched on here; a request without it leaves the service's flag
            // as it was.
            if (force)
                service->setForce(true);
        }
    }
    // Comes last so that the job and the services already carry the new operation when the outcome
    // is handed on.
    report(code);
}

