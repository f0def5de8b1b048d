// The manager's staging synchronisation after the job's snapshot, and its clean-up afterwards.
#include "hostagents/platform/clock.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/oracle/asm_instance.h"
#include "hostagents/zurozira/oracle/oracle_backup_mgr.h"
#include "hostagents/zurozira/oracle/oracle_hot_backup_record.h"
#include "hostagents/zurozira/oracle/oracle_db_volume_syncer.h"
#include "hostagents/zurozira/oracle/oracle_job_record.h"
#include "hostagents/zurozira/oracle/oracle_log_volume_syncer.h"
#include "hostagents/zurozira/oracle/oracle_quorlin_processor.h"
#include "hostagents/zurozira/oracle/oracle_rman_cancel_waits.h"
#include "hostagents/zurozira/oracle/oracle_script_runner.h"
#include "hostagents/zurozira/oracle/oracle_util.h"
#include "hostagents/zurozira/oracle/rman_proxy.h"
#include "hostagents/zurozira/session/session_context.h"

#include <algorithm>
#include <chrono>
#include <limits>

namespace {

constexpr const char* kSyncSelf = "OracleBackupMgr::syncStagingVolumes";
// The watch looks every second: a cancel or a failed syncer is answered at once, not at a later pass.
constexpr std::chrono::seconds kSyncerWatchTick{1};
constexpr int kTicksPerTraceLine = 30;
// What RMAN is given from the cancel to end its own sessions before they are killed, and how often the clean-up
// looks whether any is left meanwhile.
constexpr std::chrono::seconds kRmanCancelGrace{60};
constexpr std::chrono::seconds kRmanSessionPoll{5};
constexpr int32_t kErrorJobCanceled = 5140;
constexpr int32_t kNoVolumeSet = 1;

using StartedSyncers = std::vector<std::shared_ptr<OracleVolumeSyncer>>;

// The first failed syncer's code (0 when none failed); `running` tells whether any has not ended yet.
int32_t watchSyncers(const StartedSyncers& syncers, bool& running)
{
    running = false;
    for (const std::shared_ptr<OracleVolumeSyncer>& syncer : syncers) {
        const ExecutionResult state = syncer->getExecutionResult();
        if (state.isFailed())
            return state.getErrorCode() != 0 ? state.getErrorCode() : -1;
        if (state.isUnset())
            running = true;
    }
    return 0;
}

} // namespace

std::shared_ptr<OracleVolumeSyncer> OracleBackupMgr::makeOracleSyncer(bool archiveLogs,
                                                                      std::shared_ptr<VolumeSet> volumeSet,
                                                                      const SyncerVolumeMetadataMap& entry)
{
    SessionContext* session = SessionContext::getCurrent();
    if (archiveLogs)
        return std::make_shared<OracleLogVolumeSyncer>(std::move(volumeSet), entry, getOptions(), instance_,
                                                       rmanOptions_, metadata_, session, "", getStagingMountPoint());
    return std::make_shared<OracleDbVolumeSyncer>(std::move(volumeSet), entry, getOptions(), instance_, rmanOptions_,
                                                  metadata_, session, "", getStagingMountPoint());
}

int32_t OracleBackupMgr::killRmanSession(const std::string& application, const std::string& pid)
{
    if (pid.empty())
        return 0;
    // The words become the tool's arguments as they stand: only a plain name and a number may.
    if (!OracleUtil::isNumber(pid) || !OracleUtil::isOracleName(application)) {
        LOG_WARN("%s: '%s' of '%s' is not a server process id, orakill not run", kSyncSelf, pid, application);
        return -1;
    }
    std::string output;
    const int32_t code = runOracleCommand("orakill " + application + " " + pid, output);
    LOG_INFO("%s: orakill %s %s: %d %s", kSyncSelf, application, pid, code, output);
    return code;
}

int32_t OracleBackupMgr::syncStagingVolumes(ExecutionResult&)
{
    LOG_INFO("OracleBackupMgr.syncStagingVolumes: synchronizing staging volume start ");
    int32_t result = kNoVolumeSet;
    const std::string application = instance_->getName();
    const std::string job = OracleUtil::getJobName();
    SessionContext* session = SessionContext::getCurrent();
    const bool inBand = getDataMovementMode() == kModeInBand;

    if (instance_->isAsmInstance && getDataMovementMode() == kModeOutOfBand) {
        ASMInstance* asmInstance = ASMInstance::instance();
        setStartDependencies(asmInstance->getStartDependencies(application));
        setStopDependencies(asmInstance->getStopDependencies(application));
    }

    const bool archiveLogs = quorlin_ && quorlin_->isEnabled() && quorlin_->getLogType() == "log";
    StartedSyncers started;
    bool startFailed = false;
    for (const std::shared_ptr<BackupVolumeSet>& volumeSet : getVolumeSets()) {
        LOG_INFO("OracleBackupMgr.syncStagingVolumes Syncing staging volumes of volume set with uuid %s ",
                 volumeSet->getUuid());
        std::vector<SyncerVolumeMetadataMap> entries;
        result = volumeSet->getSyncerVolumeMetadataMaps(entries);
        if (result != 0) {
            LOG_INFO("OracleBackupMgr.syncStagingVolumes synchronizing staging volume, unable to fetch metadata maps. ");
            // Syncers of earlier sets are stopped and ended below, never left running unowned.
            if (started.empty())
                return result;
            break;
        }
        for (const SyncerVolumeMetadataMap& entry : entries) {
            LOG_INFO(archiveLogs ? "OracleBackupMgr.syncStagingVolumes. OracleLOGVolumeSyncer."
                                 : "OracleBackupMgr.syncStagingVolumes. OracleDbVolumeSyncer.");
            const std::shared_ptr<OracleVolumeSyncer> syncer = makeOracleSyncer(archiveLogs, volumeSet, entry);
            syncer->setSharedLock(syncerLock_);
            setVolumeSyncer(syncer);
            syncer->setQuorlinProcessor(std::dynamic_pointer_cast<OracleQuorlinProcessor>(quorlin_));
            if (inBand) {
                const uint64_t used =
                    instance_->allocatedSize > instance_->freeSize ? instance_->allocatedSize - instance_->freeSize : 0;
                const uint64_t most = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
                syncer->setApplicationSize(static_cast<int64_t>(std::min(used, most)));
                syncer->setApplicationReservedSize(static_cast<int64_t>(std::min(instance_->stagingDiskSize, most)));
                continue;
            }
            syncer->createRmanLock(application, job);
            if (const int code = syncer->open(); code != 0) {
                result = code;
                LOG_INFO("Failed syncing volumes, retval %d ", code);
                syncer->removeRmanLock(application, job);
                startFailed = true;
                break;
            }
            started.push_back(syncer);
        }
        // A later set's answer must not hide a syncer that could not start.
        if (startFailed)
            break;
    }

    if (inBand) {
        LOG_INFO("OracleBackupMgr.syncStagingVolumes: synchronizing staging volume in INBAND ");
        return result;
    }

    bool running = !started.empty();
    for (int tick = 1; result == 0 && running; ++tick) {
        platform::clock().sleepFor(kSyncerWatchTick);
        if (tick % kTicksPerTraceLine == 0)
            LOG_TRACE("%s running syncer %s\n", kSyncSelf, application);
        result = watchSyncers(started, running);
        if (session != nullptr && session->isCancelled()) {
            LOG_WARN("%s cancel requested", kSyncSelf);
            result = kErrorJobCanceled;
            const OracleCleanupRunScope cleanup;
            // The instance is the syncers' too, which write it under the shared lock while they run.
            const std::lock_guard<std::mutex> shared(*syncerLock_);
            instance_->cancelRmanJobs();
            // The sessions RMAN has not ended after its grace are killed by the job's clean-up: the appliance hears
            // of the cancel without waiting for them.
            rmanCancelledAt_ = platform::clock().steadyNow();
        }
    }

    if (result != 0) {
        for (const std::shared_ptr<OracleVolumeSyncer>& syncer : started) {
            syncer->requestStop();
            LOG_INFO("%s syncer failed %s\n", kSyncSelf, application);
        }
    }
    for (const std::shared_ptr<OracleVolumeSyncer>& syncer : started) {
        syncer->wait();
        LOG_INFO("%s syncer wait %s\n", kSyncSelf, application);
    }
    for (const std::shared_ptr<OracleVolumeSyncer>& syncer : started) {
        LOG_INFO("%s ending syncer %s\n", kSyncSelf, application);
        syncer->removeRmanLock(application, job);
        if (const std::shared_ptr<OracleBackupMetadata> piece = syncer->getBackupMetadata()) {
            metadata_->existingLogStagingSize = piece->existingLogStagingSize;
            metadata_->freeLogStagingSize = piece->freeLogStagingSize;
            metadata_->availableLogStagingSize = piece->availableLogStagingSize;
        }
        const ExecutionResult state = syncer->getExecutionResult();
        if (state.isFailed()) {
            LOG_INFO("OracleBackupMgr.syncStagingVolumes Failed to sync staging volumes %d", state.getErrorCode());
            // A syncer whose RMAN run the cancel ended fails as that step: the job still answers as cancelled.
            if (result != kErrorJobCanceled)
                result = state.getErrorCode();
        }
    }
    LOG_INFO("OracleBackupMgr.syncStagingVolumes: synchronizing staging volume end ");
    return result;
}

void OracleBackupMgr::killRmanSessionsLeftByCancel()
{
    if (!rmanCancelledAt_)
        return;
    const std::chrono::steady_clock::time_point cancelledAt = *rmanCancelledAt_;
    rmanCancelledAt_.reset();
    // Runs after the sync, whose syncers have all ended: nobody else writes the instance now.
    const OracleCleanupRunScope cleanup;
    // The job keeps its entry meanwhile: a second backup of the database hears what it waits for.
    const OracleRmanCancelWaits::Waiting waiting(OracleUtil::getJobName());
    std::vector<std::string> pids;
    for (bool logged = false;; logged = true) {
        pids.clear();
        instance_->getRunningRmanSessionPids(pids);
        // An empty listing reads as one empty text: no session.
        pids.erase(std::remove(pids.begin(), pids.end(), std::string()), pids.end());
        if (pids.empty() || platform::clock().steadyNow() - cancelledAt >= kRmanCancelGrace)
            break;
        if (!logged)
            LOG_INFO("%s: the cancelled job %s waits for the %d RMAN sessions of %s that are still running, at most "
                     "%d seconds from the cancel, before it kills them",
                     kSyncSelf, OracleUtil::getJobName(), static_cast<int>(pids.size()), instance_->getName(),
                     static_cast<int>(kRmanCancelGrace.count()));
        platform::clock().sleepFor(kRmanSessionPoll);
    }
    for (const std::string& pid : pids)
        killRmanSession(instance_->getName(), pid);
}

int32_t OracleBackupMgr::cleanupPostSnapshot(ExecutionResult&)
{
    LOG_INFO("OracleBackupMgr.cleanupPostSnapshot: start ");
    const std::string application = instance_->getName();
    const auto sinceEpoch = platform::clock().now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch);
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(sinceEpoch - seconds);
    const int64_t mostSeconds = std::numeric_limits<int32_t>::max();
    metadata_->completionTime.seconds = static_cast<uint64_t>(std::clamp<int64_t>(seconds.count(), 0, mostSeconds));
    metadata_->completionTime.microseconds = static_cast<uint64_t>(std::max<int64_t>(micros.count(), 0));

    if (getDataMovementMode() == kModeInBand && rmanOptions_) {
        // An unfreeze that failed would otherwise leave the database in hot-backup mode for good.
        const std::unique_ptr<RMANProxy> proxy = makeRmanProxy();
        bool ended = true;
        if (proxy->isInHotBackupMode()) {
            std::string output;
            ended = proxy->endHotBackup(output) == 0;
            if (!ended)
                LOG_WARN("OracleBackupMgr.cleanupPostSnapshot: %s stays in hot backup mode: %s", application, output);
            else
                LOG_INFO("OracleBackupMgr.cleanupPostSnapshot: ended hot backup mode of %s", application);
        }
        // A mode this job could not end stays recorded for the agent's next start.
        if (ended)
            OracleHotBackupRecord::remove(application);
    }
    killRmanSessionsLeftByCancel();
    if (instance_->isAsmInstance && getDataMovementMode() != kModeInBand) {
        ASMInstance* asmInstance = ASMInstance::instance();
        for (const std::string& dependency : {getStartDependencies(), getStopDependencies()})
            if (!dependency.empty())
                asmInstance->setCRSDependency(application, dependency);
    }
    OracleJobRecord::removeCredentials(application, "dp");
    OracleJobRecord::removeCredentials(application, "cp");
    LOG_INFO("OracleBackupMgr.cleanupPostSnapshot: end ");
    return 0;
}
