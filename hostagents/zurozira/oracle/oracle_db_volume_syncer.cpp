/*
 * Brings the staging copy of an Oracle database up to date with RMAN, on a mounted volume or in an
 * ASM diskgroup. syncFilesets drives the steps in order: prepare the destination, decide on a full
 * level 0, clear old files, take stock, catalogue what is there, then back up and merge with
 * control-file autobackup off, and clean up. The steps share one Run, which carries the job's
 * name, folders, findings and last RMAN output, and they set the destination in rmanOptions_ for
 * later ones. A step returns 0 or the job's error code, and the first code other than 0 ends the
 * sync.
 */
#include "hostagents/zurozira/oracle/oracle_db_volume_syncer.h"

#include "hostagents/platform/clock.h"
#include "hostagents/platform/files.h"
#include "hostagents/zurozira/common/plain_name.h"
#include "hostagents/zurozira/constants/config_key_ids.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "hostagents/zurozira/model/backup_volume_set.h"
#include "hostagents/zurozira/oracle/asm_instance.h"
#include "hostagents/zurozira/oracle/oracle_date_marker.h"
#include "hostagents/zurozira/oracle/oracle_db_volume_syncer_run.h"
#include "hostagents/zurozira/oracle/oracle_script_runner.h"
#include "hostagents/zurozira/oracle/oracle_util.h"
#include "hostagents/zurozira/oracle/rman_proxy.h"
#include "rux/common/utils/string_utils.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <sstream>

namespace {

constexpr const char* kSyncFilesets = "OracleDbVolumeSyncer::syncFilesets";
constexpr std::chrono::seconds kDiskgroupRestartPause{30};

std::string dbSyncerLower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

const char* dbSyncerFlag(bool value)
{
    return value ? "true" : "false";
}

} // namespace

// Fills in a mount point only when none was requested and the staging is not ASM, for example
// C:\mnt\Staging_ORCL for the root C:\mnt. The database's name becomes part of a path, so it must
// be a plain name. Without a disk manager or a root the request stays empty and the base class
// mounts as it would anyway.
int32_t OracleDbVolumeSyncer::mountStagingVolume()
{
    if (requestedMountPoint_.empty() && !rmanOptions_->asmDestination && isPlainName(instance_->getName())) {
        if (OsdepVdsManager* disks = getVdsManager(); disks != nullptr && !disks->getMountRoot().empty())
            requestedMountPoint_ = disks->getMountRoot() + "\\Staging_" + instance_->getName();
    }
    return OracleVolumeSyncer::mountStagingVolume();
}

int32_t OracleDbVolumeSyncer::getFileCount(const std::string& folder)
{
    // ASM paths begin with a plus sign, which is added only when the folder lacks it.
    if (rmanOptions_->asmDestination)
        return ASMInstance::instance()->getFileCount(folder.rfind('+', 0) == 0 ? folder : "+" + folder);
    std::vector<platform::FolderEntry> entries;
    int32_t count = 0;
    // Only regular files count, not subfolders. A folder that cannot be listed counts as 0, which
    // takeStock takes as a first ingest.
    if (platform::files().listFolder(folder, entries))
        count = static_cast<int32_t>(std::count_if(entries.begin(), entries.end(),
                                                   [](const platform::FolderEntry& e) { return e.isRegular; }));
    LOG_INFO("OracleVolumeSyncer: getFileCount on %s, find %d", folder, count);
    return count;
}

bool OracleDbVolumeSyncer::outputMentionsPath(const std::string& path, const std::string& text)
{
    // Case is ignored as Windows paths ignore it, and the path may be just the start of a word:
    // E:\stage\datafile is found in E:\STAGE\DATAFILE\USERS.DBF.
    const std::string wanted = dbSyncerLower(path);
    std::istringstream words(text);
    for (std::string word; words >> word;)
        if (dbSyncerLower(word).find(wanted) != std::string::npos)
            return true;
    return false;
}

void OracleDbVolumeSyncer::marker(const Run& run, const std::string& text)
{
    appendLineToFile(run.job + text, rmanOptions_->rmanLogPath);
}

// A run without a session can never be cancelled. This only reports the request; each caller turns
// it into the code 5140 at a point where it can stop.
bool OracleDbVolumeSyncer::cancelled(const Run& run, const char* where)
{
    if (run.session == nullptr || !run.session->isCancelled())
        return false;
    LOG_INFO("%s cancel requested, exit from volumeSyncer %s", kSyncFilesets, where);
    return true;
}

std::string OracleDbVolumeSyncer::asmWorkFolder(const Run& run, bool configFiles)
{
    // The agent runs in its installation folder: its "touch" folder is the one the restore side reads.
    std::string folder = InstallationPaths::instance()->installDir + "\\touch";
    // Each level is made in turn, the parent before the child, ending in touch\ORCL or
    // touch\ORCL\configfiles for a database ORCL.
    OracleUtil::ensureDirectory(folder);
    folder += "\\" + run.application;
    OracleUtil::ensureDirectory(folder);
    if (configFiles) {
        folder += "\\configfiles";
        OracleUtil::ensureDirectory(folder);
    }
    return folder;
}

int32_t OracleDbVolumeSyncer::syncFilesets()
{
    LOG_INFO("OracleDbVolumeSyncer: synchronizing staging volume filesets ");
    Run run;
    if (volumeSet_) {
        const int result = volumeSet_->getSyncerVolumeMetadataMaps(run.stagingEntries);
        if (result != 0)
            return result;
    }
    // The session of the current context goes first and the syncer's own is the fallback; both may
    // be null.
    run.session = SessionContext::getCurrent();
    if (run.session == nullptr)
        run.session = session_;
    run.application = instance_->getName();
    run.job = OracleUtil::getJobName();

    // This sets rmanOptions_->destination, which clearStaging deletes under, so it must succeed
    // before anything below runs.
    int32_t code = rmanOptions_->asmDestination ? prepareAsmStaging(run) : prepareMountedStaging(run);
    if (code != 0)
        return code;
    // From here on every SQL*Plus and RMAN run of the sync ends with the job's cancel, the first ones (crosscheck,
    // catalog, delete by tag, the autobackup query and switch) too; what puts back what the sync changed runs
    // outside it. The ASM staging's diskgroup restart above is not cut short: a cancel between its stop and its
    // start would leave the group stopped on this node.
    const OracleRunCancelScope work(sessionCancelCheck(run.session));
    if (cancelled(run, "pre sync"))
        return 5140;
    // The decision must come before clearStaging, which deletes the data files only when a level 0
    // is forced.
    decideLevel0(run);
    clearStaging(run);

    // The log's folder is otherwise made by the first RMAN run only: on a host where none ran before, the run's
    // first lines (its heading and first marker) would be lost.
    const std::string& logPath = rmanOptions_->rmanLogPath;
    OracleUtil::touchLogFile(logPath);
    ConnectorConfig* config = ConnectorConfig::instance();
    const int32_t logCount = config->getInt(kConfigRmanLogNumber);
    const int32_t logMegabytes = config->getInt(kConfigRmanLogSize);
    // Negative settings are raised to 0 first: cast to an unsigned type, -1 would become a huge
    // limit. The size is given in megabytes, so 5 means 5 * 1048576 = 5242880 bytes.
    rotateLog(rmanOptions_->rmanLogPath, static_cast<uint32_t>(std::max(logCount, 0)),
              static_cast<uint64_t>(std::max(logMegabytes, 0)) * 1048576);
    // The tag must be settled before takeStock and catalogStaging, which look for copies and
    // backups by it.
    setRmanTagIfUnset(run.application + "_");

    RMANProxy proxy(instance_, rmanOptions_);
    const std::string stars(42, '*');
    appendLineToFile(stars + run.job + stars, rmanOptions_->rmanLogPath);
    run.datafileFolder = proxy.getDatafileDirectory();

    code = takeStock(run, proxy);
    if (code != 0)
        return code;
    code = catalogStaging(run, proxy);
    if (code != 0)
        return code;
    proxy.deleteBackupsByTag("", run.output);
    if (cancelled(run, "post catalog level0"))
        return 5140;

    // The setting is remembered before it is changed: a database that already had autobackup off
    // is neither switched off here nor switched on at the end.
    run.autobackupWasOn = proxy.isControlfileAutobackupOn();
    if (run.autobackupWasOn)
        proxy.setControlfileAutobackup(false);
    // Every way out of these steps leaves autobackup as the run found it: a failed job must not leave the database
    // without its control-file autobackup.
    const auto autobackupOnAgain = [&]() {
        // Without this scope the cancel that ended the job would also end the run that puts the
        // setting back.
        const OracleCleanupRunScope undo;
        if (run.autobackupWasOn && proxy.setControlfileAutobackup(true) != 0)
            LOG_WARN("OracleDbVolumeSyncer: failed to switch control file autobackup on again for %s",
                     run.application);
    };
    // An exception is caught only to restore the setting and is then passed on unchanged. On the
    // normal way the setting is restored before the code is looked at, so a failed step and a
    // successful one are treated alike, and cleanUp runs with autobackup back on.
    try {
        code = syncWithoutAutobackup(run, proxy);
    } catch (...) {
        autobackupOnAgain();
        throw;
    }
    autobackupOnAgain();
    if (code != 0)
        return code;
    return cleanUp(run, proxy);
}

int32_t OracleDbVolumeSyncer::prepareAsmStaging(Run& run)
{
    // The name is "tal" and the database's name, such as talORCL, unless the volume set already
    // has an ASM entry; the first such entry's mount point then wins.
    std::string diskgroup = "tal" + run.application;
    for (const SyncerVolumeMetadataMap& entry : run.stagingEntries) {
        VolumeDetails details = entry.getVolumeDetails();
        if (equalsNoCase(details.getFsProp().fsType, "asm")) {
            diskgroup = details.getMountPoint();
            LOG_INFO("OracleDbVolumeSyncer: synchronizing staging volume filesets, using current diskgroup %s",
                     diskgroup);
            break;
        }
    }
    ASMInstance* asmInstance = ASMInstance::instance();
    asmInstance->processVersion();
    if (asmInstance->getMajorVersion() > 12) {
        // A group restarted on this node shows the files other nodes wrote into it.
        asmInstance->stopDiskgroup(diskgroup, "");
        // Stop and start each get 30 seconds to take effect, so this branch adds a minute to the
        // sync.
        platform::clock().sleepFor(kDiskgroupRestartPause);
        asmInstance->startDiskgroup(diskgroup, "");
        platform::clock().sleepFor(kDiskgroupRestartPause);
    }
    {
        // The lock covers just the assignments and not the slow ASM calls around them.
        // rmanOptions_->archiveLogDestination is not set here, so clearStaging builds the ASM
        // archive log path from the diskgroup and the database's name.
        const std::unique_lock<std::mutex> shared = lockShared();
        rmanOptions_->diskgroup = diskgroup;
        rmanOptions_->destination = diskgroup + "\\" + run.application;
    }
    for (const char* folder : {"datafile", "archivelog", "controlfile"})
        asmInstance->makeDirectory("+" + diskgroup, run.application, folder);
    run.archiveLogDestination = "+" + rmanOptions_->destination + "\\archivelog";
    asmWorkFolder(run, false);
    return 0;
}

int32_t OracleDbVolumeSyncer::prepareMountedStaging(Run& run)
{
    const std::string mountPoint = getStagingMountPoint();
    // Checked before any folder is made, so that no staging folders are created under a path that
    // has no volume.
    if (mountPoint.empty() || !OracleUtil::fileExists(mountPoint)) {
        LOG_WARN("OracleVolumeSyncer: synchronizing staging volume, backup destination does not exist %s", mountPoint);
        return 5994;
    }
    run.archiveLogDestination = mountPoint + "\\archivelog";
    const std::string parameterFileFolder = mountPoint + "\\parameterfiles";
    {
        const std::unique_lock<std::mutex> shared = lockShared();
        rmanOptions_->destination = mountPoint;
        rmanOptions_->archiveLogDestination = run.archiveLogDestination;
        rmanOptions_->parameterFileFolder = parameterFileFolder;
    }
    platform::files().makeDirectories(run.archiveLogDestination, 0755);
    platform::files().makeDirectories(parameterFileFolder, 0755);
    return 0;
}

void OracleDbVolumeSyncer::decideLevel0(Run& run)
{
    run.forceLevel0 = equalsNoCase(getOption("forcelevel0"), "true");
    const int32_t previous = instance_->lastBackupIncarnation;
    const int32_t current = instance_->incarnation;
    LOG_INFO("OracleVolumeSyncer: synchronizing staging volume previousIncarnation=%d, currentIncarnation=%d",
             previous, current);
    // An incarnation changes when the database is opened with RESETLOGS, after which older copies
    // no longer belong to its redo stream. With 2 at the last backup and 3 now a level 0 is
    // forced; a previous value of 0 means none is known and forces nothing.
    if (previous > 0 && previous != current) {
        LOG_INFO("OracleVolumeSyncer: synchronizing staging volume set forceLevelZero to true");
        run.forceLevel0 = true;
    }
    // A different DBID means another database under the same name, whose copies cannot be rolled
    // forward with this one's changes. An empty one, as before a first backup, forces nothing.
    const std::string& lastDbid = backupMetadata_->dbid;
    if (!lastDbid.empty() && !equalsNoCase(lastDbid, instance_->getDbid()))
        run.forceLevel0 = true;
}

// Archived logs are cleared on every sync, since they are backed up anew each time. The data files
// go only for a forced level 0; otherwise they are the image copies that the level 1 is merged
// into and must stay.
void OracleDbVolumeSyncer::clearStaging(Run& run)
{
    const std::string& destination = rmanOptions_->destination;
    std::string output;
    if (rmanOptions_->asmDestination) {
        ASMInstance* asmInstance = ASMInstance::instance();
        const std::string& separator = OracleUtil::pathSeparator();
        if (run.forceLevel0) {
            asmInstance->removeDirectory("+" + rmanOptions_->diskgroup, run.application + separator + "datafile" +
                                                                             separator + "*");
            asmInstance->removeDirectory("+" + rmanOptions_->diskgroup, run.application + separator + "*.ctl");
        }
        asmInstance->removeDirectory("+" + rmanOptions_->diskgroup,
                                     run.application + separator + "archivelog" + separator + "*");
        return;
    }
    if (run.forceLevel0) {
        deleteTree(destination + "\\datafile", output);
        std::vector<platform::FolderEntry> entries;
        if (platform::files().listFolder(destination, entries)) {
            for (const platform::FolderEntry& entry : entries) {
                // Only plain files directly in the destination are deleted. Folders such as
                // parameterfiles, and links, are left alone.
                if (!entry.isRegular || entry.isLink)
                    continue;
                LOG_INFO("OracleVolumeSyncer: deleting file %s under %s for level0 ingest", entry.name, destination);
                platform::files().unlink(platform::joinWindowsPath(destination, entry.name));
            }
        }
    }
    output.clear();
    deleteTree(rmanOptions_->archiveLogDestination, output);
}

int32_t OracleDbVolumeSyncer::takeStock(Run& run, RMANProxy& proxy)
{
    // Counted after clearStaging, so files deleted for a forced level 0 are no longer seen here.
    run.fileCount = getFileCount(run.datafileFolder);
    run.firstIngest = run.fileCount == 0;
    if (!rmanOptions_->asmDestination)
        platform::files().makeDirectories(run.datafileFolder, 0755);
    std::string listing;
    // Both must hold: the listing by tag worked, and it names this datafile folder. Copies with
    // the same tag in another place do not count as this staging's.
    run.hasStagingCopy = proxy.listImageCopies(rmanOptions_->tag, listing) == 0 &&
                         outputMentionsPath(run.datafileFolder, listing);
    run.needCatalog = true;
    // Cataloguing is the default, and only this option can turn it off, when the database already
    // knows copies by the tag. With 12 copies known and one in this folder needCatalog becomes
    // false; with none in this folder but 5 files on disk it stays true. A count that is not a
    // number is taken as 0 and changes nothing.
    if (rmanOptions_->doNotUncatalog) {
        std::string counted;
        proxy.countImageCopies(rmanOptions_->tag, counted);
        const int32_t count = OracleUtil::isNumber(counted) ? std::stoi(counted) : 0;
        if (count != 0) {
            LOG_INFO("OracleVolumeSyncer: synchronizing staging volume, found imagecompies, skip cataloging. %d",
                     count);
            run.needCatalog = !run.hasStagingCopy && run.fileCount >= 1;
        }
    }
    // The reference of what the sync asks at its end about its own RMAN runs (an old version's level-1 sets, the
    // bytes written): waited past, so that every run below comes after it.
    takeOracleDateMarker([&proxy](std::string& date) { return proxy.getSystemDate(date); }, run.databaseDate);
    // The marker is in milliseconds: 1700000000 seconds give "1700000000000". On a standby it is
    // replaced below by the completion time of the last applied log, since the redo that the
    // standby has applied sets how recent its data is, not this host's clock.
    run.timeMarker = std::to_string(currentUtcSeconds() * 1000);
    if (instance_->isStandby()) {
        std::string applied;
        // Without this time the standby's marker would be wrong, so a failed query ends the sync
        // with 5547.
        if (instance_->queryDgAppliedLogMaxTime(applied) != 0) {
            LOG_WARN("OracleDbVolumeSyncer: failed to get Dataguard applied log max completion time for  %s ",
                     run.application);
            return 5547;
        }
        LOG_INFO("OracleDbVolumeSyncer: Dataguard applied log max completion time for  %s ", run.application);
        run.timeMarker = trim(applied);
        std::string output;
        proxy.archiveLogCurrent(output);
    }
    LOG_WARN("OracleDbVolumeSyncer: synchronizing staging volume: tmarker %s ", run.timeMarker);
    LOG_WARN("OracleDbVolumeSyncer: process cataloging: numfiles=%d, hasstagingcopy=%s, needCatalog=%s, "
             "firstIngest=%s ",
             run.fileCount, dbSyncerFlag(run.hasStagingCopy), dbSyncerFlag(run.needCatalog),
             dbSyncerFlag(run.firstIngest));
    return 0;
}

int32_t OracleDbVolumeSyncer::catalogStaging(Run& run, RMANProxy& proxy)
{
    std::string output;
    // The short way is taken only when nothing needs cataloguing, the folder has files and a copy
    // in it is known. The copies' crosscheck result is kept in stepResult and not returned:
    // makeLevel0 fails on it with 5543 if neither a level 0 nor a new cataloguing replaces it.
    if (!(run.needCatalog || run.firstIngest || !run.hasStagingCopy)) {
        proxy.crosscheckByTag("backup", output);
        run.stepResult = proxy.crosscheckByTag("copy", output);
        return 0;
    }
    marker(run, "_Crosscheck_Backup_Before_Cataloging_Start");
    // The crosscheck comes before cataloguing so that RMAN marks entries whose files are gone as
    // expired before it learns of the files that are there now.
    proxy.crosscheckByTag("backup", output);
    proxy.crosscheckByTag("copy", output);
    marker(run, "_Crosscheck_Backup_Before_Cataloging_Complete");
    run.output.clear();
    marker(run, "_Catalog_Backup_Images_On_Stagingdisk_Start");
    const int32_t result = proxy.catalogDatafileCopies(run.output);
    marker(run, "_Catalog_Backup_Images_On_Stagingdisk_Complete");
    if (result != 0) {
        LOG_INFO("OracleDbVolumeSyncer: synchronizing staging volume, unable to catalog image copies. ");
        return 5543;
    }
    // RMAN's output is searched as well as its result, because a run can end with 0 and still have
    // printed errors.
    if (checkResultForError(kOracleSyncErrorCodes, run.output)) {
        LOG_WARN("OracleDbVolumeSyncer: Error while cataloging backup directory, %s", run.output);
        return 5543;
    }
    run.stepResult = 0;
    return 0;
}

// The order matters for recovery: image copies of an open database are consistent only with the
// redo written while they were made, so the log is switched after the merge and the archived logs
// are backed up after that. The control file follows, when the copies and log backups already
// exist. A later step runs only while the code is still 0.
int32_t OracleDbVolumeSyncer::syncWithoutAutobackup(Run& run, RMANProxy& proxy)
{
    setSyncStartTime(currentUtcSeconds());
    run.output.clear();
    int32_t code = makeLevel0(run, proxy);
    if (code == 0)
        code = mergeLevel1(run, proxy);
    if (code == 0)
        code = switchLog(run, proxy);
    if (code == 0 && cancelled(run, "pre archivelog backup"))
        code = 5140;
    if (code == 0)
        code = backupArchivelogs(run, proxy);
    if (code != 0)
        return code;
    run.output.clear();
    // The trace is an extra: a failure is logged and the sync goes on.
    if (proxy.backupControlfileToTrace(run.output) != 0)
        LOG_WARN("OracleDbVolumeSyncer: control file trace failed, %s", run.output);
    code = backupParameterFile(run, proxy);
    if (code == 0)
        code = backupControlfile(run, proxy);
    // The validation is optional, and comes last of the RMAN steps because it needs the data
    // files, logs and control file of this sync in place.
    if (code == 0 && equalsNoCase(rmanOptions_->restoreValidate, "true")) {
        run.output.clear();
        marker(run, "_Restore_Validate_Start");
        const int32_t result = proxy.restoreValidate(run.output);
        marker(run, "_Restore_Validate_Complete");
        if (result != 0) {
            LOG_INFO("OracleDbVolumeSyncer: synchronizing staging volume, recover validate failed. %s ", run.output);
            code = 5549;
        }
    }
    if (code == 0 && cancelled(run, "post controlfile backup"))
        code = 5140;
    if (code == 0)
        copyWallet(run);
    return code;
}

int32_t OracleDbVolumeSyncer::makeLevel0(Run& run, RMANProxy& proxy)
{
    // Three cases: a new level 0 for an empty folder or a forced one; the existing files
    // catalogued as the level 0 when the database may not know them; or nothing, when its copies
    // are already known. Each leaves its result in stepResult for the check below.
    if (run.firstIngest || run.forceLevel0) {
        marker(run, "_Level_0_Backup_Start");
        const int32_t result = proxy.backupLevel0(run.output);
        marker(run, "_Level_0_Backup_Complete");
        if (result != 0) {
            LOG_INFO("OracleDbVolumeSyncer: synchronizing staging volume, failed on updating level 0 image copy. ");
            // Lack of space gets a code of its own, 5552, apart from the general 5544. The output
            // must be read here, before it is cleared for the next step.
            if (checkResultForError(kOracleSyncSpaceCodes, run.output)) {
                LOG_WARN("OracleDbVolumeSyncer: out of space while performing level 0 backup, %s", run.output);
                return 5552;
            }
            return 5544;
        }
        run.stepResult = 0;
    } else if (run.needCatalog || !run.hasStagingCopy) {
        marker(run, "_Catalog_ImageCopy_As_Level_0_Start");
        run.stepResult = proxy.catalogImageCopiesAsLevel0(run.output);
        marker(run, "_Catalog_ImageCopy_As_Level_0_Complete");
    }
    if (cancelled(run, "post catalog level0"))
        return 5140;
    run.output.clear();
    // Only read and kept in the Run at this point; nothing is deleted here.
    run.deleteObsolete = ConnectorConfig::instance()->getBool(kConfigDeleteOracleObsolete);
    if (!run.deleteObsolete)
        LOG_INFO("%s: Avoid deleting obsolete files based on connector option", kSyncFilesets);
    if (run.stepResult != 0) {
        LOG_INFO("OracleDbVolumeSyncer: synchronizing staging volume, failed on updating level 0 image copy. ");
        return 5543;
    }
    std::string message;
    // A true answer means that the job failed, with the reason in `message`.
    if (checkRmanJobStatus(proxy, "level 0 backup", message)) {
        LOG_WARN("OracleDbVolumeSyncer: synchronizing staging volume: %s ", message);
        return 5544;
    }
    if (checkResultForError(kOracleSyncErrorCodes, run.output)) {
        LOG_WARN("OracleVolumeSyncer: Error while acquiring level 0 copies, %s", run.output);
        return 5544;
    }
    if (cancelled(run, "pre level1 backup&merge"))
        return 5140;
    return 0;
}

// Runs after every successful makeLevel0, also when that has just made a new level 0, so a first
// ingest ends with a merge as well.
int32_t OracleDbVolumeSyncer::mergeLevel1(Run& run, RMANProxy& proxy)
{
    run.output.clear();
    marker(run, "_Level_1_Backup_Merge_Start");
    const int32_t result = proxy.backupLevel1(run.output);
    std::string version;
    instance_->getVersion(version);
    if (version.find("11.1.") != std::string::npos || version.find("10.") != std::string::npos) {
        std::string tags;
        // The query is bounded by the date taken in takeStock, so it asks about sets made since
        // then. If it fails, level1Tags keeps its value and the sync goes on.
        if (proxy.getRmanBackupsetTag(run.databaseDate, tags) == 0)
            run.level1Tags = trim(tags);
    }
    marker(run, "_Level_1_Backup_Merge_Complete");
    if (result != 0) {
        LOG_INFO("OracleDbVolumeSyncer: synchronizing staging volume, failed on updating level 1 backup and update. ");
        if (checkResultForError(kOracleSyncSpaceCodes, run.output)) {
            LOG_WARN("OracleDbVolumeSyncer: out of space while performing level 1 backup and merge, %s", run.output);
            return 5552;
        }
        return 5545;
    }
    // Success needs three answers: RMAN's result, its output without listed error codes, and the
    // job's status. Any failure is 5545, except for lack of space, since a merge that did not
    // finish leaves the copies short of this sync's changes.
    if (checkResultForError(kOracleSyncErrorCodes, run.output)) {
        LOG_WARN("OracleVolumeSyncer: Error while merging update, %s", run.output);
        return 5545;
    }
    std::string message;
    if (checkRmanJobStatus(proxy, "level 1 backup and update", message)) {
        LOG_WARN("OracleDbVolumeSyncer: synchronizing staging volume: %s ", message);
        return 5545;
    }
    return 0;
}
