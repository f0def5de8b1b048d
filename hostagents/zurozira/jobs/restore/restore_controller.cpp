/*
 * Drives one restore job as a phase machine. init accepts the request and builds the state
 * objects, and executeCurrentPhase then dispatches on phase_. Apart from the first and last
 * phases, each phase method gets a result from its state, or from a super-script that failed, and
 * hands it to processStateResult. moveToNextPhase and moveToCleanupPhase decide where phase_ goes.
 * Phase 1 fills providerServices_, which the destructor stops before anything else is freed. The
 * phase methods use the states without a null check, so no phase may run before init has returned
 * 0.
 */
#include "hostagents/zurozira/jobs/restore/restore_controller.h"

#include "hostagents/zurozira/common/connector_script_executor.h"
#include "hostagents/zurozira/common/protected_values.h"
#include "hostagents/zurozira/constants/restore_request_names.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "hostagents/zurozira/jobs/restore/cleanup_post_restore.h"
#include "hostagents/zurozira/jobs/restore/file_level_restore.h"
#include "hostagents/zurozira/jobs/restore/init_volume_sets.h"
#include "hostagents/zurozira/jobs/restore/mount_mapped_volumes.h"
#include "hostagents/zurozira/jobs/restore/prepare_apps_for_restore.h"
#include "hostagents/zurozira/jobs/restore/prepare_volume_sets.h"
#include "hostagents/zurozira/jobs/restore/process_restore_status.h"
#include "hostagents/zurozira/jobs/restore/remount_live_volumes.h"
#include "hostagents/zurozira/jobs/restore/restore_live_volumes.h"
#include "hostagents/zurozira/jobs/restore/restore_pre_cleanup.h"
#include "hostagents/zurozira/jobs/restore/restore_reply.h"
#include "hostagents/zurozira/jobs/restore/unmount_live_volumes.h"
#include "hostagents/zurozira/jobs/restore/unmount_mapped_volumes.h"
#include "hostagents/zurozira/services/job_services.h"
#include "hostagents/zurozira/services/service_provider.h"
#include "hostagents/zurozira/services/service_provider_manager.h"
#include "hostagents/zurozira/session/job_files.h"
#include "hostagents/zurozira/session/job_folder.h"
#include "hostagents/zurozira/session/mev_engine_messenger.h"
#include "hostagents/zurozira/session/session_context.h"

RestoreController::RestoreController(SessionContext& session) : BaseAgentController(session) {}

RestoreController::~RestoreController()
{
    // The services first: their threads read the job's folder until they have closed.
    stopServices();
    // The files close before the claim of the folder that holds them ends.
    openFiles_.clear();
    jobFolder_.reset();
    // The states were given a reference to this controller. Left to implicit destruction they
    // would go after the containers, which are declared below them, so they are freed here while
    // those members still exist.
    restorePreCleanup_.reset();
    initVolumeSets_.reset();
    prepareVolumeSets_.reset();
    fileLevelRestore_.reset();
    prepareAppsForRestore_.reset();
    mountMappedVolumes_.reset();
    unmountLiveVolumes_.reset();
    restoreLiveVolumes_.reset();
    remountLiveVolumes_.reset();
    unmountMappedVolumes_.reset();
    cleanupPostRestore_.reset();
    processRestoreStatus_.reset();
}

int RestoreController::init(const std::string& request)
{
    const int code = processInput(request);
    if (code == 0) {
        parseRequest(request);
        initStates();
        return 0;
    }
    const char* text = code == kErrorInvalidXml       ? "Invalid XML syntax"
                       : code == kErrorMissingJobName ? "Missing jobname"
                                                      : "Unknown error from RestoreController::init";
    LOG_WARN("RestoreController::init: %s", text);
    if (MevEngineMessenger* messenger = getSession().getMessenger())
        messenger->sendError(code, text);
    return code;
}

int RestoreController::initStates()
{
    LOG_INFO("Initializing restore controller's internal state objects \n");
    restorePreCleanup_ = std::make_unique<RestorePreCleanup>(*this);
    initVolumeSets_ = std::make_unique<InitVolumeSets>(*this);
    prepareVolumeSets_ = std::make_unique<PrepareVolumeSets>(*this);
    fileLevelRestore_ = std::make_unique<FileLevelRestore>(*this);
    prepareAppsForRestore_ = std::make_unique<PrepareAppsForRestore>(*this);
    mountMappedVolumes_ = std::make_unique<MountMappedVolumes>(*this);
    unmountLiveVolumes_ = std::make_unique<UnmountLiveVolumes>(*this);
    restoreLiveVolumes_ = std::make_unique<RestoreLiveVolumes>(*this);
    remountLiveVolumes_ = std::make_unique<RemountLiveVolumes>(*this);
    unmountMappedVolumes_ = std::make_unique<UnmountMappedVolumes>(*this);
    cleanupPostRestore_ = std::make_unique<CleanupPostRestore>(*this);
    processRestoreStatus_ = std::make_unique<ProcessRestoreStatus>(*this);
    return 0;
}

void RestoreController::notifyQuit(int code)
{
    if (code != 0) {
        ConnectorScriptExecutor& executor = scriptExecutor();
        if (executor.enabled) {
            // A failing abort script is only logged, so the job still ends with the code that was
            // passed in.
            const ExecutionResult aborted = executeSuperScript("abort");
            if (aborted.isFailed())
                LOG_WARN("RestoreController: Executing 'abort' SuperScript failed with %d error",
                         aborted.getErrorCode());
        }
        // Whatever happens next, a job that has failed runs no further super-script.
        executor.enabled = false;
    }
    removeUnusableSavedRequests(code);
    if (mountReplyLost_ && saveRequests_)
        removeSavedJobFiles(backupName_);
    // The claim is dropped on success as well as on failure, and before the base class ends the
    // job.
    if (OsdepVdsManager* disks = getVdsManager())
        disks->endImageClaim(jobName_);
    BaseAgentController::notifyQuit(code);
}

int RestoreController::nextPhase() const
{
    // The phases do not run in numeric order: an in-place restore goes 3, 4, 6, 5, 7, 8. Phase 5
    // needs its own case because the default's 5 + 1 would lead back to phase 6 and loop. The
    // default takes 0 to 1 and 13 to 14, and sends 14 or a number outside the range to 14.
    switch (phase_) {
    case kPhasePrepareVolumeSets: return kPhaseFileLevelRestore;
    case kPhaseFileLevelRestore: return operationType_ == RecoverFiles ? kPhaseEndJob : kPhasePrepareForRestore;
    case kPhasePrepareForRestore: return kPhaseMountMappedVolumes;
    default: return phase_ >= kPhaseStart && phase_ < kPhaseEndJob ? phase_ + 1 : kPhaseEndJob;
    }
}

void RestoreController::moveToNextPhase() { phase_ = nextPhase(); }

// Phase 11 serves both as a normal step and as the clean-up; unmountMappedVolumes tells the two
// apart by whether the job already holds a failed result.
void RestoreController::moveToCleanupPhase() { phase_ = kPhaseUnmountMappedVolumes; }

bool RestoreController::cleanupOnFailure()
{
    // This test comes first because it overrides the reasons below, even a lost mount reply.
    if (finalReplySent_)
        return false;
    // The data movement mode is unset until the volume sets are initialised, so a restore that
    // fails before then is not yet out-of-band and gets a clean-up only through failOnMountError_.
    if (isOutOfBandRestore() || mountReplyLost_)
        return true;
    if (failOnMountError_) {
        LOG_INFO("failOnMountError_ is set, cleaning up on failure");
        return true;
    }
    return false;
}

void RestoreController::executeCurrentPhase()
{
    switch (phase_) {
    case kPhaseStartServices: startServices(); break;
    case kPhaseRestorePreCleanup: restorePreCleanup(); break;
    case kPhaseInitVolumeSets: initVolumeSets(); break;
    case kPhasePrepareVolumeSets: prepareVolumeSets(); break;
    case kPhasePrepareForRestore: prepareForRestore(); break;
    case kPhaseFileLevelRestore: fileLevelRestore(); break;
    case kPhaseMountMappedVolumes: mountMappedVolumes(); break;
    case kPhaseUnmountLiveVolumes: unmountLiveVolumes(); break;
    case kPhaseRestoreLiveVolumes: restoreLiveVolumes(); break;
    case kPhaseRemountLiveVolumes: remountLiveVolumes(); break;
    case kPhaseUnmountMappedVolumes: unmountMappedVolumes(); break;
    case kPhaseCleanupPostRestore: cleanupPostRestore(); break;
    case kPhaseProcessRestoreStatus: processRestoreStatus(); break;
    case kPhaseEndJob: endJob(); break;
    // kPhaseStart lands here too: it has no work of its own.
    default: break;
    }
}

std::vector<ServiceProvider*> RestoreController::listProviders()
{
    return ServiceProviderManager::instance()->getProviders();
}

void RestoreController::startServices()
{
    for (ServiceProvider* provider : listProviders()) {
        if (!provider->supportsServiceType(kServiceTypeRestore))
            continue;
        RestoreService* created = nullptr;
        // A connector that cannot make its service is passed over without failing the job, which
        // goes on with the others.
        if (provider->createRestoreService(&created, &getSession()) != 0 || created == nullptr)
            continue;
        std::unique_ptr<RestoreService> service(created);
        service->setAuthUserName(authUser_);
        service->setPolicyOptions(policyOptions_);
        service->setRestoreOptions(restoreOptions_);
        // The image's metadata (its hostObjectMetadata): the log roll-forward reads the backup host's time.
        service->setBackupMetadata(requestText_);
        service->setOperationType(operationType_);
        service->setMountReplaceRestore(mountReplaceRestore_);
        service->setRemount(remount_);
        service->setReprovision(reprovision_);
        service->setRebootRemount(rebootRemount_);
        service->setScriptTimeout(scriptTimeout_);
        if (logModelV2_) {
            service->setLogModel(2);
            // A local copy is handed over, so nothing a service does to the list can reach
            // logMountVolumes_, which every service gets in turn. The two lists below are copied
            // for the same reason.
            std::vector<std::string> volumes = logMountVolumes_;
            service->setLogMountMapVolumes(volumes);
        }
        if (hasProvisioningOptions_)
            service->setProvisioningOptions(provisioningOptions_);
        if (hasRestoreLocations_)
            service->setRestoreLocations(restoreLocations_);
        if (!authPassword_.empty())
            service->setAuthPassword(decryptString(authPassword_));
        service->setAppUser(appUser_);
        service->setAppPassword(appPassword_);
        service->setAppOtherCredential(appOtherCredential_);
        // A start that fails leaves the service not running, which the wait below reports. Nothing is queued to
        // the service before the wait, so what follows is handed over before its thread reads any of it.
        service->start();
        // The reference is taken before the move because the pointer is null afterwards. It stays
        // valid when the vector grows, since only the pointers move and not the services.
        RestoreService& started = *service;
        providerServices_.push_back(std::move(service));
        started.setPowerOnVm(powerOnVm_);
        std::vector<std::string> applications = discoveredApplications_;
        started.setDiscoveredApplications(applications);
        std::vector<std::string> volumes = appVolumes_;
        started.setApplicationVolumes(volumes);
        // All services receive the address of the same script environment, not one each.
        started.setAssociatedObject(&scriptExecutor().getEnvironmentRef());
    }
    if (const int code = waitForServicesRunning()) {
        setErrorMsg(
            job_services::notRunningText(providerServices_, "RestoreController", "restore", kServiceStartLimitMs));
        if (MevEngineMessenger* messenger = getSession().getMessenger())
            messenger->setJobEnd(true);
        sendRestoreReply(*this, "restore-init", code, "RestoreController");
        // This failure goes straight to notifyQuit and not through processStateResult as in the
        // later phases. No phase that mounts anything has run yet.
        notifyQuit(code);
        return;
    }
    // Phase 1 has no state and so no result to process; it asks for the next phase itself.
    scheduleTransition();
}

int RestoreController::waitForServicesRunning()
{
    // Blocks the calling thread while it polls: every 10 ms, for up to 60,000 ms.
    return job_services::waitUntilAllRunning(providerServices_, kServiceStartPollMs, kServiceStartLimitMs, "RestoreController")
               ? 0
               : kErrorServiceNotStarted;
}

void RestoreController::stopServices()
{
    job_services::stopAndFree(providerServices_, kServiceClosePollMs, kServiceCloseLimitMs, "RestoreController");
}

void RestoreController::removeService(size_t index)
{
    // An index past the end is ignored.
    if (index >= providerServices_.size())
        return;
    providerServices_[index]->stop();
    job_services::freeWhenClosed(providerServices_[index], kServiceRemovePollMs, kServiceCloseLimitMs,
                                 "RestoreController");
    // Erasing destroys whatever the slot still owns, so it must follow freeWhenClosed. Later
    // services move down by one: after removing index 1 of three, the former index 2 is at 1, so a
    // loop that removes services must not step over it.
    providerServices_.erase(providerServices_.begin() + static_cast<std::ptrdiff_t>(index));
}

ExecutionResult RestoreController::checkAndExecute(RestoreState& state, const char* enteringLine)
{
    // newResult doubles as the check. An unset result means that the phase applies and execute
    // supplies the outcome; any other result already is the outcome and is returned without the
    // "Entering" line.
    const ExecutionResult check = state.newResult();
    if (!check.isUnset())
        return check;
    LOG_INFO("%s", enteringLine);
    return state.execute();
}

// On true the failure has already been handed on, so the caller must return at once; going on
// would report a second result for the same phase.
bool RestoreController::superScriptFailed(const char* phase)
{
    const ExecutionResult result = executeSuperScript(phase);
    if (!result.isFailed())
        return false;
    LOG_WARN("Executing SuperScript for phase %s failed, error %d. Exiting...", phase, result.getErrorCode());
    processStateResult(result);
    return true;
}

void RestoreController::restorePreCleanup()
{
    processStateResult(checkAndExecute(*restorePreCleanup_, "Entering restorePreCleanup"));
}

void RestoreController::initVolumeSets()
{
    // The script runs before the state is asked whether the phase applies, so it runs even when
    // the state then passes the phase.
    if (superScriptFailed("init"))
        return;
    processStateResult(checkAndExecute(*initVolumeSets_, "Entering initVolumeSets "));
}

void RestoreController::prepareVolumeSets()
{
    processStateResult(checkAndExecute(*prepareVolumeSets_, "Entering prepareVolumeSets "));
}

void RestoreController::prepareForRestore()
{
    // An in-band restore runs its "pre" script once the live volumes are about to go (phase 8).
    if (!isInBandRestore() && superScriptFailed("pre"))
        return;
    processStateResult(checkAndExecute(*prepareAppsForRestore_, "Entering prepareForRestore"));
}

// Runs between phases 4 and 5, so ahead of any "pre" script. A recover-files job ends after it and
// therefore sees "init" but none of "pre", "post" or "final".
void RestoreController::fileLevelRestore()
{
    processStateResult(checkAndExecute(*fileLevelRestore_, "Entering fileLevelRestore "));
}

void RestoreController::mountMappedVolumes()
{
    // The check is written out here instead of using checkAndExecute, which would not show whether
    // the mount ran or was passed, and the "post" script below depends on that.
    const ExecutionResult check = mountMappedVolumes_->newResult();
    if (!check.isUnset()) {
        processStateResult(check);
        return;
    }
    LOG_INFO("Entering mountMappedVolumes");
    const ExecutionResult result = mountMappedVolumes_->execute();
    // The "post" script follows the mount itself, so only a mount that ran and did not fail.
    if (!result.isFailed() && operationType_ == Mount && superScriptFailed("post"))
        return;
    processStateResult(result);
}

void RestoreController::unmountLiveVolumes()
{
    // The condition is the opposite of the one in phase 5, so with the mode settled in phase 3 a
    // job runs "pre" in one of the two places, not in both.
    if (isInBandRestore() && superScriptFailed("pre"))
        return;
    processStateResult(checkAndExecute(*unmountLiveVolumes_, "Entering unmountLiveVolumes"));
}

void RestoreController::restoreLiveVolumes()
{
    processStateResult(checkAndExecute(*restoreLiveVolumes_, "Entering restoreLiveVolumes"));
}

void RestoreController::remountLiveVolumes()
{
    const ExecutionResult result = checkAndExecute(*remountLiveVolumes_, "Entering remountLiveVolumes");
    // A failed remount skips the script and keeps its own code. A script that fails after a good
    // remount turns the phase into a failure.
    if (!result.isFailed() && isInBandRestore() && superScriptFailed("post"))
        return;
    processStateResult(result);
}

void RestoreController::unmountMappedVolumes()
{
    // Also the clean-up phase: a job that failed earlier runs it once, with its failure kept, and no script.
    const bool jobFailed = getExecutionResult().isFailed();
    LOG_INFO("Checking unmountMappedVolumes");
    // This state is asked through shouldRun and not newResult, because the answer also depends on
    // whether the job has already failed.
    ExecutionResult result = unmountMappedVolumes_->shouldRun(jobFailed);
    if (result.isUnset()) {
        LOG_INFO("Entering unmountMappedVolumes");
        result = unmountMappedVolumes_->execute();
    }
    // Places "post" once per operation: a mount runs it in phase 7, an in-band restore in phase
    // 10, an unmount or any other in-place restore here. A file restore has none.
    const bool postScript = operationType_ == Unmount || (operationType_ == Restore && dataMovementMode_ != InBand);
    if (!jobFailed && !result.isFailed() && postScript && superScriptFailed("post"))
        return;
    processStateResult(result);
}

void RestoreController::cleanupPostRestore()
{
    processStateResult(checkAndExecute(*cleanupPostRestore_, "Entering cleanupPostRestore "));
}

void RestoreController::processRestoreStatus()
{
    // The script comes before the state that sends the final reply, so its failure can still
    // become the job's outcome before the appliance is told of success.
    if (superScriptFailed("final"))
        return;
    processStateResult(checkAndExecute(*processRestoreStatus_, "Entering processRestoreStatus "));
}

void RestoreController::endJob()
{
    if (MevEngineMessenger* messenger = getSession().getMessenger())
        messenger->makeOffline(false);
    // Code 0 skips the "abort" script, but the saved requests are still checked and the image
    // claim still ends.
    notifyQuit(0);
}

void RestoreController::keepJobFolder()
{
    // There is no folder when the job received no files, and then nothing to keep.
    if (jobFolder_)
        jobFolder_->keep();
}

bool RestoreController::isLogBackup() const { return quorlinType_ == RestoreRequestNames::kQuorlinTypeLog; }

std::string RestoreController::getJobTypeName() const
{
    switch (operationType_) {
    case Mount: return "mount";
    case Unmount: return "unmount";
    case Restore: return "restore";
    default: return "restore_job";
    }
}

std::string RestoreController::collectErrorMessages() const
{
    return job_services::errorMessages(*this, job_services::listOf(providerServices_));
}

std::string RestoreController::collectWarningMessages() const
{
    return job_services::warningMessages(*this, job_services::listOf(providerServices_));
}

// Taking the events removes them from their sources, so unlike the two text collectors above this
// is not const, and two callers would split the events between them.
AgentEventList RestoreController::collectEvents()
{
    return job_services::takeEvents(*this, job_services::listOf(providerServices_), jobName_);
}
