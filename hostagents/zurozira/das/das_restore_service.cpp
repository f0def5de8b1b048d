/*
 * Copies staging volumes back onto their shares when the job moves its data out of band. The copy
 * step first uses setCredentials and checkTargets to build a plan for each volume set, then opens
 * the syncers of all plans into one list and polls that list in waitForSyncers. Whatever the
 * outcome, it waits for the opened syncers before it returns, and a code other than 0 makes it ask
 * them to stop first.
 */
#include "hostagents/zurozira/das/das_restore_service.h"

#include "hostagents/platform/clock.h"
#include "hostagents/zurozira/common/option_list.h"
#include "hostagents/zurozira/common/velmor_exit_codes.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/das/cifs.h"
#include "hostagents/zurozira/das/share_path.h"
#include "hostagents/zurozira/model/managed_entity.h"
#include "hostagents/zurozira/session/session_context.h"
#include "hostagents/zurozira/syncers/copy_outcome.h"
#include "hostagents/zurozira/syncers/restore_smart_volume_syncer.h"

namespace {

constexpr int kDasRestoreServicePollIntervalMs = 1000;
constexpr int kDasRestoreServiceJobCanceled = 5140;
constexpr const char* kMountedApplicationType = "FileSystem";

} // namespace

DasRestoreService::DasRestoreService(ServiceProvider* provider, SessionContext* session)
    : RestoreService(provider, session)
{}

DasRestoreService::~DasRestoreService() = default;

int DasRestoreService::prepareApplicationsForRestore_Impl(ExecutionResult&) { return 0; }

int DasRestoreService::processApplicationsPostRestore_Impl(ExecutionResult&) { return 0; }

bool DasRestoreService::supportsApplicationType(const ManagedEntity& entity)
{
    const std::string& type = entity.getType();
    return type == "FileSystem" || type == "NFS" || type == CIFS::kType;
}

std::shared_ptr<Application> DasRestoreService::getMountedAppInstance(
    const std::map<std::string, std::string>& mappings, const ManagedEntity& entity, const NameValueCollection&, bool)
{
    // The map is keyed by the mounted side, so the backed-up side has to be searched for. With E:
    // mapped to C: and an entity named C:, the call gets E: as mounted and C: as backed up.
    for (const auto& [mounted, backedUp] : mappings)
        if (backedUp == entity.getName())
            return createMountedApplication(mounted, backedUp, kMountedApplicationType);
    return nullptr;
}

std::unique_ptr<VolumeSyncer> DasRestoreService::makeSyncer(const std::shared_ptr<RestoreVolumeSet>& volumeSet,
                                                            const SyncerVolumeMetadataMap& metadata,
                                                            const std::string& user, const std::string& password)
{
    return std::make_unique<RestoreSmartVolumeSyncer>(volumeSet, metadata, user, password, getPolicyOptions(),
                                                      getSession());
}

bool DasRestoreService::setCredentials(RestoreVolumeSet& volumeSet, std::string& user, std::string& password)
{
    const std::string policy = getPolicyOptions();
    std::string policyUser;
    if (getOptionValue(policy, "username", policyUser)) {
        user = policyUser;
        // The host's password belongs to the host's account: it never goes out under another name.
        password.clear();
        getDecryptedOptionValue(policy, "password", password);
    } else {
        // The host's account is read only when the policy has no username option, so name and
        // password come from the same place.
        user = getAuthUserName();
        password = getAuthPassword();
    }
    if (user.empty()) {
        // The account the share was backed up with, as the request's document carries it.
        std::vector<std::string> entities;
        volumeSet.getProtectableEntityXml(entities);
        // A target matches when it is a CIFS share with the entity's name. A match without a user
        // ends only the inner loop, so the next entity still gets its turn.
        for (const std::string& text : entities) {
            ManagedEntity entity(text);
            if (entity.getType() != CIFS::kType)
                continue;
            for (const std::shared_ptr<Application>& application : getRestoreTargets()) {
                auto share = dynamic_cast<const CIFS*>(application.get());
                if (share && application->getType() == CIFS::kType && application->getName() == entity.getName()) {
                    user = share->getUser();
                    password = share->getPassword();
                    break;
                }
            }
            if (!user.empty())
                break;
        }
    }
    // Only a named user needs a password; when no source gave a user, the method still returns
    // true and the syncer is made with the empty name.
    if (!user.empty() && password.empty()) {
        // Connecting without the password would try the share as a guest or fail with a misleading log-on error.
        LOG_ERROR("DasRestoreService: no password for user %s\n", user);
        setErrorMsg("No password for the user " + user + " of the share restore");
        return false;
    }
    return true;
}

int DasRestoreService::checkTargets(RestoreVolumeSet& volumeSet, std::vector<SyncerVolumeMetadataMap>& maps)
{
    if (int code = volumeSet.getSyncerVolumeMetadataMaps(maps); code != 0) {
        LOG_WARN("Failed fetching syncer volume metadata maps, err %d ", code);
        return code;
    }
    // One bad map refuses the whole set, and with it the whole restore, since the caller returns
    // on the first code that is not 0.
    for (const SyncerVolumeMetadataMap& metadata : maps) {
        // A map without entities yields an empty target, which isSharePath refuses; calling
        // front() on the empty vector would be undefined.
        const std::vector<std::string>& entities = metadata.getEntityXmls();
        // The syncer writes into its first entity's share: a name that is no share path could lead anywhere.
        const std::string target = entities.empty() ? std::string() : ManagedEntity(entities.front()).getName();
        if (!isSharePath(target)) {
            LOG_ERROR("DasRestoreService: volume set %s names no share to restore to: '%s'\n", volumeSet.getUuid(),
                      target);
            setErrorMsg("The restore target '" + target + "' is no share path");
            return -1;
        }
    }
    return 0;
}

int DasRestoreService::waitForSyncers(Syncers& syncers)
{
    int code = 0;
    bool running = false;
    do {
        // The sleep comes before the first look, so even a list without syncers takes one
        // interval, and a cancel can go unnoticed for about that long.
        platform::sleepMs(kDasRestoreServicePollIntervalMs);
        // Cleared on each pass, or a syncer once seen running would keep the loop going after it
        // had finished.
        running = false;
        for (const std::unique_ptr<VolumeSyncer>& syncer : syncers) {
            ExecutionResult polled = syncer->getExecutionResult();
            if (polled.getStatus() == ExecutionResult::kStatusFailed) {
                // A copy that failed without a code of its own must not pass for a restore.
                code = polled.getErrorCode() != 0 ? polled.getErrorCode() : kVelmorUnclassified;
                LOG_WARN("DasRestoreService: syncer returned err:%d and triggers quit notification", code);
                // What the copy said of its failure (a full restore target, say) is the job's to tell.
                if (!polled.getMessage().empty())
                    setErrorMsg(polled.getMessage());
                // The syncers after the failed one are not polled in this pass; the code now set
                // ends the loop, and the caller stops them all.
                break;
            }
            // An unset status means the copy is still going. With two of three syncers finished,
            // the third alone brings another pass.
            if (polled.getStatus() == ExecutionResult::kStatusUnset)
                running = true;
        }
        SessionContext* session = getSession();
        // Checked after the syncers, so a cancel seen in the same pass as a failure replaces the
        // failure's code with 5140; a message already set from the failed copy is not withdrawn
        // here.
        if (session && session->isCancelled()) {
            LOG_WARN("DasRestoreService:%s cancel requested",
                     "DasRestoreService::syncLiveVolumesFromStagingVolumes_Impl");
            code = kDasRestoreServiceJobCanceled;
        }
    } while (code == 0 && running);
    return code;
}

int DasRestoreService::syncLiveVolumesFromStagingVolumes_Impl(ExecutionResult&)
{
    if (getDataMovementMode() != kOutOfBand) {
        LOG_INFO("syncLiveVolumesFromStagingVolumes_Impl NOOP for INBAND ");
        return 0;
    }
    LOG_INFO("DasRestoreService: syncLiveVolumesFromStagingVolumes_Impl in OUT-OF-BAND configuration ");

    // Every target and account is settled before the first syncer writes anything.
    std::vector<SetPlan> plans;
    // Both returns in this loop can leave directly, because no syncer exists yet that would need
    // stopping. If the third of three sets has a bad target, the first two shares are still
    // untouched.
    for (const std::shared_ptr<RestoreVolumeSet>& volumeSet : getVolumeSets()) {
        SetPlan plan;
        plan.volumeSet = volumeSet;
        if (!setCredentials(*volumeSet, plan.user, plan.password))
            return -1;
        if (int code = checkTargets(*volumeSet, plan.maps); code != 0)
            return code;
        plans.push_back(std::move(plan));
    }

    int code = 0;
    Syncers syncers;
    for (const SetPlan& plan : plans) {
        LOG_INFO("DasRestoreService: Syncing volumes of volume set with uuid %s ", plan.volumeSet->getUuid());
        for (const SyncerVolumeMetadataMap& metadata : plan.maps) {
            std::unique_ptr<VolumeSyncer> syncer = makeSyncer(plan.volumeSet, metadata, plan.user, plan.password);
            code = syncer->open();
            // A syncer that failed to open never joins the list, so it is neither stopped nor
            // waited for below; it is destroyed on leaving this loop. The break ends only this
            // set's maps, and the check after the loop ends the sets.
            if (code != 0) {
                LOG_INFO("DasRestoreService: Failed Syncing volumes of volume set with uuid %s, err %d ",
                         plan.volumeSet->getUuid(), code);
                break;
            }
            syncers.push_back(std::move(syncer));
        }
        if (code != 0)
            break;
    }
    // Copies stopped because another could not start ran no further than their start.
    const bool ran = code == 0;
    // The flag was fixed before this call: when a copy fails or the job is cancelled while
    // polling, the outcomes of the stopped copies are still handed over.
    if (ran)
        code = waitForSyncers(syncers);
    // All are told to stop before the first wait, so they wind down side by side instead of one
    // after another.
    if (code != 0)
        for (const std::unique_ptr<VolumeSyncer>& syncer : syncers)
            syncer->requestStop();
    // Waiting is needed on success as well: clear destroys the syncers, and none may go before its
    // wait has returned.
    for (const std::unique_ptr<VolumeSyncer>& syncer : syncers) {
        syncer->wait();
        // A file the copy could not write back is no part of the restore: the reply names it, as a backup's does.
        if (ran)
            handCopyOutcomeTo(*this, *syncer);
    }
    syncers.clear();
    return code;
}
