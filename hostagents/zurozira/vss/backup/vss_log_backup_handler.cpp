/*
 * Builds a staging volume set for SQL Server logs, mounts it, runs one log task per database
 * against it and unmounts it again. identifyBackupTargets must come first, because it registers
 * the set with the service and syncStagingVolumes works on whatever sets the service then holds.
 * The integer code from backupTransactionLog links the later steps: it decides whether
 * unmountLogStagingVolumes works out a larger disk, and it is the answer of the whole step.
 * backupApplicationLogs is a separate path that needs no staging set and calls the SQL service
 * directly, one database after another.
 */
#include "hostagents/zurozira/vss/backup/vss_log_backup_handler.h"

#include "hostagents/platform/clock.h"
#include "hostagents/zurozira/common/disk_access_checker.h"
#include "hostagents/zurozira/common/option_list.h"
#include "hostagents/zurozira/constants/config_key_ids.h"
#include "hostagents/zurozira/constants/vss_writer_names.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "hostagents/zurozira/jobs/backup/backup_statistics.h"
#include "hostagents/zurozira/model/backup_staging_volume.h"
#include "hostagents/zurozira/model/backup_volume_set.h"
#include "hostagents/zurozira/model/backup_volume_set_factory.h"
#include "hostagents/zurozira/model/current_job_name.h"
#include "hostagents/zurozira/model/fileset_desc.h"
#include "hostagents/zurozira/model/physical_component.h"
#include "hostagents/zurozira/model/application.h"
#include "hostagents/zurozira/oracle/quorlin_processor.h"
#include "hostagents/zurozira/session/mev_engine_messenger.h"
#include "hostagents/zurozira/session/session_context.h"
#include "hostagents/zurozira/sqlserver/sql_app_service.h"
#include "hostagents/zurozira/vss/backup/log_staging_disk_sizer.h"
#include "hostagents/zurozira/vss/backup/sql_log_backup_handler.h"
#include "hostagents/zurozira/vss/backup/vss_backup_service.h"
#include "rux/common/utils/string_utils.h"

#include <chrono>
#include <memory>
#include <vector>

namespace {

// Appended to the job's application id: id 4711 gives "4711_TransactionLog". That one string names
// the component and is also the uuid of the staging volume's details and of the volume set, so the
// three must change together.
constexpr const char* kLogSetSuffix = "_TransactionLog";
constexpr const char* kNoSqlService = "Application service for SQL Server not found. Aborting log backup\n";
constexpr const char* kAllSimple = "All SQL database(s) are in Simple recovery model";
// The staging volume set's maker answers none only when the model has not installed one.
constexpr int kNoVolumeSet = -1;

// A task moves forward through these states only. One whose open() fails stays kNotStarted, which
// keeps it out of both the stop and the wait at the end of backupTransactionLog.
enum RunState { kNotStarted = 0, kRunning = 1, kFinished = 2 };

// Jobs may hold applications of other types, and null entries are tolerated here. Each loop that
// starts, sizes or truncates logs filters through this test.
bool isSqlDatabase(const std::shared_ptr<Application>& application)
{
    return application && application->getType() == VssWriterNames::kSqlServerWriter;
}

// The markers of a full disk in the SQL service's text: Windows' sentence and its error 112.
bool diskFull(const std::string& text)
{
    // Either marker is enough, and case does not matter. The opening bracket after 112 ends the
    // number, so "failed: 1120(" does not match.
    return findNoCase(text, "There is not enough space on the disk") != std::string::npos ||
           findNoCase(text, "failed: 112(") != std::string::npos;
}

// An option that is not there comes back as an empty string, so callers comparing with "yes" treat
// missing and "no" alike.
std::string optionValue(const std::string& options, const std::string& name)
{
    std::string value;
    if (!options.empty())
        getOptionValue(options, name, value);
    return value;
}

} // namespace

// The return code is that of the volume set alone. If the set is not created, a later
// syncStagingVolumes finds no volume sets and answers kLogStagingNotMounted.
int VssLogBackupHandler::identifyBackupTargets(ExecutionResult&, ConfigFileTable configFiles)
{
    checkLastBackupHost(configFiles);
    return createStagingVolumeSet();
}

bool VssLogBackupHandler::applicationOptions(const std::string& name, bool last, std::string& options)
{
    bool found = false;
    for (const std::shared_ptr<Application>& application : service->getApplications()) {
        BackupItem& item = application->getBackupItem();
        if (item.getName() != name)
            continue;
        options = item.getOptions();
        found = true;
        // Without this break the loop runs on and each further match overwrites the one before.
        // With two items of the same name carrying options A and then B, `last` false gives A and
        // `last` true gives B.
        if (!last)
            break;
    }
    return found;
}

// Uses the first matching item and drops the found flag, so a name without an item and an item
// without options look the same to the caller.
std::string VssLogBackupHandler::applicationOptions(const std::string& name)
{
    std::string options;
    applicationOptions(name, false, options);
    return options;
}

// Used at two moments: with an empty mount point before the staging disk exists, to get a first
// size, and with the real mount point after the disk filled up, to get the next size. Only SQL
// databases go in, each paired with its own request options; the policy options are passed beside
// them.
std::unique_ptr<LogStagingDiskSizer> VssLogBackupHandler::makeSizer(const std::string& mountPoint)
{
    std::vector<LogStagingDiskSizer::Database> databases;
    for (const std::shared_ptr<Application>& application : service->getApplications())
        if (isSqlDatabase(application))
            databases.push_back({application, applicationOptions(application->getName())});
    LogStagingDiskSizer::PreviousDisk previous;
    previous.diskSize = service->getPrevLogDiskSize();
    previous.freeSpace = service->getPrevLogFreeSpace();
    previous.logBeginPit = service->getPrevLogBeginPit();
    previous.logEndPit = service->getPrevLogEndPit();
    return std::make_unique<LogStagingDiskSizer>(
        std::dynamic_pointer_cast<SQLAppService>(getAppService(VssWriterNames::kSqlServerWriter)), databases,
        service->getPolicyOptions(), previous, mountPoint);
}

int VssLogBackupHandler::createStagingVolumeSet()
{
    LOG_INFO("VssLogBackupHandler::createStagingVolumeSet\n");
    const std::string name = service->getJobAppId() + kLogSetSuffix;
    auto fileset = std::make_shared<FilesetDesc>(InstallationPaths::instance()->installDir, "*", true, true);
    auto component = std::make_shared<PhysicalComponent>(name, name, "vssvolume", "Volume uuid", 0, 0, fileset);
    if (int code = component->initialize(); code != 0) {
        LOG_ERROR("VssLogBackupHandler::createStagingVolumeSet: Failed initializing physical component object for "
                  "%s, err %d ",
                  name, code);
        return code;
    }

    const ApplicationList applications = service->getApplications();
    auto stagingVolume = std::make_shared<BackupStagingVolume>();
    stagingVolume->addProtectableEntity(component);
    // The applications join the component on the same staging volume, so one disk serves the logs
    // of the whole job.
    for (const std::shared_ptr<Application>& application : applications)
        stagingVolume->addProtectableEntity(application);
    stagingVolume->setSizeGrowthPercent(service->getStagingDiskOverhead());
    stagingVolume->setDetailsUuid(name);
    // The appliance sizes a log staging disk as asked, not from the source volume.
    stagingVolume->setEnforceDiskSize(true);
    // The file system properties come from the component over the installation folder, not from
    // the databases' volumes. This runs before the size is known, and a failure ends the job step
    // before any volume set is registered.
    if (int code = stagingVolume->initFSProp(component); code != 0) {
        LOG_ERROR("VssLogBackupHandler::createStagingVolumeSet: Failed reading the file system of %s, err %d ", name,
                  code);
        return code;
    }

    uint64_t size = service->createQuorlinProcessor()->getLogStagingDiskSize();
    // A size given by option wins and no sizer is made. Only a size of 0 under log model 2 or
    // higher is computed; under a lower log model the 0 goes on to initialize() unchanged.
    // computedLogStagingDiskSize is set in this branch alone, so it stays 0 whenever the size was
    // not computed.
    if (size == 0 && service->getLogModel() >= 2) {
        std::unique_ptr<LogStagingDiskSizer> sizer = makeSizer(std::string());
        if (!sizer->computeInitialLogStagingDiskSize(size)) {
            LOG_ERROR("VssLogBackupHandler::createStagingVolumeSet: %s\n", sizer->error());
            service->setErrorMsg(sizer->error());
            return LogStagingDiskSizer::kSizingError;
        }
        computedLogStagingDiskSize = sizer->getComputedLogStagingDiskSize();
    }
    // The code is kept rather than returned at once, so the volume set is still built and added to
    // the service when this fails. The last line then reports this code ahead of the one from
    // initializeLiveVolumeGroup.
    const int initialized = stagingVolume->initialize(size);

    std::shared_ptr<BackupVolumeSet> volumeSet = makeBackupVolumeSet();
    if (!volumeSet)
        return kNoVolumeSet;
    volumeSet->addStagingVolume(stagingVolume);
    volumeSet->setUuid(name);
    const int code = volumeSet->initializeLiveVolumeGroup();
    service->addVolumeSet(volumeSet);
    return initialized != 0 ? initialized : code;
}

// For each staging volume the mount point is settled in this order: the one the VDS manager gives
// for the user's setting, else the one the volume already has, else the next free one. The volume
// is then mounted and checked. The first volume that fails ends the whole run with false, and the
// later ones are not tried.
bool VssLogBackupHandler::setStagingDiskMountPoint()
{
    if (service->getVolumeSets().empty())
        return false;
    const std::string appId = service->getJobAppId();
    const std::string userMountPoint = service->getStagingDiskMountPoint();
    const std::string jobName = getCurrentJobName();
    OsdepVdsManager* manager = getVdsManager();

    for (const std::shared_ptr<BackupVolumeSet>& volumeSet : service->getVolumeSets()) {
        std::vector<SyncerVolumeMetadataMap> maps;
        if (int code = volumeSet->getSyncerVolumeMetadataMaps(maps); code != 0) {
            LOG_WARN("VssLogBackupHandler::setStagingDiskMountPoint - Failed fetching syncer volume metadata maps of "
                     "volume set with uuid %s, err %d ",
                     volumeSet->getUuid(), code);
            return false;
        }
        // Unlike the volume maps above, this metadata is not needed for mounting, so a failure is
        // logged and the loop goes on.
        if (int code = volumeSet->computeLogicalVolumeMetadata(); code != 0)
            LOG_INFO("VssLogBackupHandler::setStagingDiskMountPoint - Failed saving logical volume metadata for "
                     "volume set with uuid %s, err %d ",
                     volumeSet->getUuid(), code);
        for (const SyncerVolumeMetadataMap& map : maps) {
            const std::string uuid = map.getVolumeDetails().getVolUuid();
            // The maps may name volumes that are not staging volumes of this set; those are passed
            // over without an error.
            std::shared_ptr<StagingVolume> staging = volumeSet->findStagingVolume(uuid);
            if (!staging)
                continue;
            std::string mountPoint;
            // Without a manager the code becomes -1, which takes the same path as a failed lookup:
            // a warning, and the volume keeps the mount point it already had.
            const int code = manager ? manager->getBackupStagingMountPoint(userMountPoint, appId, jobName, mountPoint,
                                                                           uuid)
                                     : -1;
            if (code != 0)
                LOG_WARN("VssLogBackupHandler::setStagingDiskMountPoint - userDefinedMountPoint=%s appid=%s "
                         "jobname=%s for volume %s failed, error %d",
                         userMountPoint, appId, jobName, uuid, code);
            else if (!mountPoint.empty())
                staging->setMountPoint(mountPoint);
            // A volume without a mount point would be mounted nowhere the tasks can write to.
            if (staging->getMountPoint().empty() && manager &&
                (manager->getNextFreeMountPoint(jobName, mountPoint) != 0 || mountPoint.empty())) {
                LOG_WARN("Failed to mount staging volume with uuid %s", uuid);
                return false;
            }
            // A volume that got its mount point above, or had one before, keeps it. Only one still
            // without takes the free mount point just looked up.
            if (staging->getMountPoint().empty())
                staging->setMountPoint(mountPoint);
            if (staging->mountVolume(false) != 0) {
                LOG_WARN("Failed to mount staging volume with uuid %s", uuid);
                return false;
            }
            // A mount that reports success may still be unusable. Checking here gives one clear
            // failure before any log task is opened.
            DiskAccessChecker checker(staging->getMountPoint());
            if (!checker.check()) {
                LOG_WARN("DiskAccessCheckerfailed for volume with uuid %s mounted at %s", uuid,
                         staging->getMountPoint());
                return false;
            }
        }
    }
    return true;
}

int VssLogBackupHandler::syncStagingVolumes(ExecutionResult&)
{
    if (!setStagingDiskMountPoint())
        return kLogStagingNotMounted;
    // The unmount follows whatever the backup answered, a cancel or a full disk included. It needs
    // the code to decide about a new size, and its own outcome does not change what the job
    // reports.
    const int code = backupTransactionLog();
    unmountLogStagingVolumes(code);
    return code;
}

// Virtual, so a subclass can supply another task. It is called once per SQL database before any
// task is opened. The service and session are handed over as plain pointers and must outlive the
// task's work, which is one reason backupTransactionLog waits for each started task before it
// returns.
std::shared_ptr<SQLLogBackupHandler> VssLogBackupHandler::makeLogTask(const std::shared_ptr<SQLAppService>& sqlService,
                                                                      const std::shared_ptr<Application>& application,
                                                                      const std::string& logRoot,
                                                                      const std::string& appOptions,
                                                                      bool newStagingDisk)
{
    return std::make_shared<SQLLogBackupHandler>(service, sqlService, application, logRoot, appOptions,
                                                 service->getPolicyOptions(), service->getSession(), newStagingDisk);
}

// Polls a table of tasks about once a second. Each pass opens tasks while slots are free and
// collects the results of those that ended. The first failure, cancel or job end leaves the loop,
// after which running tasks are asked to stop and started ones are waited for.
int VssLogBackupHandler::backupTransactionLog()
{
    auto sqlService = std::dynamic_pointer_cast<SQLAppService>(getAppService(VssWriterNames::kSqlServerWriter));
    if (!sqlService) {
        LOG_WARN(kNoSqlService);
        return -1;
    }
    bool newStagingDisk = false;
    if (!service->getVolumeSets().empty()) {
        std::vector<StagingVolumeDetails> records;
        service->getVolumeSets().front()->getStagingVolumeDetails(records);
        // One record with the mkfs flag is enough to tell every task that the disk is new. Only
        // the first volume set is looked at.
        for (const StagingVolumeDetails& record : records)
            newStagingDisk = newStagingDisk || record.getMkfs();
    }
    const std::string logRoot = getLogStagingMountPoint();

    // Started in the order of the job's applications; the table keeps that order.
    struct Task {
        std::shared_ptr<SQLLogBackupHandler> handler;
        RunState state = kNotStarted;
    };
    std::vector<Task> tasks;
    for (const std::shared_ptr<Application>& application : service->getApplications())
        if (isSqlDatabase(application))
            tasks.push_back({makeLogTask(sqlService, application, logRoot,
                                         applicationOptions(application->getName()), newStagingDisk)});

    int32_t limit = ConnectorConfig::instance()->getInt(kConfigSqlLogBackupThreadCount);
    if (limit < 1) {
        // With none at a time no task would ever start, and the job would report every database backed up.
        LOG_WARN("VssLogBackupHandler::backupTransactionLog: SqlLogBackupThreadCount %d is below 1, using 1\n",
                 limit);
        limit = 1;
    }

    SessionContext* session = service->getSession();
    int result = 0;
    int running = 0;
    size_t finished = 0;
    bool anyBackedUp = false;
    // With no SQL database in the job the table is empty, the loop is skipped and the result stays
    // 0 up to the check for unsupported databases below.
    while (result == 0 && finished < tasks.size()) {
        platform::clock().sleepFor(std::chrono::seconds(1));
        for (Task& task : tasks) {
            if (task.state == kFinished)
                continue;
            if (task.state == kNotStarted) {
                // Tasks open in table order, so those not started always sit behind the started
                // ones and a slot freed in a pass can be filled in that same pass. With a limit of
                // 2 and databases A, B and C, the first pass opens A and B; when a later pass
                // finds A finished, running drops to 1 and C opens before that pass ends.
                if (running >= limit)
                    continue;
                if (int code = task.handler->open(); code != 0) {
                    LOG_WARN("Failed backup transcation logs for %s, err %d ",
                             task.handler->getApplication()->getName(), code);
                    result = code;
                    break;
                }
                task.state = kRunning;
                ++running;
                continue;
            }
            const ExecutionResult status = task.handler->getResult();
            // An unset result means the task is still working; it keeps its slot and is looked at
            // again in the next pass.
            if (status.isUnset())
                continue;
            if (status.isFailed()) {
                const std::string text = task.handler->getErrorMessage();
                if (diskFull(text)) {
                    // The SQL text is not put into the job's error message here. The code alone
                    // carries the news, and unmountLogStagingVolumes looks for exactly this value
                    // before it computes a larger size.
                    result = kLogStagingDiskFull;
                } else {
                    service->setErrorMsg(text);
                    result = kLogBackupFailed;
                }
                // Finished, though failed: it is joined below and not asked to stop.
                task.state = kFinished;
                --running;
                ++finished;
                break;
            }
            // Both flags only ever go to true: one truncated or backed-up log among many is
            // enough. Bytes are counted for tasks that succeeded, never for a failed one.
            if (task.handler->isLogTruncated())
                setLogTruncated(true);
            if (task.handler->isLogBackedUp())
                anyBackedUp = true;
            service->addStatistic(kStatBytesCopied, task.handler->getLogBytes());
            task.state = kFinished;
            --running;
            ++finished;
        }
        // Looked at after every pass, also when a task has just failed or the last one has just
        // finished, so a cancel or job end replaces the code set in that pass. Cancel is tested
        // first and wins when both hold.
        if (session && session->isCancelled()) {
            LOG_WARN("VssLogBackupHandler::%s cancel requested", "VssLogBackupHandler::backupTransactionLog");
            result = kJobCanceled;
        } else if (MevEngineMessenger* messenger = session ? session->getMessenger() : nullptr;
                   messenger && messenger->isJobEnd()) {
            LOG_WARN("VssLogBackupHandler::%s Inside while loop, job has terminated",
                     "VssLogBackupHandler::backupTransactionLog");
            result = kJobTerminated;
        }
    }

    if (result != 0)
        for (Task& task : tasks)
            if (task.state == kRunning)
                task.handler->requestStop();
    // Finished tasks are waited for as well as running ones. Returning earlier would let the
    // caller unmount the staging volume under a task still at work.
    for (Task& task : tasks)
        if (task.state != kNotStarted)
            task.handler->wait();

    // Only a run that otherwise succeeded: a full disk, a cancel or a failed task keeps its own code (a full disk
    // reported as 5131 would lose the larger size the appliance needs for the next run).
    if (result == 0 && !anyBackedUp && service->getFailLogBackupForUnsupportedDb()) {
        service->setErrorMsg(kAllSimple);
        return kLogBackupFailed;
    }
    return result;
}

bool VssLogBackupHandler::unmountLogStagingVolumes(int logBackupResult)
{
    // Read once before the loop, since the loop unmounts the volumes. It is handed to the sizer,
    // which therefore runs ahead of the unmount of its set.
    const std::string mountPoint = getLogStagingMountPoint();
    for (const std::shared_ptr<BackupVolumeSet>& volumeSet : service->getVolumeSets()) {
        LOG_INFO("Unmounting mapped volumes of volumeset with uuid %s ", volumeSet->getUuid());
        // Both conditions are needed: a full disk under log model 1 goes straight to the unmount
        // and leaves no hint for the next run.
        if (logBackupResult == kLogStagingDiskFull && service->getLogModel() >= 2) {
            std::unique_ptr<LogStagingDiskSizer> sizer = makeSizer(mountPoint);
            uint64_t size = 0;
            if (sizer->recomputeLogStagingDiskSize(size)) {
                service->setFreezeRestartHint(volumeSet->getUuid(), size);
            } else {
                // No hint rather than one without a size: the appliance would present the same full disk again.
                LOG_WARN("VssLogBackupHandler::unmountLogStagingVolumes: %s\n", sizer->error());
                service->setWarningMsg(sizer->error());
            }
        }
        volumeSet->prepareUnmountMappedVolumes(false);
        // A failed unmount is logged and the remaining sets are still handled.
        if (volumeSet->unmountVolumes(false) != 0)
            LOG_WARN("Failed to unmount mapped volumes of volumeset with uuid %s ", volumeSet->getUuid());
    }
    return true;
}

std::string VssLogBackupHandler::getLogStagingMountPoint()
{
    for (const std::shared_ptr<BackupVolumeSet>& volumeSet : service->getVolumeSets()) {
        std::vector<SyncerVolumeMetadataMap> maps;
        // A set whose staging volumes are not all known may hide the log volume behind another one.
        if (int code = volumeSet->getSyncerVolumeMetadataMaps(maps); code != 0) {
            LOG_WARN("VssLogBackupHandler::getLogStagingMountPoint - Failed fetching syncer volume metadata maps, "
                     "err %d ",
                     code);
            return std::string();
        }
        // The first map whose uuid belongs to a staging volume decides, and later sets are not
        // looked at. The string is the same for all tasks of the job, so every log goes below one
        // root.
        for (const SyncerVolumeMetadataMap& map : maps)
            if (std::shared_ptr<StagingVolume> staging =
                    volumeSet->findStagingVolume(map.getVolumeDetails().getVolUuid()))
                return staging->getMountPoint();
    }
    return std::string();
}

// Runs the databases one after another in the calling thread, without tasks or a thread limit. The
// first reported failure ends the loop, so databases after it are not attempted, while those
// before it stay done.
bool VssLogBackupHandler::backupApplicationLogs()
{
    auto sqlService = std::dynamic_pointer_cast<SQLAppService>(getAppService(VssWriterNames::kSqlServerWriter));
    if (!sqlService) {
        LOG_WARN(kNoSqlService);
        return false;
    }
    const std::string policyOptions = service->getPolicyOptions();
    for (const std::shared_ptr<Application>& application : service->getApplications()) {
        if (!isSqlDatabase(application))
            continue;
        std::string options = policyOptions;
        // The item's options replace the policy options as a whole; the two are not merged. If the
        // policy asks for truncation and the database has an item that does not mention it,
        // nothing is truncated. The policy counts only when no item has the name. The last
        // matching item is taken here, whereas the log tasks use the first.
        applicationOptions(application->getName(), true, options);
        const bool truncate = equalsNoCase(optionValue(options, "truncatelog"), "yes");
        const bool backUp = equalsNoCase(optionValue(options, "backuplog"), "yes");
        if (!truncate && !backUp)
            continue;
        std::string password;
        if (!options.empty())
            getDecryptedOptionValue(options, "password", password);
        // NUL is the Windows null device: a database that asks only for truncation has its log
        // backup written there and discarded. When both options are "yes", the log is kept and the
        // truncate flag is passed along with it.
        const int answer = sqlService->backupApplicationLog(application, optionValue(options, "username"), password,
                                                            truncate, backUp ? std::string() : std::string("NUL"));
        if (answer == SQLAppService::kLogBackupFailed) {
            // An empty text is not passed on, so it cannot wipe out an error message the job
            // already has.
            if (!sqlService->getErrorMsg().empty())
                service->setErrorMsg(sqlService->getErrorMsg());
            return false;
        }
        if (sqlService->isLogTruncated())
            setLogTruncated(true);
    }
    return true;
}
