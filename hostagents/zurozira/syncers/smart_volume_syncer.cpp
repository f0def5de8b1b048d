#include "hostagents/zurozira/syncers/smart_volume_syncer.h"

#include "hostagents/platform/files.h"
#include "hostagents/zurozira/common/child_process_runner.h"
#include "hostagents/zurozira/common/velmor_exit_codes.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/jobs/backup/records/nas_volume_map.h"
#include "hostagents/zurozira/model/backup_volume_set.h"
#include "hostagents/zurozira/model/current_job_name.h"
#include "hostagents/zurozira/syncers/skipped_files_report.h"
#include "hostagents/zurozira/syncers/velmor_arguments.h"
#include "hostagents/zurozira/syncers/velmor_header_modifier.h"
#include "hostagents/zurozira/syncers/velmor_std_in.h"
#include "hostagents/zurozira/syncers/velmor_std_out.h"
#include "hostagents/zurozira/syncers/volume_map_file.h"
#include "rux/common/utils/string_utils.h"

#include <openssl/crypto.h>

#include <stdexcept>

namespace {

// Only one syncer of the process writes a job's "volmap.txt" at a time: the atomic write's temporary file is
// named after the process, so two threads writing at once would share it.
std::mutex volumeMapWriteLock;

bool isTrue(const std::vector<std::string>& list) { return list.size() == 1 && equalsNoCase(list.front(), "true"); }

// The job's folder below tmpdata (tmpdata itself for a thread without a job name).
std::string jobTmpDataPath(const std::string& jobName, const std::string& name)
{
    std::string path = InstallationPaths::instance()->tmpDataDir;
    if (!jobName.empty())
        path += "\\" + jobName;
    return name.empty() ? path : path + "\\" + name;
}

} // namespace

int32_t velmorRunToErrorCode(int32_t runnerStatus, int32_t exitCode)
{
    switch (runnerStatus) {
    case ChildProcessRunner::kNotStarted: return kVelmorSpawnFailed;
    case ChildProcessRunner::kFailedToFork:
    case ChildProcessRunner::kFailedToExec: return kVelmorStartFailed;
    case ChildProcessRunner::kExited: return velmorExitCodeToErrorCode(exitCode);
    default: return kVelmorUnclassified;
    }
}

// Makes the running child reachable by a stop request for as long as it runs.
class SmartVolumeSyncer::ActiveRunner {
public:
    ActiveRunner(SmartVolumeSyncer& syncer, ChildProcessRunner& runner) : syncer_(syncer)
    {
        std::lock_guard<std::mutex> lock(syncer_.runnerLock_);
        syncer_.activeRunner_ = &runner;
        // A stop that came before the runner was known is passed on here.
        if (syncer_.isStopRequested())
            runner.quitRequested.store(true);
    }
    ~ActiveRunner()
    {
        std::lock_guard<std::mutex> lock(syncer_.runnerLock_);
        syncer_.activeRunner_ = nullptr;
    }
    ActiveRunner(const ActiveRunner&) = delete;
    ActiveRunner& operator=(const ActiveRunner&) = delete;

private:
    SmartVolumeSyncer& syncer_;
};

SmartVolumeSyncer::SmartVolumeSyncer(std::shared_ptr<VolumeSet> volumeSet,
                                     const SyncerVolumeMetadataMap& volumeMetadata, const std::string& userName,
                                     const std::string& password, const std::string& jobOptions,
                                     SessionContext* session, bool noUnmount, const std::string& requestedMountPoint,
                                     const std::vector<std::string>& applicationOptions, bool threadCountOverride)
    : VolumeSyncer(std::move(volumeSet), volumeMetadata, userName, password, jobOptions, session, noUnmount,
                   requestedMountPoint, applicationOptions),
      threadCountOverride_(threadCountOverride)
{}

SmartVolumeSyncer::~SmartVolumeSyncer() = default;

void SmartVolumeSyncer::onStopRequested()
{
    std::lock_guard<std::mutex> lock(runnerLock_);
    if (activeRunner_)
        activeRunner_->quitRequested.store(true);
}

int32_t SmartVolumeSyncer::sync()
{
    std::vector<std::string> arguments{InstallationPaths::instance()->executablePath, "velmor"};
    VelmorInputLists lists;
    std::string protectedPassword;
    if (int32_t code = buildCommandLine(arguments, lists, protectedPassword); code != 0)
        return code;

    VelmorStdIn input(&lists.files, &lists.openFiles, &lists.includePatterns, &lists.excludePatterns, &lists.prunePaths,
                      &lists.startPaths);
    input.setProtectedPassword(protectedPassword);
    if (!protectedPassword.empty())
        OPENSSL_cleanse(protectedPassword.data(), protectedPassword.size());
    std::string unsafeKey;
    std::string unsafeValue;
    if (input.findUnsafeValue(unsafeKey, unsafeValue)) {
        // Written as it stands, the value would end its pair early and hand the engine options of its own.
        LOG_ERROR("SmartVolumeSyncer::sync - volume set %s: a %s value holds a line break or NUL, the copy engine is "
                  "not started: %s",
                  getVolumeSetUuid(), unsafeKey, unsafeValue);
        auto lock = lockResult();
        resultUnderLock().addErrorMsg("A " + unsafeKey +
                                      " value for the copy engine holds a line break or NUL character");
        return kVelmorUnclassified;
    }
    if (input.hasInput())
        addArgumentOnce(arguments, "--read-stdin");

    SkippedFiles skippedFiles;
    VelmorStdOut output(this, &skippedFiles);
    int32_t status;
    int32_t exitCode;
    int childPid;
    {
        // The child runs as the agent's own account.
        ChildProcessRunner runner(arguments, input.hasInput() ? &input : nullptr, &output);
        ActiveRunner active(*this, runner);
        VelmorHeaderModifier header(&runner);
        status = runner.run(0);
        exitCode = runner.exitCode;
        childPid = runner.getChildPid();
    }

    const int32_t code = velmorRunToErrorCode(status, exitCode);
    if (code == kVelmorTargetFull && restore_) {
        const std::string target = getTarget();
        LOG_WARN("SmartVolumeSyncer::sync - volume set %s: the restore target %s is full; the copy from the staging "
                 "volume stopped",
                 getVolumeSetUuid(), target);
        auto lock = lockResult();
        resultUnderLock().addErrorMsg("The restore target " + target + " is full");
    }
    if (status == ChildProcessRunner::kExited) {
        LOG_INFO("Velmor process (pid %d) ended with exit code: %d", childPid, exitCode);
        std::string report = buildSkippedFilesReport(skippedFiles);
        if (!report.empty()) {
            events_.push_back(SyncerEvent{kSkippedFilesEventType, kSkippedFilesEventId, report});
            auto lock = lockResult();
            resultUnderLock().setWarning(kSkippedFilesWarning);
        }
    }
    return code;
}

bool SmartVolumeSyncer::wantsIndexFile(int64_t& maximumSize) const
{
    std::vector<std::string> global = getJobOptionList("enableglobalcatalog");
    if (global.size() == 1 && equalsNoCase(global.front(), "false"))
        return false;
    if (!isTrue(getOptionList("enablecatalog")))
        return false;
    maximumSize = -1;
    std::vector<std::string> sizes = getOptionList("maxindexfilesize");
    if (sizes.size() == 1) {
        size_t used = 0;
        maximumSize = std::stoll(sizes.front(), &used, 10);
        if (used != sizes.front().size())
            throw std::invalid_argument("maxindexfilesize is not a number: " + sizes.front());
    }
    return true;
}

bool SmartVolumeSyncer::forceFullIndex() const { return isTrue(getOptionList("fullindexscan")); }

std::string SmartVolumeSyncer::getIndexFilePath()
{
    auto* set = dynamic_cast<BackupVolumeSet*>(volumeSet_.get());
    if (!set)
        return std::string();
    std::vector<StagingVolumeDetails> details;
    set->getStagingVolumeDetails(details);
    size_t position = 0;
    while (position < details.size() && details[position].getUuid() != getVolumeSetUuid())
        ++position;
    std::string folder = jobTmpDataPath(getCurrentJobName(), "");
    if (!platform::files().makeDirectories(folder, 0755)) {
        SystemError error;
        throw std::runtime_error("cannot create the folder " + folder + " for the index file: " + error.message());
    }
    return folder + "\\index" + std::to_string(position) + ".txt.gz";
}

bool SmartVolumeSyncer::writeVolumeMapping(std::string& path)
{
    std::vector<NASVolumeMap> maps;
    if (!getVolumeMappings(maps)) {
        LOG_WARN("writeVolumeMapping: No volume mappings are available");
        return false;
    }
    std::string file = jobTmpDataPath(getCurrentJobName(), "volmap.txt");
    // Written whole beside the old one and renamed over it: a reader never sees a part of it.
    std::lock_guard<std::mutex> lock(volumeMapWriteLock);
    if (!platform::files().writeFileAtomically(file, formatVolumeMap(maps), 0644)) {
        SystemError error;
        LOG_WARN("writeVolumeMapping: Failed to open %s for writing: %s", file, error);
        return false;
    }
    path = file;
    return true;
}
