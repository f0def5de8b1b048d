/*
 * Copies one auxiliary volume on a thread of its own, using a child process for the actual copy.
 * The thread's body runs the steps in a fixed order, and each step goes through a wrapper that
 * turns exceptions into a code. The prepare steps fill in the snapshot device and the two mount
 * points, which the copy and release steps then read, so the steps cannot be reordered. The result
 * is the only state here guarded by a lock, because the owner may ask for it while the thread is
 * running.
 */
#include "hostagents/zurozira/syncers/aux_volume_syncer.h"

#include "hostagents/zurozira/common/child_process_runner.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "hostagents/zurozira/model/current_job_name.h"
#include "hostagents/zurozira/session/session_context.h"
#include "hostagents/zurozira/syncers/smart_volume_syncer.h"
#include "hostagents/zurozira/syncers/velmor_arguments.h"
#include "hostagents/zurozira/syncers/velmor_header_modifier.h"
#include "hostagents/zurozira/syncers/velmor_std_out_logger.h"
#include "hostagents/zurozira/vss/vss_requestor.h"

#include <exception>

namespace {

constexpr uint32_t kNoFreeMountPoint = 5054;
constexpr uint32_t kInternalError = 5000;

} // namespace

AuxVolumeSyncer::AuxVolumeSyncer(const std::string& sourceVolume, const std::string& targetVolume,
                                 VssRequestor* requestor, SessionContext* session,
                                 const std::string& requestedMountPoint)
    : sourceVolume_(sourceVolume), targetVolume_(targetVolume), requestedMountPoint_(requestedMountPoint),
      requestor_(requestor), session_(session)
{}

AuxVolumeSyncer::~AuxVolumeSyncer() = default;

SystemVolumeMBRAuxVolumeSyncer::~SystemVolumeMBRAuxVolumeSyncer() = default;

// The thread is joinable so that the owner can wait for it. The destructor does not do so itself.
int AuxVolumeSyncer::open(void*) { return activate(THR_NEW_LWP | THR_JOINABLE, 1); }

int AuxVolumeSyncer::svc()
{
    // The job's session is this thread's: the job name of its mount points and the header of its log lines.
    SessionContext::SessionRegistration registration(session_);
    // The steps run without the lock, so getExecutionResult() does not block for the length of a
    // copy. The lock is taken only to store the outcome.
    uint32_t code = runSteps();
    std::lock_guard<std::mutex> lock(resultLock_);
    if (code != 0)
        result_.setErrorCode(static_cast<int32_t>(code));
    else
        result_ = ExecutionResult(ExecutionResult::kStatusSuccess, 0);
    // A step's -1 travels as the unsigned 4294967295 and becomes -1 again in this cast, as it does
    // in the result.
    return static_cast<int>(code);
}

// Cleans up in the reverse order of preparation, and drops the codes of the clean-up steps so that
// the first failure is the one reported. For example, when preparing the target gives 5054, the
// source is released and 5054 is returned whatever that release answers.
uint32_t AuxVolumeSyncer::runSteps()
{
    uint32_t code = runStep("prepare source", &AuxVolumeSyncer::prepareSourceVolume);
    if (code != 0)
        return code;
    code = runStep("prepare target", &AuxVolumeSyncer::prepareTargetVolume);
    if (code != 0) {
        runStep("release source", &AuxVolumeSyncer::releaseSourceVolume);
        return code;
    }
    code = runStep("copy", &AuxVolumeSyncer::syncFilesets);
    if (code != 0) {
        runStep("release target", &AuxVolumeSyncer::releaseTargetVolume);
        runStep("release source", &AuxVolumeSyncer::releaseSourceVolume);
        return code;
    }
    code = runStep("release target", &AuxVolumeSyncer::releaseTargetVolume);
    // The release steps of this class answer 0, but an exception in one becomes 5000 and a
    // subclass may answer a code of its own. The source must be released in those cases too.
    if (code != 0) {
        runStep("release source", &AuxVolumeSyncer::releaseSourceVolume);
        return code;
    }
    return runStep("release source", &AuxVolumeSyncer::releaseSourceVolume);
}

// The call through the member pointer is still virtual, so a subclass's override of a step is what
// runs, although runSteps() names the methods of this class.
uint32_t AuxVolumeSyncer::runStep(const char* name, uint32_t (AuxVolumeSyncer::*step)())
{
    // Nothing that goes wrong in one volume's copy may end the agent: the thread would take the process with it.
    try {
        return (this->*step)();
    } catch (const std::exception& e) {
        LOG_ERROR("AuxVolumeSyncer::svc - the %s step for volume %s failed: %s", name, sourceVolume_, e.what());
    } catch (...) {
        LOG_ERROR("AuxVolumeSyncer::svc - the %s step for volume %s failed with an unknown exception", name,
                  sourceVolume_);
    }
    return kInternalError;
}

ExecutionResult AuxVolumeSyncer::getExecutionResult()
{
    std::lock_guard<std::mutex> lock(resultLock_);
    return result_;
}

bool AuxVolumeSyncer::hasSnapshot()
{
    // Zero and above counts as having a snapshot. The call also fills snapshotDevice_, so this is
    // more than a query; without a requestor the device is left as it was.
    return requestor_ && requestor_->mountSnapDeviceForPrimaryVol(sourceVolume_, snapshotDevice_) >= 0;
}

uint32_t AuxVolumeSyncer::prepareSourceVolume()
{
    // Without a snapshot the live volume is copied as it is.
    hasSnapshot();
    return prepareVolume(sourceVolume_, sourceMountPoint_);
}

uint32_t AuxVolumeSyncer::prepareTargetVolume() { return prepareVolume(targetVolume_, targetMountPoint_); }

uint32_t AuxVolumeSyncer::releaseSourceVolume() { return releaseVolume(sourceMountPoint_); }

uint32_t AuxVolumeSyncer::releaseTargetVolume() { return releaseVolume(targetMountPoint_); }

uint32_t AuxVolumeSyncer::prepareVolume(const std::string& volume, std::string& mountPoint)
{
    LOG_WARN("prepareVolume: mounting volume %s", volume);
    OsdepVdsManager* manager = getVdsManager();
    if (!manager)
        return static_cast<uint32_t>(-1);
    const std::string jobName = getCurrentJobName();
    const std::string stagingName = session_ ? session_->getStagingMountName() : std::string();
    // Success with an empty mountPoint is possible here and means that there is no staging mount
    // point to use, so a free folder is looked for next.
    int code = manager->getBackupStagingMountPoint(requestedMountPoint_, stagingName, jobName, mountPoint, volume);
    if (code != 0) {
        LOG_WARN("Failed to find mountpoint for volume with uuid %s", volume);
        return static_cast<uint32_t>(code);
    }
    // A free folder is asked for only when none was given above. The second test for an empty path
    // catches a manager that answers 0 without naming a folder.
    if (mountPoint.empty() && (manager->getNextFreeMountPoint(jobName, mountPoint) != 0 || mountPoint.empty()))
        return kNoFreeMountPoint;
    std::vector<std::string> targets{mountPoint};
    code = manager->mountDev(volume, targets, std::string(), jobName, std::string(), false);
    if (code != 0) {
        LOG_WARN("Failed to mount volume %s at %s", volume, mountPoint);
        return static_cast<uint32_t>(code);
    }
    return 0;
}

uint32_t AuxVolumeSyncer::releaseVolume(const std::string& mountPoint)
{
    OsdepVdsManager* manager = getVdsManager();
    // A failed unmount is only logged, so it cannot turn a copy that went well into a failed one.
    if (!manager || manager->unmountMntpt(mountPoint, true, false) != 0)
        LOG_INFO("Failed to unmount volume %s", mountPoint);
    return 0;
}

uint32_t AuxVolumeSyncer::syncFilesets()
{
    // Asks again rather than relying on the prepare step, so the device is current. A snapshot
    // without a device is an error, as otherwise the live volume would be copied in its place
    // without notice.
    const bool snapshot = hasSnapshot();
    if (sourceMountPoint_.empty() || targetMountPoint_.empty() || (snapshot && snapshotDevice_.empty())) {
        LOG_ERROR("SystemVolumeMBRAuxVolumeSyncer::syncFilesets - Failed to get source and/or target mountpoints for "
                  "velmor for volume set %s. Src: %s, Snap: %s, Tgt: %s",
                  sourceVolume_, sourceMountPoint_, snapshotDevice_, targetMountPoint_);
        return kInternalError;
    }
    std::vector<std::string> arguments{InstallationPaths::instance()->executablePath,
                                       "velmor",
                                       "--source",
                                       sourceMountPoint_,
                                       "--target",
                                       targetMountPoint_};
    // The option and its value go in together or not at all. Without them the engine is given only
    // the live volume's mount point as its source.
    if (snapshot) {
        arguments.push_back("--snapshot");
        arguments.push_back(snapshotDevice_);
    }
    arguments.push_back("--talvoro-dir");
    arguments.push_back(targetMountPoint_);
    arguments.push_back("--low-splash");
    arguments.push_back("--fail-on-file-error");

    appendConfiguredOptions(arguments, snapshot, false);

    VelmorStdOutLogger output;
    int32_t status;
    int32_t exitCode;
    int childPid;
    {
        // The runner holds a pointer to output, and header one to the runner, so the declaration
        // order keeps each alive long enough. The block ends both before the result is logged,
        // which is why the status, exit code and pid are copied out first.
        ChildProcessRunner runner(arguments, nullptr, &output);
        VelmorHeaderModifier header(&runner);
        status = runner.run(0);
        exitCode = runner.exitCode;
        childPid = runner.getChildPid();
    }
    // The exit code is logged only when the child really exited. Other outcomes are told apart by
    // the status, which is why both values go into the mapping below.
    if (status == ChildProcessRunner::kExited)
        LOG_INFO("AuxVolumeSyncer::syncFilesets - Velmor process (pid %d) ended with exit code: %d", childPid,
                 exitCode);
    return static_cast<uint32_t>(velmorRunToErrorCode(status, exitCode));
}
