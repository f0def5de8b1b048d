/*
 * Maps short query keys to the names of SQL script files, using one constant table fixed at
 * compile time. One function resolves a single key by scanning the table from the top; the other
 * hands out the table with its length, for callers that walk the pairs themselves. Neither changes
 * the table, so no set-up call or lock is needed and the two can be called in any order. The
 * result is a bare file name such as "dbsize.sql", without a directory, and whether that script
 * exists is not checked here.
 */
#include "hostagents/zurozira/oracle/oracle_script_catalog.h"

#include <iterator>

namespace {

// The 39 keys whose script is named after the key, then the 59 whose script has a name of its own (spelled as the
// installation spells them, "monitingRmanJob.sql" and the "_nonactivdg" names included).
constexpr OracleScriptEntry kOracleScriptCatalog[] = {
    {"backupDatafiles", "backupDatafiles.sql"},
    {"backupToDatafileMap", "backupToDatafileMap.sql"},
    {"incarnation", "incarnation.sql"},
    {"blockCorruption", "blockCorruption.sql"},
    {"rmanStatus", "rmanStatus.sql"},
    {"datafileDeviceFS", "datafileDeviceFS.sql"},
    {"datafileDeviceASM", "datafileDeviceASM.sql"},
    {"archivelogBeginEndTime", "archivelogBeginEndTime.sql"},
    {"checkDataguard", "checkDataguard.sql"},
    {"checkOpenMode", "checkOpenMode.sql"},
    {"asmDiskstring", "asmDiskstring.sql"},
    {"asmUpdateDiskstring", "asmUpdateDiskstring.sql"},
    {"asmDiskgroups", "asmDiskgroups.sql"},
    {"asmMountDiskgroup", "asmMountDiskgroup.sql"},
    {"asmDismountDiskgroup", "asmDismountDiskgroup.sql"},
    {"asmDismountDiskgroupForce", "asmDismountDiskgroupForce.sql"},
    {"asmDiskgroupState", "asmDiskgroupState.sql"},
    {"asmDiskgroupDisks", "asmDiskgroupDisks.sql"},
    {"asmDiskgroupDisknames", "asmDiskgroupDisknames.sql"},
    {"asmDeviceDiskgroup", "asmDeviceDiskgroup.sql"},
    {"asmDropDiskgroup", "asmDropDiskgroup.sql"},
    {"asmAddDiskToDiskgroup", "asmAddDiskToDiskgroup.sql"},
    {"asmDropDiskFromDiskgroup", "asmDropDiskFromDiskgroup.sql"},
    {"asmRebalanceDiskgroup", "asmRebalanceDiskgroup.sql"},
    {"asmSoftwareVersion", "asmSoftwareVersion.sql"},
    {"logHistoryDays", "logHistoryDays.sql"},
    {"backupDatafileCount", "backupDatafileCount.sql"},
    {"datafilesCatalog", "datafilesCatalog.sql"},
    {"diskgroupNames", "diskgroupNames.sql"},
    {"checkHotBackupMode", "checkHotBackupMode.sql"},
    {"racinfo", "racinfo.sql"},
    {"asmMajorVersion", "asmMajorVersion.sql"},
    {"asmUndropRebalance", "asmUndropRebalance.sql"},
    {"terminateSession", "terminateSession.sql"},
    {"mountEndBackup", "mountEndBackup.sql"},
    {"nlsCharacterset", "nlsCharacterset.sql"},
    {"asmDeviceSize", "asmDeviceSize.sql"},
    {"asmDatabaseCompatibility", "asmDatabaseCompatibility.sql"},
    {"asmDiskgroupStateViaDevpath", "asmDiskgroupStateViaDevpath.sql"},
    {"logmode", "checkLogMode.sql"},
    {"bctstatus", "checkBCTStatus.sql"},
    {"tablespace2datafile", "tablespaceDetail.sql"},
    {"controlfiles", "controlFileDetail.sql"},
    {"spfiles", "spFileDetail.sql"},
    {"archivedlogs", "archiveLogDetail.sql"},
    {"databasesize", "dbsize.sql"},
    {"maxdatabasesize", "maxDbSize.sql"},
    {"databasefreesize", "dbFreeSize.sql"},
    {"estimatearchlogsize", "estimateArchlogSize.sql"},
    {"checkasminstance", "checkASMInstance.sql"},
    {"tablespacesize", "tablespaceSize.sql"},
    {"datafilesize", "datafileSize.sql"},
    {"validatecredentials", "validateCredentials.sql"},
    {"productversion", "productVersion.sql"},
    {"monitorrman", "monitingRmanJob.sql"},
    {"archivelogdailyaverage", "archivelogDailyAvg.sql"},
    {"detectRunningRman", "detectRunningRmanJob.sql"},
    {"rmanoutputErrorWarning", "rmanErrorWarningOutput.sql"},
    {"instanceNames", "getInstanceNames.sql"},
    {"logSequences", "getLogSequences.sql"},
    {"checkCluster", "checkClusterStatus.sql"},
    {"rmantag", "getRmanTag.sql"},
    {"obsoleteBackups", "findObsoleteBackups.sql"},
    {"rmanOutputBytes", "rmanBackupOutputBytes.sql"},
    {"systemDate", "getDBSystemdate.sql"},
    {"dgLogApplied", "getDGLogApplied.sql"},
    {"dgLogReceived", "getDGLogReceived.sql"},
    {"dataguardRACRecoveryNode", "checkDataguardRACRecovery.sql"},
    {"getActiveDGBeginLogseq", "getActiveDGBeginLogSeq.sql"},
    {"backupDatafileMaxLength", "backupDatafileNameMaxLength.sql"},
    {"archivelogCompletionTime", "getArchivelogCompletionTime.sql"},
    {"backupDatafilesNonactiveDG", "backupDatafiles_nonactivdg.sql"},
    {"backupDatafileCountNonactiveDG", "backupDatafileCount_nonactivdg.sql"},
    {"backupDatafileMaxLengthNonactiveDG", "backupDatafileNameMaxLength_nonactivdg.sql"},
    {"archiveFromTime", "archiveSizeFromTime.sql"},
    {"validateLogbackup", "validateLogBackup.sql"},
    {"temptbssize", "tempTbsSize.sql"},
    {"cellcount", "cellCount.sql"},
    {"redoinfo", "redoInfo.sql"},
    {"asmcandidatedisks", "asmCandidateDisks.sql"},
    {"oracleosuser", "oracleOSUser.sql"},
    {"asmrestorecreatespfile", "asmrestoreCreateSPFile.sql"},
    {"asmSoftwareVersion18c", "asmSoftwareVersion_18c.sql"},
    {"lastArchivelogBackupInputbytes", "getLastArchivelogBackupInputbytes.sql"},
    {"runningRmanSessionsPid", "getRunningRmanSessionPid.sql"},
    {"getSessionInfo", "getOracleSessionInfo.sql"},
    {"duplicatedBackupCopies_win", "getDuplicatedCopies_win.sql"},
    {"duplicatedBackupCopies", "getDuplicatedCopies.sql"},
    {"archiveAveFromRetention", "archivelogAvgForRetention.sql"},
    {"killRmanSessions", "cancelRunningRmanSession.sql"},
    {"runningRmanSessions", "getRunningRmanSessions.sql"},
    {"dgDBAppliedLogMaxTime", "getDGDBLogAppliedMaxTime.sql"},
    {"datafilesReadonlyCatalog", "readonlyDatafileCatalog.sql"},
    {"isASMDiskgroupExists", "asmDiskgroupExists.sql"},
    {"asmrestorerebalancestatus", "asmrestoreRebalanceStatus.sql"},
    {"asmrestorerenameredo", "asmrestoreRenameRedo.sql"},
    {"asmrestoregeneraterenameredo", "asmrestoreGenerateRedoRename.sql"},
    {"asmrestoremountdatabase", "asmrestoreMountDatabase.sql"},
};
// Stops the build when a pair is added or dropped without this count being changed too. It checks
// the number only: swapping one pair for another or repeating a key still compiles, and of two
// equal keys the lookup would reach just the first.
static_assert(std::size(kOracleScriptCatalog) == 98, "the query catalog has 98 pairs");

} // namespace

// Returns 0 with the script's name in file, or -1 with file left as the caller passed it, so the
// return value has to be checked before file is used. Asking for "logmode" gives
// "checkLogMode.sql", while "LogMode" gives -1.
int32_t getOracleScriptFile(const std::string& key, std::string& file)
{
    for (const OracleScriptEntry& entry : kOracleScriptCatalog) {
        // The match covers case and full length: "asmSoftwareVersion" and "asmSoftwareVersion18c"
        // are separate keys with separate scripts. The keys mix styles, as in "controlfiles" and
        // "checkCluster", so a caller has to spell each one just as the table does.
        if (key == entry.key) {
            file = entry.file;
            return 0;
        }
    }
    return -1;
}

// Gives read-only access to the whole table, whose own name is visible only inside this source
// file. The pointer refers to storage that lasts as long as the program, so the caller must not
// free it. Entries come in table order, which is not sorted by key.
const OracleScriptEntry* oracleScriptCatalog(size_t& count)
{
    // The array turns into a plain pointer on return and loses its length, so the count has to
    // travel separately. Valid indexes run from 0 to count - 1, here 0 to 97.
    count = std::size(kOracleScriptCatalog);
    return kOracleScriptCatalog;
}
