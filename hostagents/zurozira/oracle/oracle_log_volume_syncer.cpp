/*
 * Backs up a database's archived logs, and then its control file, with RMAN to folders on the
 * mounted staging volume. syncFilesets runs the whole sequence: it fills the RMAN options shared
 * with the proxy, picks the times to back up from, runs the backups, checks them and records sizes
 * and times in the shared metadata. Order matters throughout: options are set before the proxy
 * runs, reference dates are read before the backups they delimit, and the control file follows the
 * logs. Control-file autobackup is held off from before the first backup until the last one is
 * done.
 */
#include "hostagents/zurozira/oracle/oracle_log_volume_syncer.h"

#include "hostagents/platform/file_system.h"
#include "hostagents/platform/files.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/common/number_to_string.h"
#include "hostagents/zurozira/constants/config_key_ids.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/model/volume_set.h"
#include "hostagents/zurozira/oracle/oracle_date_marker.h"
#include "hostagents/zurozira/oracle/oracle_script_runner.h"
#include "hostagents/zurozira/oracle/oracle_util.h"
#include "hostagents/zurozira/oracle/rman_proxy.h"
#include "hostagents/zurozira/session/session_context.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace {

// syncFilesets returns the archive-log code both when the backup call fails and when the job
// status check finds a failure; the control-file code covers the same two cases.
constexpr int32_t kLogSyncArchivelogFailed = 5547;
constexpr int32_t kLogSyncArchivelogGap = 5548;
constexpr int32_t kLogSyncControlfileFailed = 5550;
constexpr int32_t kLogSyncCancelled = 5140;
constexpr int32_t kLogSyncNoDestination = 5994;
constexpr uint64_t kLogSyncDefaultRetentionDays = 7;
// A century: more is a wrong setting (the stored "-1" among them).
constexpr uint64_t kLogSyncMostRetentionDays = 36500;
const char kLogSyncStars[] = "******************************************";

// The processor's retention as the sync uses it: past a century counts as the default, with a WARN.
uint64_t logSyncRetentionDays(uint64_t days)
{
    if (days <= kLogSyncMostRetentionDays)
        return days;
    LOG_WARN("OracleLogVolumeSyncer: log backup retention of %llu days is past %llu days; %llu days are used",
             static_cast<unsigned long long>(days), static_cast<unsigned long long>(kLogSyncMostRetentionDays),
             static_cast<unsigned long long>(kLogSyncDefaultRetentionDays));
    return kLogSyncDefaultRetentionDays;
}

// A folder that exists and holds nothing.
bool logSyncIsEmptyFolder(const std::string& folder)
{
    platform::FileStatus status;
    std::vector<platform::FolderEntry> entries;
    return platform::files().getStatus(folder, status, false) && status.isDirectory &&
           platform::files().listFolder(folder, entries) && entries.empty();
}

// Switches control-file autobackup off for the sync when it was on, and on again however the sync ends, a cancel of
// the job included.
class LogSyncAutobackupHold {
public:
    explicit LogSyncAutobackupHold(RMANProxy& proxy) : proxy_(proxy)
    {
        // An autobackup that was already off is left off afterwards: release() acts only when this
        // constructor did the switching.
        if (proxy_.isControlfileAutobackupOn()) {
            switchedOff_ = true;
            proxy_.setControlfileAutobackup(false);
        }
    }
    ~LogSyncAutobackupHold() { release(); }
    LogSyncAutobackupHold(const LogSyncAutobackupHold&) = delete;
    LogSyncAutobackupHold& operator=(const LogSyncAutobackupHold&) = delete;
    void release()
    {
        if (switchedOff_) {
            // Cleared first, so that the destructor does nothing after an explicit release().
            switchedOff_ = false;
            // On an early return the job's cancel scope is still in force, since it was set up
            // before the hold and is destroyed after it. Without this scope a cancelled job could
            // not switch autobackup on again.
            const OracleCleanupRunScope undo;
            proxy_.setControlfileAutobackup(true);
        }
    }

private:
    RMANProxy& proxy_;
    bool switchedOff_ = false;
};

} // namespace

OracleLogVolumeSyncer::~OracleLogVolumeSyncer() = default;

// Returns 0 on success, otherwise the volume set's own code, 5000 without a processor, or one of
// the codes above. Results that only cause a WARN do not stop the sync; each early return after
// the hold is set up relies on its destructor to restore autobackup.
int32_t OracleLogVolumeSyncer::syncFilesets()
{
    LOG_INFO("OracleLogVolumeSyncer: synchronizing staging volume filesets ");
    std::vector<SyncerVolumeMetadataMap> maps;
    const int32_t listed = volumeSet_ ? volumeSet_->getSyncerVolumeMetadataMaps(maps) : -1;
    if (listed != 0)
        return listed;
    const std::shared_ptr<OracleQuorlinProcessor> processor = getQuorlinProcessor();
    if (!processor) {
        LOG_ERROR("OracleLogVolumeSyncer: no Quorlin processor was given");
        return 5000;
    }

    // Without a mounted volume (ASM staging, or none found) the folders would land at a drive's root, and the
    // clean-up would delete every file below it.
    std::string mountPoint = getStagingMountPoint();
    while (!mountPoint.empty() && (mountPoint.back() == '\\' || mountPoint.back() == '/'))
        mountPoint.pop_back();
    if (mountPoint.empty()) {
        LOG_ERROR("OracleLogVolumeSyncer: no staging volume is mounted: the archive-log backup has no destination");
        return kLogSyncNoDestination;
    }
    const std::string archiveFolder = mountPoint + "\\archivelog";
    const std::string parameterFolder = mountPoint + "\\parameterfiles";
    OracleUtil::ensureDirectory(archiveFolder);
    OracleUtil::ensureDirectory(parameterFolder);
    // A reference to the object the RMANProxy is given below, so what is set here reaches its
    // runs.
    RmanBackupOptions& options = *rmanOptions_;
    options.destination = mountPoint;
    options.parameterFileFolder = parameterFolder;

    if (processor->getLogModel() < 2) {
        const std::string clean = getOption("cleanlogstaging");
        LOG_INFO("OracleLogVolumeSyncer: synchronizing staging volume cleanlogstaging for Quorlin-GEN-I %s", clean);
        // Only the older log model empties the folder, and only on request; from model 2 on, old
        // backups are deleted by retention further down.
        if (clean == "true") {
            std::string deleted;
            deleteTree(archiveFolder, deleted);
        }
    }

    const std::string& rmanLog = options.rmanLogPath;
    OracleUtil::touchLogFile(rmanLog);
    ConnectorConfig& config = *ConnectorConfig::instance();
    const int32_t logCount = config.getInt(kConfigRmanLogNumber);
    const int32_t logMiB = config.getInt(kConfigRmanLogSize);
    // Negative settings are taken as 0 before the casts, since -1 would turn into a huge unsigned
    // number. The size is in MiB: 5 becomes 5242880 bytes.
    rotateLog(rmanLog, static_cast<uint32_t>(std::max(logCount, 0)),
              static_cast<uint64_t>(std::max(logMiB, 0)) * 1048576);

    if (options.tag.empty())
        options.tag = instance_->getName() + "_";
    options.archiveLogDestination = archiveFolder;

    const uint64_t retentionDays = logSyncRetentionDays(processor->getLogBackupRetention());
    // Here a retention of 0 becomes 7 days, while deleteArchivelogBackups below is given
    // retentionDays itself, 0 included.
    options.logBackupRetentionDays = retentionDays == 0 ? kLogSyncDefaultRetentionDays : retentionDays;
    const std::string daily = getOption("crosscheckbackupofarchivelogdaily");
    LOG_INFO("OracleLogVolumeSyncer: synchronizing staging crosscheck daily archivelog backup  %s", daily);
    if (daily == "true")
        options.crosscheckBackupOfArchivelogDaily = true;
    options.prevDbEndPit = processor->getPrevDbEndPit();
    options.prevLogEndPit = processor->getPrevLogEndPit();
    if (logSyncIsEmptyFolder(archiveFolder))
        options.archiveLogBackupsPresent = false;

    // The calling thread's session goes first; the syncer's own serves when the thread has none,
    // and with neither there is no cancel to see.
    SessionContext* const session = SessionContext::getCurrent() ? SessionContext::getCurrent() : session_;
    setSyncStartTime(currentUtcSeconds());
    const auto proxy = std::make_shared<RMANProxy>(instance_, rmanOptions_);
    const std::string job = OracleUtil::getJobName();
    appendLineToFile(kLogSyncStars + job + kLogSyncStars, rmanLog);
    // Every SQL*Plus and RMAN run of the sync ends with the job's cancel; autobackup comes back on all the same.
    const OracleRunCancelScope work(sessionCancelCheck(session));
    if (session && session->isCancelled()) {
        LOG_WARN("%s cancel requested, exit from volumeSyncer before archivelog backup",
                 "OracleLogVolumeSyncer::syncFilesets");
        return kLogSyncCancelled;
    }
    // Set up after the first cancel check, so a job cancelled before that leaves the autobackup
    // setting untouched. The proxy it refers to is declared earlier and so outlives it.
    LogSyncAutobackupHold autobackup(*proxy);
    appendLineToFile(job + "_Quorlin_Archivelog_Backup_Start", rmanLog);

    std::string output;
    const uint64_t startSeconds = currentUtcSeconds();
    std::string systemDate;
    // Read before the backups, because getOutputBytes at the end counts what was written from this
    // date on.
    proxy->getSystemDate(systemDate);
    // Completion times are in milliseconds, the clock in seconds. The time is set one minute
    // before the start: 1700000000 gives 1699999940000.
    setArchiveCompletionTime((startSeconds - 60) * 1000);

    const std::string child = getOption("oraclechildbackup");
    LOG_INFO("OracleLogVolumeSyncer: synchronizing staging volume is childbackup  %s", child);
    if (instance_->isStandby() || child == "true") {
        // The log switch is asked for twice, and only the second answer is judged; a failure there
        // is logged and the backup goes on.
        proxy->archiveLogCurrent(output);
        output.clear();
        if (proxy->archiveLogCurrent(output) != 0)
            LOG_WARN("OracleLogVolumeSyncer: synchronizing log staging volume, failed to switch archivelog on "
                     "primary node %s",
                     output);
    }

    // Kept, in seconds, for the case further down where no input bytes are found and the recorded
    // times return to this point.
    const uint64_t previousLogEnd = processor->getPrevLogEndPit();
    updateLogSequence(*proxy);

    if (processor->getLogModel() > 1) {
        LOG_INFO("OracleLogVolumeSyncer: synchronizing staging volume, archivelogs to keep %s",
                 retentionDays != 0 ? "non-0" : "0");
        LOG_INFO("OracleLogVolumeSyncer: synchronizing staging volume, archivelogs to keep %s",
                 uint64ToString(retentionDays));
        output.clear();
        if (proxy->deleteArchivelogBackups(uint64ToString(retentionDays), output) != 0)
            LOG_WARN("OracleLogVolumeSyncer: synchronizing staging volume, error deleting backup of archivelogs %s",
                     output);
        output.clear();
    }

    // Both times are in milliseconds. `from` bounds the main archive-log backup and `catchUpFrom`
    // the second one after it.
    uint64_t catchUpFrom = processor->getPrevDbBeginPit() * 1000;
    uint64_t from = instance_->lastArchiveCompletionTime;
    if (from == 0) {
        LOG_WARN("OracleLogVolumeSyncer: synchronizing staging volume, previous log time is 0");
        // Without a last completion time both backups start 15 minutes before the previous
        // database backup began: 1700000000000 becomes 1699999100000. The comparison keeps the
        // unsigned subtraction from wrapping. With no previous database backup either, they go
        // back 24 hours.
        if (catchUpFrom != 0)
            catchUpFrom = catchUpFrom > 900000 ? catchUpFrom - 900000 : 0;
        else
            catchUpFrom = (currentUtcSeconds() - 86400) * 1000;
        from = catchUpFrom;
    }
    const std::string fromText = OracleUtil::formatTime(uint64ToString(from));
    LOG_INFO("OracleLogVolumeSyncer: synchronizing staging volume, backup log using from time %s", fromText);

    // This date comes from the instance, whereas `systemDate` came from the proxy. The latter is
    // waited past only when the first wait fails and this text is not a date.
    std::string windowStart;
    instance_->querySysdate(windowStart);
    windowStart = trimOutput(windowStart);
    // The start of the archived-log jobs' window and the reference of the bytes the sync's backups wrote are waited
    // past before the backups, so that whatever the database ran before falls on or before each and the backups
    // after both. One wait does: the window's start was read after the other.
    if (!waitPastOracleDate([this](std::string& date) { return instance_->querySysdate(date); }, windowStart) &&
        !isOracleDate(windowStart))
        waitPastOracleDate([&proxy](std::string& date) { return proxy->getSystemDate(date); }, trimOutput(systemDate));
    LOG_INFO("OracleLogVolumeSyncer: synchronizing staging volume, backup log start at %s", windowStart);

    const int32_t backedUp = proxy->backupArchiveLogs(fromText, archiveFolder, output);
    shareLogSequences();
    // Written before the result is looked at, so this line in the log marks the end of the run and
    // not its success.
    appendLineToFile(job + "_Quorlin_Archivelog_Backup_Complete", rmanLog);
    if (backedUp != 0) {
        LOG_WARN("OracleLogVolumeSyncer: synchronizing staging volume, failed to backup archivelog %s", output);
        return kLogSyncArchivelogFailed;
    }
    proxy->crosscheckArchiveBackup(output);
    proxy->backupArchivelogFromTime(OracleUtil::formatTime(uint64ToString(catchUpFrom)), archiveFolder, output);

    std::string windowEnd;
    instance_->querySysdate(windowEnd);
    windowEnd = trimOutput(windowEnd);
    LOG_INFO("OracleLogVolumeSyncer: synchronizing staging volume, backup log completed at %s", windowEnd);

    uint64_t inputBytes = 0;
    if (instance_->queryLastArchivelogBackupInputbytes(windowStart, windowEnd, inputBytes) != 0 || inputBytes == 0) {
        // No input bytes means that no archived log is known to have been backed up, so both
        // recorded times go back to the previous end. Otherwise they would claim logs this sync
        // did not cover.
        updatePIT(previousLogEnd);
        setArchiveCompletionTime(previousLogEnd * 1000);
    }

    std::string message;
    // True means that a failed job was found, with the reason in `message`; checkArchivelogBackup
    // below is the other way round and returns true when all is well.
    if (checkRmanJobStatus(*proxy, "archivelog backup", message)) {
        LOG_WARN("OracleLogVolumeSyncer: Quorlin archivelog backup: %s ", message);
        return kLogSyncArchivelogFailed;
    }
    if (session && session->isCancelled()) {
        LOG_WARN("%s cancel requested, exit from volumeSyncer post archivelog backup",
                 "OracleLogVolumeSyncer::syncFilesets");
        return kLogSyncCancelled;
    }
    setArchiveLogFolder(archiveFolder);
    if (!checkArchivelogBackup(*proxy)) {
        LOG_WARN("OracleLogVolumeSyncer: synchronizing staging volume, backed up archivelog may have gaps");
        return kLogSyncArchivelogGap;
    }

    appendLineToFile(job + "_Quorlin_Controlfile_Backup_Start", rmanLog);
    // RMAN keeps its backup records in the control file, so a copy taken after the archive-log
    // backups lists them. Only the result of the ordinary control-file backup below decides; the
    // standby copy's is not checked.
    proxy->backupStandbyControlfile(output);
    output.clear();
    const int32_t controlfile = proxy->backupControlfile(output);
    appendLineToFile(job + "_Quorlin_Controlfile_Backup_Complete", rmanLog);
    if (controlfile != 0) {
        LOG_WARN("OracleLogVolumeSyncer: synchronizing staging volume, failed to backup controlfile with archivelog "
                 "backup %s",
                 output);
        return kLogSyncControlfileFailed;
    }
    if (checkRmanJobStatus(*proxy, "controlfile backup", message)) {
        LOG_WARN("OracleLogVolumeSyncer: synchronizing staging volume: %s ", message);
        return kLogSyncControlfileFailed;
    }
    proxy->createPfileBackup(output);
    // Switched on here, once the last backup is done, instead of at the end of the scope; the
    // destructor then has nothing left to do.
    autobackup.release();

    const uint64_t bytes = proxy->getOutputBytes(trimOutput(systemDate));
    uint64_t available = 0;
    uint64_t capacity = 0;
    uint64_t free = 0;
    if (platform::getDiskFreeSpaceExW(platform::fromUtf8(mountPoint), &available, &capacity, &free)) {
        // The metadata is shared, so the three figures change together under its lock. needResize
        // reads the existing and available sizes when it decides whether a larger staging disk is
        // needed.
        const std::unique_lock<std::mutex> shared = lockShared();
        backupMetadata_->existingLogStagingSize = capacity;
        backupMetadata_->freeLogStagingSize = free;
        backupMetadata_->availableLogStagingSize = available;
    } else {
        SystemError failure;
        // Failing to read the disk space does not fail the sync; the metadata keeps the figures it
        // had.
        LOG_INFO("OracleLogVolumeSyncer: failed to get stging directory space info %s", failure);
    }
    setBytesCopied(static_cast<int64_t>(bytes));
    setApplicationSize(0);
    setApplicationReservedSize(static_cast<int64_t>(backupMetadata_->stagingDiskSize));
    LOG_INFO("OracleLogVolumeSyncer: synchronizing staging volume filesets completed");
    return 0;
}
