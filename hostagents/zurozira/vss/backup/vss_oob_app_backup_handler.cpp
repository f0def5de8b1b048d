/*
 * Admits, prepares and closes an out-of-band backup job, while the snapshot and copy steps between
 * are driven by other methods of the same class. Identifying targets settles whether existing
 * change tracking may be kept, then preparation runs admission, cluster checks, shadow storage and
 * the open-file scan in that order and stops at the first failure. Two process-wide counters and a
 * queued lock are shared by all handlers of the agent; a per-handler flag records whether this job
 * is counted, so the slot is given back once, by backupComplete or else by the destructor. The
 * paths found by the scan stay in the handler for later lookup by volume.
 */
#include "hostagents/zurozira/vss/backup/vss_oob_app_backup_handler.h"

#include "hostagents/platform/clock.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/common/open_files.h"
#include "hostagents/zurozira/constants/config_key_ids.h"
#include "hostagents/zurozira/constants/vss_writer_names.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/core/format_string.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/jobs/aux/file_change_tracker_impl.h"
#include "hostagents/zurozira/model/application.h"
#include "hostagents/zurozira/model/backup_volume_set.h"
#include "hostagents/zurozira/model/protectable_entity.h"
#include "hostagents/zurozira/model/staging_volume.h"
#include "hostagents/zurozira/session/messenger.h"
#include "hostagents/zurozira/session/mev_engine_messenger.h"
#include "hostagents/zurozira/session/session_context.h"
#include "hostagents/zurozira/vss/backup/vss_backup_service.h"
#include "hostagents/zurozira/vss/queued_lock.h"
#include "hostagents/zurozira/vss/restore/app_service.h"
#include "hostagents/zurozira/vss/vss_requestor.h"

#include "rux/common/utils/string_utils.h"

#include <cerrno>
#include <cstdlib>
#include <strings.h>

// Shared by every handler in the process. Only jobs admitted under a limit enter the running
// count; a Hyper-V job that starts while no limit is set takes no slot and is not counted.
std::atomic<int32_t> VssOOBAppBackupHandler::runningHyperVJobs{0};
std::atomic<int32_t> VssOOBAppBackupHandler::waitingHyperVJobs{0};

namespace {

// A named object rather than a literal, because the heartbeat call takes its address.
constexpr uint32_t kControlMessageType = 1;

// Runs in the constructor's initializer list to name the CSV lock, so a missing service or session
// has to yield an empty name instead of a null dereference.
std::string jobNameOf(VssBackupService* service)
{
    SessionContext* session = service ? service->getSession() : nullptr;
    return session ? session->getJobName() : std::string();
}

// ConcurrentHyperVJobs as a signed 64-bit number; a value that is not one counts as no limit.
int64_t hyperVJobLimit()
{
    const std::string text = ConnectorConfig::instance()->getValue(kConfigConcurrentHyperVJobs);
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    // The whole text must be consumed: "4" gives 4, while "4x" stops at the x and counts as no
    // limit, as does a number too large for 64 bits, which sets errno. An empty value means no
    // limit too, but is not worth a warning.
    if (text.empty() || errno != 0 || end == text.c_str() || *end != '\0') {
        if (!text.empty())
            LOG_WARN("ConcurrentHyperVJobs value '%s' is not a whole number: no limit on Hyper-V jobs\n", text);
        return 0;
    }
    // Zero and negative numbers are passed on as they are; callers treat anything up to 0 as no
    // limit.
    return value;
}

// A thread that serves no session can't be cancelled, so waits on such a thread end only by
// admission or by removal of the limit.
bool isCancelled()
{
    SessionContext* session = SessionContext::getCurrent();
    return session && session->isCancelled();
}

} // namespace

VssOOBAppBackupHandler::VssOOBAppBackupHandler(VssRequestor* requestor, VssBackupService* service)
    : VssOOBAppBackupHandler(requestor, service, nullptr)
{}

VssOOBAppBackupHandler::VssOOBAppBackupHandler(VssRequestor* requestor, VssBackupService* service,
                                               std::unique_ptr<FileChangeTracker> tracker)
    : VssBackupHandler(requestor, service),
      changeTracker(tracker ? std::move(tracker) : std::make_unique<FileChangeTrackerImpl>()),
      csvLock(jobNameOf(service))
{
    // The application services come from the base class, which is built first. They receive a
    // plain pointer while this handler keeps ownership, which is why the destructor has to take it
    // back from them.
    for (const std::shared_ptr<AppService>& appService : appServices)
        if (appService)
            appService->setChangeTracker(changeTracker.get());
}

VssOOBAppBackupHandler::~VssOOBAppBackupHandler()
{
    // The flag is set only after the running count was raised and cleared when it is lowered, so a
    // job that already went through backupComplete is not subtracted twice.
    if (holdsHyperVSlot) {
        --runningHyperVJobs;
        holdsHyperVSlot = false;
    }
    // The application services may outlive this handler through their holders; none keeps the tracker.
    for (const std::shared_ptr<AppService>& appService : appServices)
        if (appService)
            appService->setChangeTracker(nullptr);
}

void VssOOBAppBackupHandler::report(const std::string& text)
{
    LOG_INFO("%s", text);
    SessionContext* session = SessionContext::getCurrent();
    if (!session)
        return;
    if (MevEngineMessenger* messenger = session->getMessenger())
        messenger->sendHeartBeat(text, &kControlMessageType, true);
}

int VssOOBAppBackupHandler::identifyBackupTargets(ExecutionResult& result, ConfigFileTable configFiles)
{
    // Has to come before configFiles is moved into the base call at the end, and before the flag
    // below is read.
    checkLastBackupHost(configFiles);
    if (!lastBackupOnThisNode) {
        std::string names;
        for (const std::shared_ptr<Application>& application : service->getApplications()) {
            // SQL Server and Hyper-V applications keep their tracking even after a move between
            // nodes, because fetchRemoteBitmaps later collects what the other nodes recorded for
            // them.
            if (!application || isSqlServerOrHyperVApp(application))
                continue;
            names += (names.empty() ? "" : ", ") + application->getName();
            discardChangeTracking(application);
        }
        if (!names.empty())
            LOG_WARN("Last backup was performed on a different node. Discarding change tracking on current node for "
                     "applications: %s",
                     names);
    }
    return VssBackupHandler::identifyBackupTargets(result, std::move(configFiles));
}

void VssOOBAppBackupHandler::discardChangeTracking(const std::shared_ptr<Application>& application)
{
    // The call goes to every application service, so the one-element list is what confines the
    // deletion to this application.
    const ApplicationList only{application};
    for (const std::shared_ptr<AppService>& appService : appServices)
        if (appService)
            appService->deleteTrackingBitmaps(only, -1);
}

void VssOOBAppBackupHandler::deleteTrackingBitmaps(int mode)
{
    for (const std::shared_ptr<AppService>& appService : appServices)
        if (appService)
            appService->deleteTrackingBitmaps(service->getApplications(), mode);
}

int VssOOBAppBackupHandler::prepareApplications(ExecutionResult& result)
{
    if (int code = VssBackupHandler::prepareApplications(result))
        return code;
    // From here on the job may hold a slot. A failure in a later step returns without giving it
    // back; that is left to backupComplete or the destructor.
    if (int code = acquireHyperVJobSlot())
        return code;
    if (int code = checkClusterProtocols())
        return code;
    // The copy reads the snapshots for as long as it runs: shadow storage with a limit could drop them meanwhile.
    for (const std::string& volume : sourceVolumeNames())
        requestor->clearVssShadowStorageSize(volume);
    return findFilesOpenForWrite() ? 0 : kOpenFilesScanFailed;
}

int VssOOBAppBackupHandler::acquireHyperVJobSlot()
{
    bool hyperV = false;
    for (const std::shared_ptr<Application>& application : service->getApplications())
        if (application && equalsNoCase(application->getType(), VssWriterNames::kHyperVWriter)) {
            // One Hyper-V machine is enough: the job takes a single slot however many machines it
            // backs up.
            hyperV = true;
            break;
        }
    if (!hyperV)
        return 0;
    int64_t limit = hyperVJobLimit();
    if (limit <= 0)
        return 0;

    platform::Clock& clock = platform::clock();
    auto reminder = clock.steadyNow();
    // Raised before the first report so that the job counts itself among those waiting. Every way
    // out of the loop below leads to the matching decrement.
    ++waitingHyperVJobs;
    report(formatString("Hyper-V jobs are limited to %d on this host; %d running, %d waiting", limit,
                        runningHyperVJobs.load(), waitingHyperVJobs.load()));
    // Captures the limit and the last report time by reference, so a reminder shows the limit as
    // last read and restarts its own interval. Calls that come within 600 seconds of the previous
    // report do nothing.
    auto remind = [&] {
        if (clock.steadyNow() - reminder <= kReminderInterval)
            return;
        report(formatString("Still waiting for a Hyper-V job slot; %d total slots, %d running, %d waiting", limit,
                            runningHyperVJobs.load(), waitingHyperVJobs.load()));
        reminder = clock.steadyNow();
    };
    // One waiting job at a time tests for a free slot, so that the test and the count taken stay together.
    const bool turn = hyperVJobLock().acquire(
        [&] {
            // Returning true gives up the place in the queue. The loop below then sees the
            // cancellation on its first pass and sets the result, so the cancelled case is
            // reported in one place.
            if (isCancelled())
                return true;
            remind();
            return false;
        },
        kQueueTick);

    const auto started = clock.steadyNow();
    int result = 0;
    for (;;) {
        if (isCancelled()) {
            report("Hyper-V job has been cancelled while waiting for a slot");
            result = kJobCancelled;
            break;
        }
        remind();
        // Read again on each pass, so a limit raised, lowered or removed in the configuration
        // takes effect on jobs already waiting.
        limit = hyperVJobLimit();
        if (limit <= 0) {
            report("Hyper-V job limits have been removed, continuing with backup");
            break;
        }
        // With a limit of 2 and 2 running, the job sleeps and looks again; once one ends, 1 is
        // below 2 and the count goes back to 2. The queue lock stays held during the sleep, which
        // keeps later arrivals behind this job.
        if (runningHyperVJobs.load() >= limit) {
            clock.sleepFor(kSlotPollInterval);
            continue;
        }
        ++runningHyperVJobs;
        holdsHyperVSlot = true;
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(clock.steadyNow() - started).count();
        // This job is still in the waiting count at this point, hence the subtraction: with 3
        // waiting including itself, it reports 2.
        report(formatString("Acquired a Hyper-V slot after %u seconds; %d total slots, %d running, %d waiting",
                            static_cast<unsigned>(seconds), limit, runningHyperVJobs.load(),
                            waitingHyperVJobs.load() - 1));
        break;
    }
    --waitingHyperVJobs;
    // Released only when the turn was really obtained, and after both counters are settled, so the
    // next job in the queue tests against current numbers.
    if (turn)
        hyperVJobLock().release();
    return result;
}

int VssOOBAppBackupHandler::checkClusterProtocols()
{
    changeTracker->queryTrackedFiles();
    for (const std::shared_ptr<AppService>& appService : appServices) {
        if (!appService)
            continue;
        if (int code = appService->checkClusterProtocol(service->getApplications())) {
            // Only the number is returned, so the failing service's text is handed over here
            // before the loop is left.
            service->setErrorMsg(appService->getErrorMsg());
            return code;
        }
    }
    return 0;
}

std::vector<std::string> VssOOBAppBackupHandler::sourceVolumeNames() const
{
    std::vector<std::string> names;
    for (const std::shared_ptr<BackupVolumeSet>& volumeSet : service->getVolumeSets()) {
        if (!volumeSet)
            continue;
        for (const std::shared_ptr<StagingVolume>& staging : volumeSet->getStagingVolumes()) {
            // The first protectable entity names the source volume; a staging volume without one
            // is skipped. Names are not made unique here.
            if (!staging || staging->getProtectableEntities().empty() || !staging->getProtectableEntities().front())
                continue;
            names.push_back(staging->getProtectableEntities().front()->getName());
        }
    }
    return names;
}

bool VssOOBAppBackupHandler::findFilesOpenForWrite()
{
    // The set drops repeated volumes before the scan, while the text for the log keeps them.
    std::set<std::wstring> volumes;
    std::string display;
    for (const std::string& name : sourceVolumeNames()) {
        volumes.insert(platform::fromUtf8(name));
        display += (display.empty() ? "" : ", ") + name;
    }
    LOG_DEBUG("Finding files open for write on %s\n", display);
    std::vector<OpenFileInfo> found;
    OpenFiles openFiles;
    if (!openFiles.findOpenFiles(volumes, found)) {
        if (!ConnectorConfig::instance()->getBool(kConfigIgnoreOpenFilesFail)) {
            LOG_WARN("Failed to scan for files open for write on %s\n", display);
            return false;
        }
        LOG_WARN("Failed to scan for files open for write on %s, ignoring this error\n", display);
        // When the failure is ignored, whatever a partial scan collected is dropped, and the job
        // continues as if no file were open.
        found.clear();
    }
    for (const OpenFileInfo& info : found)
        filesOpenForWrite.push_back(platform::toUtf8(info.filePath));
    LOG_DEBUG("Found %u files open for write on %s\n", static_cast<unsigned>(found.size()), display);
    return true;
}

std::vector<std::string> VssOOBAppBackupHandler::getFilesOpenForWriteOnVolume(const std::string& volumeName) const
{
    std::vector<std::string> onVolume;
    for (const std::string& path : filesOpenForWrite)
        if (path.size() >= volumeName.size() && ::strncasecmp(path.c_str(), volumeName.c_str(), volumeName.size()) == 0)
            onVolume.push_back(path);
    return onVolume;
}

int VssOOBAppBackupHandler::cleanupPostSnapshot(ExecutionResult&)
{
    // A failed deletion is only logged, since the result must not turn a finished copy into a
    // failed job.
    if (int code = deleteSnapshotSet())
        LOG_INFO("VssOOBAppBackupHandler::cleanupPostSnapshot deleteSnapshotSet returned %d", code);
    return 0;
}

int VssOOBAppBackupHandler::backupComplete(bool succeeded)
{
    // Both the lock and the slot are given back before the writers are told, so other jobs need
    // not wait for that call and a failure in it can't keep them held.
    csvLock.release();
    if (holdsHyperVSlot) {
        --runningHyperVJobs;
        holdsHyperVSlot = false;
        report(formatString("Finished using a Hyper-V slot; %d running, %d waiting", runningHyperVJobs.load(),
                            waitingHyperVJobs.load()));
    }
    LOG_DEBUG("VssBackupHandler::backupComplete %s \n", std::string(succeeded ? "true" : "false"));
    const int32_t notified = requestor->notifyWritersOnBackupComplete(succeeded);
    // Negative values are failures in the HRESULT convention; 0 and positive codes both count as
    // success.
    if (notified >= 0)
        return 0;
    LOG_INFO("Backup complete call failed %0x", static_cast<unsigned>(notified));
    return -1;
}
