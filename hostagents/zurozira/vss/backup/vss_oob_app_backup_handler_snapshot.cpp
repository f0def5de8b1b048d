// The out-of-band snapshot step: one job of the agent at a time takes its snapshot set, and a clustered virtual
// machine's cluster-shared volumes are locked around the snapshot, on every node, through CsvLock.
#include "hostagents/zurozira/vss/backup/vss_oob_app_backup_handler.h"

#include "hostagents/platform/clock.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/volume_paths.h"
#include "hostagents/platform/vss_service.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/cluster/cluster.h"
#include "hostagents/zurozira/constants/vss_writer_names.h"
#include "hostagents/zurozira/core/error_names.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/jobs/backup/records/staging_disk_details.h"
#include "hostagents/zurozira/model/application.h"
#include "hostagents/zurozira/model/backup_volume_set.h"
#include "hostagents/zurozira/model/records/staging_volume_details.h"
#include "hostagents/zurozira/model/records/virtual_disk.h"
#include "hostagents/zurozira/session/session_context.h"
#include "hostagents/zurozira/vss/backup/vss_backup_service.h"
#include "hostagents/zurozira/vss/queued_lock.h"
#include "hostagents/zurozira/vss/vss_disk_services.h"
#include "hostagents/zurozira/vss/vss_requestor.h"

#include "rux/common/utils/string_utils.h"

#include <set>
#include <system_error>
#include <thread>

// Counts the detached threads that freezeApplications starts and releaseCsvSnapshot runs. It is
// static, so all handlers share one number, and atomic because those threads count down while
// other jobs may be counting up.
std::atomic<int32_t> VssOOBAppBackupHandler::runningReleaseThreads{0};

namespace {

// A length in wchar_t characters, not bytes; it both sizes the buffer and is the length given to
// the call.
constexpr uint32_t kPathNamesBuffer = 4096;

// The first mount path of a volume GUID path; false with the failure's text.
bool firstPathName(const std::string& volumeName, std::string& pathName, std::string& failure)
{
    std::wstring name = platform::fromUtf8(volumeName);
    // The Windows call accepts a volume GUID path only with its trailing backslash, so one is
    // added where the caller's name lacks it.
    if (!name.empty() && name.back() != L'\\')
        name += L'\\';
    std::vector<wchar_t> buffer(kPathNamesBuffer, L'\0');
    uint32_t length = 0;
    if (!platform::getVolumePathNamesForVolumeNameW(name, buffer.data(), kPathNamesBuffer, &length)) {
        failure = SystemError().message();
        return false;
    }
    // The call writes a list of null-terminated paths, and a string built from the bare pointer
    // ends at the first null, which leaves the first path. A volume mounted nowhere gives an empty
    // list without an error, hence the check that follows.
    pathName = platform::toUtf8(std::wstring(buffer.data()));
    if (pathName.empty()) {
        failure = "the volume has no mount path";
        return false;
    }
    return true;
}

// The folder of a file's full path, up to and including its last backslash.
std::string folderOf(const std::string& path)
{
    // "D:\vm\a.vhdx" gives "D:\vm\", and a name without a backslash gives an empty string. The
    // backslash is kept because rootVolumeDiskMessage compares the folder with a volume path that
    // ends in one.
    const size_t separator = path.find_last_of('\\');
    return separator == std::string::npos ? std::string() : path.substr(0, separator + 1);
}

} // namespace

// Gathers the volume names of all the job's applications, keeps those on cluster-shared volumes
// and turns them into mount paths. The first set spares repeated lookups of a volume that several
// applications use; the second drops equal mount paths and gives the result a sorted order.
std::vector<std::string> VssOOBAppBackupHandler::getCsvVolumes() const
{
    std::set<std::string> names;
    // The begin and end iterators come from two calls, so getVolumes() has to return a reference
    // to one container, not a copy.
    for (const std::shared_ptr<Application>& application : service->getApplications())
        if (application)
            names.insert(application->getVolumes().begin(), application->getVolumes().end());
    std::shared_ptr<VssDiskServices> disks = platformVssDiskServices();
    std::set<std::string> paths;
    for (const std::string& name : names) {
        if (!disks->isPathOnClusterSharedVolume(name))
            continue;
        std::string pathName;
        std::string failure;
        if (!firstPathName(name, pathName, failure)) {
            LOG_WARN("%s: Failed to get path name from VolumeGuid %s: %s", "VssOOBAppBackupHandler::getCsvVolumes",
                     name, failure);
            continue;
        }
        paths.insert(pathName);
    }
    return std::vector<std::string>(paths.begin(), paths.end());
}

// One staging disk that is not marked as preformatted makes the whole job count as a full backup.
// With no staging disks at all the answer is true.
bool VssOOBAppBackupHandler::isIncrementalBackup() const
{
    for (const std::shared_ptr<BackupVolumeSet>& volumeSet : service->getVolumeSets()) {
        if (!volumeSet)
            continue;
        std::vector<StagingVolumeDetails> records;
        volumeSet->getStagingVolumeDetails(records);
        for (StagingVolumeDetails& record : records)
            for (const StagingDiskDetails& disk : record.getStagingDisks())
                if (disk.isPreformatted() != 1)
                    return false;
    }
    return true;
}

int VssOOBAppBackupHandler::freezeApplications(ExecutionResult&)
{
    SessionContext* session = service->getSession();
    const std::string jobName = session ? session->getJobName() : std::string();
    // Declared at function level because the lock is taken before the snapshot and released after
    // it, in two separate blocks. The slot, in contrast, belongs to the member csvLock and is not
    // given back here.
    CsvLock exclusive(jobName);
    std::vector<std::string> csvVolumes;
    for (const std::shared_ptr<Application>& application : service->getApplications()) {
        std::shared_ptr<Cluster::HostedApplication> cluster = application ? application->getClusterApplication()
                                                                           : nullptr;
        // One clustered Hyper-V application is enough: getCsvVolumes looks at the volumes of all
        // applications itself, so the search can stop. Without such an application the list stays
        // empty and both cluster locks are skipped.
        if (cluster && equalsNoCase(cluster->type, VssWriterNames::kHyperVWriter)) {
            csvVolumes = getCsvVolumes();
            break;
        }
    }
    if (!csvVolumes.empty()) {
        const int32_t kind = isIncrementalBackup() ? CsvLock::kIncrementalSlot : CsvLock::kFullBackupSlot;
        // Both only give up when the job is cancelled; a snapshot of shared volumes without them could meet
        // another node's.
        if (!csvLock.acquireSlot(csvVolumes, kind) || !exclusive.acquireLock(csvVolumes)) {
            LOG_WARN("VssOOBAppBackupHandler::freezeApplications: cancelled while waiting for the CSV lock");
            return kJobCancelled;
        }
    }

    platform::Clock& clock = platform::clock();
    const auto waitStarted = clock.steadyNow();
    QueuedLock& turn = outOfBandSnapshotLock();
    // The turn is taken after the cluster locks, so a job still waiting for those does not hold up
    // the snapshots of other jobs. Each return from here on has to release it by hand.
    turn.acquire({}, kSnapshotQueueTick);
    const int64_t waited =
        std::chrono::duration_cast<std::chrono::seconds>(clock.steadyNow() - waitStarted).count();
    LOG_DEBUG("Create VSS SnapshotSet after waiting for %q seconds\n", waited);

    if (int code = createSnapshotSet()) {
        turn.release();
        return code;
    }
    LOG_DEBUG("Activate VSS SnapshotSet and monitor the VSS SnapshotSet completion status");
    const int32_t status = requestor->activateSnapshotSet();
    // Only negative codes are failures, as with an HRESULT; zero and positive values go on as
    // success.
    if (status < 0) {
        LOG_ERROR("Activate VSS SnapshotSet failed: %s", vssErrorName(status));
        // One text: the service keeps the last one it is given, and the appliance needs both.
        std::string text = requestor->getVssErrorMessage(status);
        if (status == kWriterErrorNonRetryable) {
            const std::string disks = rootVolumeDiskMessage();
            if (!disks.empty())
                text += (text.empty() ? "" : " ") + disks;
        }
        service->setErrorMsg(text);
        turn.release();
        return kSnapshotFailed;
    }
    if (!csvVolumes.empty()) {
        // The snapshot exists now, so other nodes need not wait while this job copies. Deleting it
        // needs the lock again, which is why a thread with its own reference to the components
        // takes over that last part.
        exclusive.release();
        std::shared_ptr<platform::VssBackupComponents> components = requestor->getBackupComponents();
        // Counted before the thread starts: a fast thread could otherwise count down first and
        // take the number below zero. The catch block undoes this when no thread came into being.
        ++runningReleaseThreads;
        try {
            // std::thread copies the volumes and the job name, so the detached thread does not
            // depend on this function's locals.
            std::thread(releaseCsvSnapshot, std::move(components), csvVolumes, jobName).detach();
        } catch (const std::system_error& error) {
            // The snapshot then goes with the job's own reference, without the lock.
            --runningReleaseThreads;
            LOG_WARN("CsvLock: Failed to start the thread that releases the CSV VSS snapshot: %s", error.what());
        }
    }
    turn.release();
    return 0;
}

// Builds one sentence per Hyper-V application with disk files directly in the root folder of their
// volume, and an empty string if there are none. For a machine "web" it reads "Disks D:\a.vhdx,
// D:\b.vhdx of VM web lie on the root volume."
std::string VssOOBAppBackupHandler::rootVolumeDiskMessage() const
{
    std::string message;
    for (const std::shared_ptr<Application>& application : service->getApplications()) {
        if (!application || application->getType() != VssWriterNames::kHyperVWriter)
            continue;
        std::vector<std::string> paths;
        for (const std::shared_ptr<VirtualDisk>& disk : application->getVirtualDisksRef()) {
            if (!disk || disk->fileName.empty())
                continue;
            std::wstring volumePath;
            if (!platform::getVolumePathNameW(platform::fromUtf8(disk->fileName), volumePath))
                continue;
            // With the volume path "D:\", the file "D:\a.vhdx" matches, while "D:\vm\a.vhdx" has
            // the folder "D:\vm\" and does not.
            if (equalsNoCase(folderOf(disk->fileName), platform::toUtf8(volumePath)))
                paths.push_back(disk->fileName);
        }
        if (paths.empty())
            continue;
        std::string joined;
        for (const std::string& path : paths)
            joined += (joined.empty() ? "" : ", ") + path;
        const std::string text = "Disks " + joined + " of VM " + application->getName() + " lie" +
                                 (paths.size() == 1 ? "s" : "") + " on the root volume.";
        LOG_INFO("%s", text);
        message += (message.empty() ? "" : " ") + text;
    }
    return message;
}

// Runs on the detached thread and may outlast the handler, so it is static and gets all it needs
// by value. It polls until its reference is the last one, then drops that under the exclusive
// lock.
void VssOOBAppBackupHandler::releaseCsvSnapshot(std::shared_ptr<platform::VssBackupComponents> components,
                                                std::vector<std::string> volumes, std::string jobName)
{
    SessionContext::setThreadJobName(jobName);
    TAL_LOG(LogChannel::CSV, LogLevel::TRACE,
            "CsvLock: Waiting until job has completed before acquiring exclusive CSV lock");
    bool said = false;
    // The job holds its own references until it ends; the snapshot must not go before, nor without the lock.
    while (components.use_count() > 1) {
        if (!said) {
            TAL_LOG(LogChannel::CSV, LogLevel::TRACE, "CsvLock: Waiting for IVssBackupComponents ref count to drop "
                                                      "from %u to 1",
                    static_cast<unsigned>(components.use_count()));
            said = true;
        }
        platform::clock().sleepFor(kReleasePollInterval);
    }
    TAL_LOG(LogChannel::CSV, LogLevel::TRACE, "CsvLock: Job has completed, waiting for exclusive CSV lock");
    {
        CsvLock lock(jobName);
        lock.acquireLock(volumes);
        // This has to stay between acquiring and releasing the lock, since dropping the last
        // reference is what lets the snapshot go.
        components.reset();
        TAL_LOG(LogChannel::CSV, LogLevel::INFO, "CsvLock: Released the final reference to the CSV VSS snapshot");
        lock.release();
    }
    // Counted down after the block has closed, so a count of zero means that no thread still holds
    // a reference or a lock object.
    --runningReleaseThreads;
}
