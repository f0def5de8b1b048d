// The second half of the datafile sync: log switch, archived logs, control file, parameter file, wallet and the
// clean-up of RMAN's view of the staging area.
#include "hostagents/platform/clock.h"
#include "hostagents/platform/copy_keeping_owner.h"
#include "hostagents/platform/files.h"
#include "hostagents/zurozira/constants/config_key_ids.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/oracle/oracle_date_marker.h"
#include "hostagents/zurozira/oracle/oracle_db_volume_syncer.h"
#include "hostagents/zurozira/oracle/oracle_db_volume_syncer_run.h"
#include "hostagents/zurozira/oracle/oracle_host_probes.h"
#include "hostagents/zurozira/oracle/oracle_script_runner.h"
#include "hostagents/zurozira/oracle/oracle_util.h"
#include "hostagents/zurozira/oracle/rman_proxy.h"
#include "rux/common/utils/string_utils.h"

#include <algorithm>
#include <chrono>
#include <sstream>
#include <vector>

namespace {

constexpr const char* kSyncFilesetsLogs = "OracleDbVolumeSyncer::syncFilesets";
constexpr std::chrono::seconds kStandbyLogSwitchPause{120};
// Wallet copies: never wider than their source, and nothing for others (the wallet holds credentials).
constexpr uint32_t kWalletCopyModeMask = 0750;
// The parameter-file copy keeps its mode: the restore reads it as the Oracle OS user.
constexpr uint32_t kParameterFileCopyModeMask = 0777;

bool dbSyncerTimeValid(int32_t result, const std::string& output)
{
    return result == 0 && output.find("SP2-") == std::string::npos;
}

// The from-time of the archived-log backup for the marker the run took before its log switch (milliseconds since
// 1970). RMAN's "archivelog from time" takes the logs whose redo reaches past that time, a log's NEXT_TIME being
// after it; both are DATEs of whole seconds. A switch within the second the marker was taken in ends a log whose
// NEXT_TIME is that very second, which a from-time of the marker's own second leaves out (RMAN-20242 when it is the
// only one). A from-time one second earlier takes in every log switched after the marker; a log switched in the
// second before it is backed up once more, which leaves no gap.
std::string fromTimeOfMarker(const std::string& marker)
{
    constexpr int64_t kOneSecondMs = 1000;
    if (!OracleUtil::isNumber(marker))
        return OracleUtil::formatTime(marker);
    const int64_t milliseconds = std::stoll(marker);
    return OracleUtil::formatTime(std::to_string(std::max<int64_t>(milliseconds - kOneSecondMs, 0)));
}

} // namespace

int32_t OracleDbVolumeSyncer::switchLog(Run& run, RMANProxy& proxy)
{
    setArchiveCompletionTime(currentUtcSeconds() * 1000 - 60000);
    run.output.clear();
    const int32_t result = proxy.archiveLogCurrent(run.output);
    if (instance_->isStandby()) {
        // The standby needs the time to receive and apply the switched log.
        platform::clock().sleepFor(kStandbyLogSwitchPause);
    } else if (result != 0) {
        LOG_WARN("OracleDbVolumeSyncer: log switch failed with exit code %d ", result);
        return 5546;
    }
    updateLogSequence(proxy);
    shareLogSequences();
    return 0;
}

int32_t OracleDbVolumeSyncer::backupArchivelogs(Run& run, RMANProxy& proxy)
{
    run.output.clear();
    marker(run, "_Archivelog_Backup_Start");
    const OracleDateReader readTime = [this](std::string& date) { return instance_->querySysdate(date); };
    const OracleDateReader readJulian = [&proxy](std::string& date) { return proxy.getSystemDate(date); };
    std::string startTime;
    bool timesValid = dbSyncerTimeValid(readTime(startTime), startTime);
    startTime = trim(startTime);
    LOG_INFO("OracleDbVolumeSyncer: synchronizing staging volume, backup log start at %s", startTime);
    std::string tagDate;
    readJulian(tagDate);
    tagDate = trim(tagDate);
    // The start of the archived-log jobs' window and the reference of their sets' tags are waited past before the
    // runs, so that what the level-1 run made falls on or before each and what the runs below make after both. One
    // wait does: the tag date was read after the start.
    if (!waitPastOracleDate(readJulian, tagDate) && !isOracleDate(tagDate))
        waitPastOracleDate(readTime, startTime);

    const std::string fromTime = instance_->isStandby() ? run.timeMarker : fromTimeOfMarker(run.timeMarker);
    int32_t result = proxy.backupArchiveLogs(fromTime, run.archiveLogDestination, run.output);

    std::string version;
    instance_->getVersion(version);
    std::string archiveTag = run.application + "_arc_db";
    if (version.find("11.1.") != std::string::npos || version.find("10.") != std::string::npos) {
        std::string tags;
        if (proxy.getRmanBackupsetTag(tagDate, tags) == 0 && !trim(tags).empty())
            archiveTag = trim(tags);
    }

    std::string endTime;
    if (!dbSyncerTimeValid(instance_->querySysdate(endTime), endTime))
        timesValid = false;
    endTime = trim(endTime);
    LOG_INFO("OracleDbVolumeSyncer: synchronizing staging volume, backup log completed at %s", endTime);

    std::string catchup;
    const int32_t catchupResult = proxy.backupArchivelogFromTime(fromTime, run.archiveLogDestination, catchup);
    run.output += catchup;
    if (result == 0)
        result = catchupResult;
    std::istringstream tags(archiveTag);
    for (std::string tag; tags >> tag;)
        proxy.uncatalogBackupPieces(tag);
    marker(run, "_Archivelog_Backup_Complete");

    // Both RMAN runs open the failure branch: their outputs say why.
    if (result != 0) {
        LOG_INFO("OracleDbVolumeSyncer: synchronizing staging volume, failed to backup archive log files %s ",
                 run.output);
        if (checkResultForError(kOracleSyncSpaceCodes, run.output)) {
            LOG_WARN("OracleDbVolumeSyncer: out of space while backing up archivelogs, %s", run.output);
            return 5552;
        }
        return 5547;
    }
    uint64_t inputBytes = 0;
    if (instance_->queryLastArchivelogBackupInputbytes(startTime, endTime, inputBytes) != 0 || inputBytes == 0) {
        LOG_WARN("OracleDbVolumeSyncer: input bytes for archivelogs backup is 0.");
        if (instance_->isStandby())
            LOG_WARN("%s, no archived log satisfy the time found to backup, they will be backed up in the following "
                     "quorlin log backup.",
                     kSyncFilesetsLogs);
        else if (timesValid)
            return 5547;
    }
    std::string message;
    if (checkRmanJobStatus(proxy, "archivelog backup", message)) {
        LOG_WARN("OracleDbVolumeSyncer: synchronizing staging volume: %s ", message);
        return 5547;
    }
    if (checkResultForError(kOracleSyncErrorCodes, run.output)) {
        LOG_WARN("OracleVolumeSyncer: Error while backing up archivelog, %s", run.output);
        return 5547;
    }
    setArchiveLogFolder(rmanOptions_->destination + "\\archivelog");
    if (!checkArchivelogBackup(proxy)) {
        LOG_WARN("OracleDBVolumeSyncer: synchronizing staging volume, backed up archivelog may have gaps");
        return 5548;
    }
    return 0;
}

int32_t OracleDbVolumeSyncer::backupParameterFile(Run& run, RMANProxy& proxy)
{
    run.output.clear();
    if (instance_->usesSpfile) {
        if (proxy.createPfileBackup(run.output) != 0) {
            LOG_INFO("OracleVolumeSyncer: synchronizing staging volume, failed to backup spfile. %s ", run.output);
            return 5551;
        }
        if (checkResultForError(kOracleSyncErrorCodes, run.output)) {
            LOG_WARN("OracleVolumeSyncer: Error while backing up spfile, %s", run.output);
            return 5551;
        }
        return 0;
    }
    std::string home;
    readOracleHomeFile(run.application, home);
    home = trim(home);
    if (home.empty())
        return 0;
    const std::string instanceName =
        instance_->getInstanceName().empty() ? run.application : instance_->getInstanceName();
    const std::string pfile = home + "\\database\\init" + instanceName + ".ora";
    const std::string folder = rmanOptions_->asmDestination ? asmWorkFolder(run, false) : rmanOptions_->destination;
    const std::string copy = platform::joinWindowsPath(folder, rmanOptions_->tag + "_backup.ora");
    if (!OracleUtil::fileExists(pfile)) {
        LOG_WARN("Oracle database %s is running from pfile, pfile is not found at default location %s",
                 run.application, pfile);
        return 5551;
    }
    LOG_INFO("OracleVolumeSyncer: synchronizing staging volume, copy pfile from default location. %s ", pfile);
    std::string error;
    if (!platform::copyFileKeepingOwner(pfile, copy, kParameterFileCopyModeMask, error))
        LOG_WARN("OracleVolumeSynce: error while copying pfile %s", error);
    return 0;
}

int32_t OracleDbVolumeSyncer::backupControlfile(Run& run, RMANProxy& proxy)
{
    run.output.clear();
    marker(run, "_Controlfile_Backup_Start");
    proxy.backupStandbyControlfile(run.output);
    run.output.clear();
    const int32_t result = proxy.backupControlfile(run.output);
    marker(run, "_Controlfile_Backup_Complete");
    if (result != 0) {
        LOG_INFO("OracleDbVolumeSyncer: sychronizing staging volume, failed to backup controlfile. %s ", run.output);
        LOG_WARN("OracleVolumeSyncer: Error while backing up current control file, %s", run.output);
        return 5550;
    }
    if (checkResultForError(kOracleSyncErrorCodes, run.output)) {
        LOG_WARN("OracleVolumeSyncer: Error while backing up current control file, %s", run.output);
        return 5550;
    }
    return 0;
}

void OracleDbVolumeSyncer::copyWallet(Run& run)
{
    const std::string& location = rmanOptions_->wallet;
    if (location.empty())
        return;
    LOG_INFO("OracleVolumeSyncer: synchronizing staging volume, copy configuration file %s ", location);
    const std::string target = rmanOptions_->asmDestination ? asmWorkFolder(run, true) : rmanOptions_->destination;
    platform::Files& files = platform::files();
    platform::FileStatus status;
    std::string error;
    if (files.getStatus(location, status) && status.isDirectory) {
        std::vector<platform::FolderEntry> entries;
        files.listFolder(location, entries);
        for (const platform::FolderEntry& entry : entries) {
            if (!entry.isRegular || entry.isLink)
                continue;
            const std::string source = platform::joinWindowsPath(location, entry.name);
            LOG_INFO("OracleVolumeSyncer: synchronizing staging volume, copy configuration file. %s ", source);
            if (!platform::copyFileKeepingOwner(source, platform::joinWindowsPath(target, entry.name),
                                                kWalletCopyModeMask, error))
                LOG_WARN("OracleVolumeSyncer: synchronizing staging volume, wallet file not copied: %s", error);
        }
    } else if (files.getStatus(location, status) && status.isRegular) {
        const size_t cut = location.find_last_of("\\/");
        const std::string name = cut == std::string::npos ? location : location.substr(cut + 1);
        LOG_INFO("OracleVolumeSyncer: synchronizing staging volume, copy wallet from location. %s ", location);
        if (!platform::copyFileKeepingOwner(location, platform::joinWindowsPath(target, name), kWalletCopyModeMask,
                                            error))
            LOG_WARN("OracleVolumeSyncer: synchronizing staging volume, wallet file not copied: %s", error);
    } else {
        LOG_WARN("OracleVolumeSyncer: synchronizing staging volume, wallet is not found at location %s", location);
    }
}

int32_t OracleDbVolumeSyncer::cleanUp(Run& run, RMANProxy& proxy)
{
    run.output.clear();
    marker(run, "_Delete_Level_1_Backupsets_Start");
    proxy.deleteBackupsByTag(run.level1Tags, run.output);
    marker(run, "_Delete_Level_1_Backupsets_Complete");

    LOG_INFO("OracleDbVolumeSyncer: synchronizing staging volume, crosscheck and delete obsolete image copies");
    marker(run, "_Crosscheck_Delete_Obsolete_Start");
    std::string kind;
    const int32_t number = proxy.getRMANRetention(kind);
    // An unread policy (no kind) is never changed: it could not be put back.
    const bool changed = !kind.empty() && (number > 1 || kind == "window");
    if (changed)
        proxy.configureRMANRetention("redundancy", 1);
    run.output.clear();
    proxy.catalogDatafileCopies(run.output);
    proxy.crosscheckByTag("copy", run.output);
    if (changed) {
        // The database's own policy comes back even when the job was cancelled meanwhile.
        const OracleCleanupRunScope undo;
        proxy.configureRMANRetention(kind, number);
    }
    marker(run, "_Crosscheck_Delete_Obsolete_Complete");

    if (!rmanOptions_->doNotUncatalog) {
        run.output.clear();
        marker(run, "_Uncatalog_Backup_Image_Start");
        if (proxy.uncatalogImageCopies(run.output) != 0)
            LOG_INFO("OracleDbVolumeSyncer: synchronizing staging volume, failed to uncatalog image copies. %s ",
                     run.output);
        marker(run, "_Uncatalog_Backup_Image_Complete");
        std::vector<std::string> obsolete;
        if (run.deleteObsolete && proxy.getObsoleteBackupFiles(obsolete) == 0 && !obsolete.empty()) {
            LOG_INFO("OracleDbVolumeSyncer: synchronizing staging volume, retry after uncatalog deleting "
                     "obsolete/duplicate image copies");
            proxy.cleanupObsoleteBackpsOnStaging(obsolete);
        }
    }

    const int32_t copies = getFileCount(run.datafileFolder);
    if (copies == 0 || copies < instance_->datafileCount) {
        LOG_ERROR("%s number of backups on staging (%d) is less than number of datafiles (%d), failing the job",
                  kSyncFilesetsLogs, copies, instance_->datafileCount);
        return 5751;
    }
    setBytesCopied(static_cast<int64_t>(proxy.getOutputBytes(run.databaseDate)));
    const uint64_t used =
        instance_->allocatedSize > instance_->freeSize ? instance_->allocatedSize - instance_->freeSize : 0;
    setApplicationSize(static_cast<int64_t>(used));
    setApplicationReservedSize(static_cast<int64_t>(instance_->reservedSize));
    LOG_INFO("OracleDbVolumeSyncer: synchronizing staging volume filesets completed");
    return 0;
}
