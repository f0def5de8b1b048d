/*
 * Mounts a staging volume, runs the subclass's copy on it, unmounts it and leaves the outcome in a
 * result that another thread may read meanwhile. open starts the thread, svc calls runSteps, and
 * that passes each step through runStep, so a failure code and an exception both come back as one
 * number. mountStagingVolume sets stagingVolume_ and mountedHere_, and unmountStagingVolume
 * decides by them, so the mount has to come first. getOption and getOptionList ask the application
 * options before the job's.
 */
#include "hostagents/zurozira/syncers/volume_syncer.h"

#include "hostagents/zurozira/common/option_list.h"
#include "hostagents/zurozira/common/velmor_exit_codes.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "hostagents/zurozira/jobs/backup/records/nas_volume_map.h"
#include "hostagents/zurozira/model/current_job_name.h"
#include "hostagents/zurozira/model/staging_volume.h"
#include "hostagents/zurozira/model/volume_set.h"
#include "hostagents/zurozira/session/session_context.h"

#include <openssl/crypto.h>

#include <exception>
#include <list>

VolumeSyncer::VolumeSyncer(std::shared_ptr<VolumeSet> volumeSet, const SyncerVolumeMetadataMap& volumeMetadata,
                           const std::string& userName, const std::string& password, const std::string& jobOptions,
                           SessionContext* session, bool noUnmount, const std::string& requestedMountPoint,
                           const std::vector<std::string>& applicationOptions)
    : volumeSet_(std::move(volumeSet)), volumeMetadata_(volumeMetadata), userName_(userName), password_(password),
      jobOptions_(jobOptions), applicationOptions_(applicationOptions), session_(session), noUnmount_(noUnmount),
      requestedMountPoint_(requestedMountPoint)
{}

VolumeSyncer::~VolumeSyncer() { wipePassword(); }

void VolumeSyncer::wipePassword()
{
    // Runs at the end of svc and again in the destructor; the second call finds an empty string
    // and does nothing.
    if (!password_.empty())
        OPENSSL_cleanse(password_.data(), password_.size());
    password_.clear();
}

// Joinable, so that wait can collect the thread before the syncer is destroyed.
int VolumeSyncer::open(void*) { return activate(THR_NEW_LWP | THR_JOINABLE, 1); }

int VolumeSyncer::svc()
{
    // The job's session is this thread's for the whole run: the job name of mount points and files, and every log
    // line of the thread names it.
    SessionContext::SessionRegistration registration(session_);
    // The steps run without resultLock_: the readers of the copy's output take it themselves, and
    // holding it here would block each poll until the copy ends.
    int32_t code = runSteps();
    {
        std::lock_guard<std::mutex> lock(resultLock_);
        if (code != 0) {
            // The result is kept rather than replaced on failure, so that error texts added during
            // the copy are not thrown away.
            result_.setErrorCode(code);
        } else {
            // A copy that succeeded still says what it warned of (files it skipped).
            const std::string warning = result_.getWarning();
            // The new object drops everything gathered so far, error texts included; the warning
            // is the one thing carried over.
            result_ = ExecutionResult(ExecutionResult::kStatusSuccess, 0);
            result_.setWarning(warning);
        }
    }
    // The copy has had what it needed of the password.
    wipePassword();
    return code;
}

int32_t VolumeSyncer::runSteps()
{
    int32_t code = runStep("prepare", &VolumeSyncer::prepare);
    // Nothing is mounted yet, and finish is not run after a failed prepare.
    if (code != 0)
        return code;
    code = runStep("mount", &VolumeSyncer::mountStagingVolume);
    // A failed mount is followed by finish but not by unmount. The code of finish is dropped: if
    // the mount gives 5054 and finish also fails, 5054 is returned.
    if (code != 0) {
        runStep("finish", &VolumeSyncer::finish);
        return code;
    }
    code = runStep("copy", &VolumeSyncer::sync);
    if (code != 0) {
        // The first failure is the outcome; the volume is still put back and the step finished.
        runStep("unmount", &VolumeSyncer::unmountStagingVolume);
        runStep("finish", &VolumeSyncer::finish);
        return code;
    }
    code = runStep("unmount", &VolumeSyncer::unmountStagingVolume);
    if (code != 0) {
        runStep("finish", &VolumeSyncer::finish);
        return code;
    }
    // The earlier steps all gave 0, so the code of finish decides: a copy that worked still counts
    // as failed when finish fails.
    return runStep("finish", &VolumeSyncer::finish);
}

int32_t VolumeSyncer::runStep(const char* name, int32_t (VolumeSyncer::*step)())
{
    // Nothing that goes wrong in one volume's copy may end the agent: the thread would take the process with it.
    try {
        // A call through a pointer to a virtual member is still dispatched by the object's type,
        // so a subclass's override of a step is the one that runs.
        return (this->*step)();
    } catch (const std::exception& e) {
        LOG_ERROR("VolumeSyncer::svc - the %s step for volume set %s failed: %s", name, getVolumeSetUuid(), e.what());
    } catch (...) {
        LOG_ERROR("VolumeSyncer::svc - the %s step for volume set %s failed with an unknown exception", name,
                  getVolumeSetUuid());
    }
    // Reached only from the catch blocks. The code is not 0, so runSteps treats an exception like
    // any failing step.
    return kVelmorUnclassified;
}

ExecutionResult VolumeSyncer::getExecutionResult()
{
    std::lock_guard<std::mutex> lock(resultLock_);
    return result_;
}

void VolumeSyncer::requestStop()
{
    // The flag is set before the hook is called, so a copy woken by the hook already sees the
    // stop.
    stopRequested_.store(true);
    onStopRequested();
}

bool VolumeSyncer::isStopRequested() const { return stopRequested_.load(); }

void VolumeSyncer::setRctIds(const std::string& ids)
{
    rctIds_ = ids;
    useRct_ = true;
}

std::string VolumeSyncer::getVolumeSetUuid() const { return volumeSet_ ? volumeSet_->getUuid() : std::string(); }

bool VolumeSyncer::getVolumeMappings(std::vector<NASVolumeMap>&) { return false; }

std::string VolumeSyncer::getStagingMountPoint() const
{
    return stagingVolume_ ? stagingVolume_->getMountPoint() : std::string();
}

int32_t VolumeSyncer::mountStagingVolume()
{
    setGpfs(false);
    std::string uuid = volumeMetadata_.getVolumeDetails().getVolUuid();
    stagingVolume_ = volumeSet_ ? volumeSet_->findStagingVolume(uuid) : nullptr;
    if (!stagingVolume_) {
        LOG_WARN("Failed to find staging volume with uuid %s", uuid);
        return -1;
    }
    if (!stagingVolume_->getMountPoint().empty()) {
        // Tells unmountStagingVolume that the mount belongs to someone else and must not be
        // undone.
        mountedHere_ = false;
        LOG_INFO("Staging volume %s already mounted at %s", uuid, stagingVolume_->getMountPoint());
        return 0;
    }

    OsdepVdsManager* manager = getVdsManager();
    if (!manager)
        return -1;
    std::string jobName = getCurrentJobName();
    std::string stagingName = session_ ? session_->getStagingMountName() : std::string();
    std::string mountPoint;
    int code = manager->getBackupStagingMountPoint(requestedMountPoint_, stagingName, jobName, mountPoint, uuid);
    if (code != 0) {
        LOG_WARN("Failed to find mountpoint for staging volume with uuid %s", uuid);
        return code;
    }
    // Code 0 with an empty path means that no mount point was chosen. The next free one is then
    // asked for, and an error or a path that is still empty ends in 5054.
    if (mountPoint.empty() && (manager->getNextFreeMountPoint(jobName, mountPoint) != 0 || mountPoint.empty()))
        return 5054;

    // mountVolume is given no path, so the mount point is stored in the volume before the call.
    // The first of the directories stored with it is later handed to releaseMountPoint.
    stagingVolume_->setMountPoint(mountPoint);
    std::list<std::string> jobPaths = manager->getJobMountPoints(jobName);
    stagingVolume_->setMountDirs(std::vector<std::string>(jobPaths.begin(), jobPaths.end()));
    code = stagingVolume_->mountVolume(false);
    if (code != 0)
        LOG_WARN("Failed to mount staging volume with uuid %s", uuid);
    return code;
}

int32_t VolumeSyncer::unmountStagingVolume()
{
    OsdepVdsManager* manager = getVdsManager();
    // Tested before mountedHere_, so with noUnmount_ set even a volume that was mounted beforehand
    // is flushed.
    if (noUnmount_) {
        if (stagingVolume_ && manager) {
            LOG_INFO("Flushing staging volume %s explicitly after data movement as nounmount flags are set",
                     stagingVolume_->getMountPoint());
            manager->syncVolume(stagingVolume_->getMountPoint());
        }
        return 0;
    }
    if (!mountedHere_)
        return 0; // it was mounted before this syncer came and stays as it was
    if (!stagingVolume_)
        return -1;
    int32_t code = stagingVolume_->unmountVolume(false, false);
    // A failed unmount returns before the release, so a mount point that may still be in use is
    // not given back.
    if (code != 0)
        return code;
    if (manager) {
        std::vector<std::string>& paths = stagingVolume_->getMountDirs();
        manager->releaseMountPoint(stagingVolume_->getMountPoint(), true, getCurrentJobName(),
                                   paths.empty() ? std::string() : paths.front());
    }
    return 0;
}

std::string VolumeSyncer::getJobOption(const std::string& key) const
{
    std::string value;
    if (jobOptions_.empty() || !getOptionValue(jobOptions_, key, value))
        return std::string();
    return value;
}

std::string VolumeSyncer::getOption(const std::string& key) const
{
    // The order of the applications counts: if they give "", "a" and "b" for the key, "a" is
    // returned.
    for (const std::string& options : applicationOptions_) {
        std::string value;
        if (getOptionValue(options, key, value) && !value.empty())
            return value;
    }
    return getJobOption(key);
}

std::vector<std::string> VolumeSyncer::getJobOptionList(const std::string& key) const
{
    std::vector<std::string> list;
    std::string value;
    if (getOptionValue(jobOptions_, key, value))
        splitByChar(value, ',', list);
    return list;
}

std::vector<std::string> VolumeSyncer::getOptionList(const std::string& key) const
{
    std::vector<std::string> list;
    for (const std::string& options : applicationOptions_) {
        std::string value;
        if (getOptionValue(options, key, value))
            splitByChar(value, ',', list);
    }
    // The two sources are never mixed: "a,b" from one application and "c" from the next give a, b,
    // c, and the job's value is then ignored.
    return list.empty() ? getJobOptionList(key) : list;
}
