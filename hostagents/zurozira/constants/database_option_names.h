/*
 * Gathers the keys and fixed values through which database options, backup metadata and discovery
 * results are exchanged, without any logic or state of its own. A caller looks an option up by its
 * key and then, where the value is a fixed word, compares it with another constant from here. Such
 * comparisons are exact: a freeze setting of "Disable" is not "disable" and leaves the freeze on.
 * Many keys are contained in longer ones, so whole keys must be matched and not fragments. Casing
 * follows no single rule across the groups, so copy a literal as it stands instead of deriving it.
 */
#pragma once
// Option keys that the appliance passes for an application (credentials, staging-disk sizing, file-system freeze,
// Oracle RMAN and catalog settings, log management, catalog indexing), the Oracle backup metadata and instance
// description, the Oracle cluster configuration words and the log-sequence names of a recovery range.

namespace DatabaseOptionNames {

// Entity type of a volume component.
inline constexpr const char* kVssVolume = "vssvolume";

// Oracle object types.
inline constexpr const char* kTablespace = "tablespace";
// The singular names an object type; kDatafiles is a separate key that differs by its final "s".
inline constexpr const char* kDatafile = "datafile";
inline constexpr const char* kArchivelog = "archivelog";
inline constexpr const char* kControlfile = "controlfile";
inline constexpr const char* kSpfile = "spfile";
// Written in capitals, unlike the object types before it, so lower-casing the input before an
// exact comparison would miss it.
inline constexpr const char* kAsm = "ASM";
inline constexpr const char* kDiskgroup = "diskgroup";

// Oracle backup metadata.
inline constexpr const char* kOracleBackupMetadata = "oraclebackupmetadata";
inline constexpr const char* kRmanTag = "rmantag";
// An Oracle SID names an instance, not a database: on a cluster the instances of one database have
// different SIDs. The word is also the tail of "primarysid", from offset 7.
inline constexpr const char* kSid = "sid";
inline constexpr const char* kPrimarySid = "primarysid";
inline constexpr const char* kHostname = "hostname";
inline constexpr const char* kBackupType = "backuptype";
inline constexpr const char* kStartLogSequence = "startlogsequence";
// Both ends of the range are numbers carried as text. Compared as strings, "100" sorts before
// "99", so they need converting before they are ordered.
inline constexpr const char* kEndLogSequence = "endlogsequence";
inline constexpr const char* kStartTime = "starttime";
inline constexpr const char* kCompletionTime = "completiontime";

// Credentials; the "password" value is cut out of an option text before it is logged.
inline constexpr const char* kUsername = "username";
// The same word ends "catalogpassword" (offset 7) and "catalogindexpassword" (offset 12), so a
// plain substring search for it also lands inside those keys.
inline constexpr const char* kPassword = "password";
inline constexpr const char* kUserRole = "userrole";

// File-system freeze: the value "disable" (exactly) turns the freeze and unfreeze off.
inline constexpr const char* kFsFreeze = "fsfreeze";
// Begins with the eight characters of "fsfreeze", so a prefix test for that option would also
// accept this one.
inline constexpr const char* kFsFreezeTimeout = "fsfreezetimeout";

// RMAN.
inline constexpr const char* kNumberOfChannels = "numberofchannels";
// Each RMAN channel is a server session of its own, so a channel count sets how much work runs in
// parallel and how much load the database host takes.
inline constexpr const char* kNumberOfArchiveChannels = "numberofarchivechannels";
// An RMAN crosscheck compares the repository with the files that really exist and marks missing
// ones as expired; it deletes no files itself.
inline constexpr const char* kCrosscheckBackupOfArchivelogDaily = "crosscheckbackupofarchivelogdaily";
inline constexpr const char* kRmanLogLocation = "rmanloglocation";
// RMAN has SKIP clauses with the three words that follow: READONLY, OFFLINE and INACCESSIBLE. Each
// leaves the files it describes out of the backup.
inline constexpr const char* kSkip = "skip";
inline constexpr const char* kReadonly = "readonly";
inline constexpr const char* kOffline = "offline";
inline constexpr const char* kInaccessible = "inaccessible";
inline constexpr const char* kExclude = "exclude";
inline constexpr const char* kLevelOneLocation = "levelonelocation";
inline constexpr const char* kDatafiles = "datafiles";
// RMAN's repository lives in the target's control file; a recovery catalog is an additional one in
// another database, which is why it has a user and password separate from the target's
// credentials.
inline constexpr const char* kCatalogDb = "catalogdb";
inline constexpr const char* kCatalogUser = "cataloguser";
inline constexpr const char* kCatalogPassword = "catalogpassword";

// Staging disks and backup policy.
inline constexpr const char* kStagingDiskSize = "stagingdisksize";
inline constexpr const char* kTruncateLog = "truncatelog";
inline constexpr const char* kStagingDiskOverheadAllocationPercentage = "stagingdiskoverheadallocationpercentage";
inline constexpr const char* kUseLvmCbt = "uselvmcbt";
inline constexpr const char* kKeyName = "keyname";
inline constexpr const char* kParentKeyName = "parentkeyname";
inline constexpr const char* kTenantKeyName = "tenantkeyname";
// All four key-name options end in "keyname", and this one also contains "tenantkeyname" from
// offset 6. A suffix test therefore cannot tell them apart.
inline constexpr const char* kParentTenantKeyName = "parenttenantkeyname";
inline constexpr const char* kLogBackupStagingSize = "logbackupstagingsize";
inline constexpr const char* kDatabaseDumpStagingSize = "databasedumpstagingsize";
inline constexpr const char* kCafScriptTimeout = "cafscripttimeout";
inline constexpr const char* kLogRetentionDays = "logretentiondays";
inline constexpr const char* kStagingDiskMountPoint = "stagingdiskmountpoint";
inline constexpr const char* kDumpSchedule = "dumpschedule";
inline constexpr const char* kStagingDiskFsType = "stagingdiskfstype";
inline constexpr const char* kBootVolumeSnapshot = "bootvolumesnapshot";
inline constexpr const char* kAppConsistency = "appconsistency";
// Contains "stagingdisksize" from offset 3, although the two are separate options.
inline constexpr const char* kLogStagingDiskSize = "logstagingdisksize";
inline constexpr const char* kForceOobBackup = "forceoobbackup";
inline constexpr const char* kBackupErrorsThreshold = "backuperrorsthreshold";
inline constexpr const char* kNumStripes = "numstripes";
inline constexpr const char* kSybaseCompressionLevel = "sybasecompressionlevel";
inline constexpr const char* kExcludeDatabases = "excludedatabases";
inline constexpr const char* kRestoreValidate = "restorevalidate";
// Contains "skip" from offset 3, so a substring test would read this word as its opposite.
inline constexpr const char* kNotSkip = "notskip";
inline constexpr const char* kSkipInaccessibleLogs = "skipinaccessiblelogs";
// Opening an Oracle database with RESETLOGS starts a new incarnation and restarts log sequences at
// 1, so the same sequence number can belong to two different logs.
inline constexpr const char* kIncarnation = "incarnation";
inline constexpr const char* kInBand = "inband";

// Oracle instance options.
inline constexpr const char* kServiceName = "servicename";
inline constexpr const char* kClusterNodes = "clusternodes";
inline constexpr const char* kNamedListener = "namedlistener";
inline constexpr const char* kDoNotUncatalog = "donotuncatalog";
// A level 0 backup holds all used blocks and is the base on which level 1 incrementals build. The
// level is a digit here but spelled out in "levelonelocation".
inline constexpr const char* kForceLevel0 = "forcelevel0";
inline constexpr const char* kWallet = "wallet";
inline constexpr const char* kSpfilePath = "spfilepath";
// Oracle Net itself looks at the environment variable TNS_ADMIN to find tnsnames.ora; this option
// key has another spelling and is not that variable.
inline constexpr const char* kTnsAdminDir = "tnsadmindir";
inline constexpr const char* kUseAsm = "useasm";
inline constexpr const char* kAutoDiscoverRac = "autodiscoverrac";
inline constexpr const char* kAsmRacList = "asmraclist";
inline constexpr const char* kArchiveTnsService = "archivetnsservice";
// How the agent authenticates to the database, and its two values (compared exactly).
inline constexpr const char* kAuthType = "authtype";
// Because the comparison is exact, "os" in lower case matches neither this value nor the next.
inline constexpr const char* kAuthTypeOs = "OS";
inline constexpr const char* kAuthTypeDb = "DB";
inline constexpr const char* kDatabaseCompatibility = "databasecompatibility";

// Oracle cluster configuration.
inline constexpr const char* kRacConfig = "RAC-Config";
inline constexpr const char* kInstance = "instance";
inline constexpr const char* kNumber = "number";
inline constexpr const char* kName = "name";
inline constexpr const char* kHostIp = "hostip";
inline constexpr const char* kDiskgroups = "diskgroups";
inline constexpr const char* kDevices = "devices";
inline constexpr const char* kPowerFactor = "powerfactor";

// An Oracle instance's description in the discovery reply. "archiveLodMode" is spelled so on the wire.
inline constexpr const char* kTempTablespaceSize = "temptablespacesize";
inline constexpr const char* kNumberOfRedo = "numberofredo";
inline constexpr const char* kRedoSize = "redosize";
inline constexpr const char* kArchiveLodMode = "archiveLodMode";
inline constexpr const char* kApplicationReservedSize = "Application-Reserved-size";
inline constexpr const char* kApplicationSize = "Application-size";
// Ends in "Size" with a capital S, while the two keys before it end in "size".
inline constexpr const char* kApplicationAllocatedSize = "Application-Allocated-Size";
inline constexpr const char* kDatabaseRole = "databaserole";
inline constexpr const char* kIsClustered = "isclustered";
// "ASM" is in capitals inside this key, whereas "isclustered" is all lower case.
inline constexpr const char* kIsAsmInstance = "isASMInstance";
// Oracle's numeric identifier of a database. A file-level copy keeps it, so until it is changed it
// does not tell a clone from its source.
inline constexpr const char* kDbid = "DBID";
// Spelled like the environment variable with which Oracle tools find their installation.
inline constexpr const char* kOracleHome = "ORACLE_HOME";
inline constexpr const char* kTablespaceCount = "TablespaceCount";
inline constexpr const char* kDatafileCount = "DatafileCount";
inline constexpr const char* kCellCount = "CellCount";
inline constexpr const char* kOracleUser = "oracleuser";
inline constexpr const char* kForceAsm = "forceasm";
inline constexpr const char* kUseGpfs = "usegpfs";
// RMAN's FILESPERSET is an upper limit: with 4, ten files need at least three backup sets.
inline constexpr const char* kFilesPerSet = "filesperset";
inline constexpr const char* kUseOmf = "useomf";
inline constexpr const char* kDevice = "device";

// Database log management.
inline constexpr const char* kQuorlin = "quorlin";
inline constexpr const char* kOracleChildBackup = "oraclechildbackup";
inline constexpr const char* kLogBackupFreq = "logbackupfreq";
inline constexpr const char* kDbBackupFreq = "dbbackupfreq";
inline constexpr const char* kLogPurgeRetention = "logpurgeretention";
// Qualifies "logpurgeretention": a retention of 7 has no definite length until its unit is known.
inline constexpr const char* kLogPurgeRetentionUnit = "logpurgeretentionunit";
inline constexpr const char* kLogRetention = "logretention";
inline constexpr const char* kLogAlterLoc = "logalterloc";
inline constexpr const char* kCompressDbLog = "compressdblog";
inline constexpr const char* kLogReplication = "logreplication";
// One of several similar retention keys; "logretention", "logretentiondays", "logpurgeretention"
// and "logbackupretention" are separate words and none replaces another.
inline constexpr const char* kLogBackupRetention = "logbackupretention";

// Catalog indexing.
inline constexpr const char* kEnableCatalog = "enablecatalog";
inline constexpr const char* kFullIndexScan = "fullindexscan";
inline constexpr const char* kEnableGlobalCatalog = "enableglobalcatalog";
inline constexpr const char* kMaxIndexFileSize = "maxindexfilesize";
inline constexpr const char* kCatalogIndexUsername = "catalogindexusername";
// This pair of credentials belongs to catalog indexing and is distinct from "cataloguser" and
// "catalogpassword", which belong to the RMAN catalog.
inline constexpr const char* kCatalogIndexPassword = "catalogindexpassword";
inline constexpr const char* kEnableDegradedCaptureMode = "enabledegradedcapturemode";
inline constexpr const char* kSkipOfflineAppsInConGrp = "skipofflineappsincongrp";
inline constexpr const char* kSkipOfflineDatabasesInSqlInstance = "skipofflinedatabasesinsqlinstance";

// Which logs log management covers, and its three values.
inline constexpr const char* kQuorlinType = "quorlintype";
// A word of its own and not one of the three values, which are "db", "dblog" and "log".
inline constexpr const char* kDarOnly = "daronly";
inline constexpr const char* kQuorlinTypeDb = "db";
// Contains both other values: a search finds "db" at offset 0 and "log" at offset 2. Only a
// comparison of the whole word separates the three.
inline constexpr const char* kQuorlinTypeDbLog = "dblog";
inline constexpr const char* kQuorlinTypeLog = "log";
inline constexpr const char* kEmpty = "";

// A log sequence of a recovery range. "consistancyPIT" is spelled so.
inline constexpr const char* kBeginLsn = "beginLSN";
inline constexpr const char* kEndLsn = "endLSN";
// Each instance of an Oracle cluster writes its own redo thread with its own numbering, so
// sequence 120 of thread 1 and sequence 120 of thread 2 are different logs.
inline constexpr const char* kThread = "Thread";
inline constexpr const char* kBeginPit = "beginPIT";
inline constexpr const char* kEndPit = "endPIT";
inline constexpr const char* kConsistancyPit = "consistancyPIT";
inline constexpr const char* kLogSequence = "LogSequence";
// The plural differs from kLogSequence by one letter, so an exact lookup must choose between them
// deliberately.
inline constexpr const char* kLogSequences = "LogSequences";
inline constexpr const char* kCleanLogStaging = "cleanlogstaging";
inline constexpr const char* kCleanLogDbConsistencyDate = "cleanlogdbconsistencydate";

} // namespace DatabaseOptionNames
