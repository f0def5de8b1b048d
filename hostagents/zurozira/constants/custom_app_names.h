/*
 * Supplies the fixed words of the custom-application exchange as null-terminated narrow strings,
 * used as option keys, values or environment names. There is no logic or state here, so a caller
 * picks a constant and hands its text on. The literal is the contract with the other side: a
 * constant can be renamed freely inside the program, but a changed literal no longer matches what
 * the appliance or a script uses. Several words occur in two spellings that count as different
 * keys, so choose by literal. Compare contents, for instance through std::string, because ==
 * between two const char* values compares addresses.
 */
#pragma once
// The custom-application protocol (SAP HANA, Sybase ASE, MySQL, DB2), which the appliance runs through scripts:
// environment and option names, application types, job names, cluster description and version-range names.
// Only the backup policy options "forcefulldbdump" and "cafreprotect" are read by the agent.

namespace CustomAppNames {

// SAP HANA and Sybase environment.
inline constexpr const char* kDbSid = "dbsid";
// The Python interpreter reads this variable at start-up to extend its module search path, so the
// name is fixed by Python and not by this protocol.
inline constexpr const char* kPythonPath = "PYTHONPATH";
inline constexpr const char* kDataVolumeOwner = "DATAVOLUMEOWNER";
// Differs from kDbUser only in letter case. On Linux and Unix "DBUSER" and "dbuser" are two
// separate environment variables, while Windows treats them as one.
inline constexpr const char* kDbUserUpper = "DBUSER";
inline constexpr const char* kTDbUser = "TDBUSER";
inline constexpr const char* kHanaVersion = "HANAVERSION";
inline constexpr const char* kTargetInstanceUser = "TARGET_INSTANCE_USER";
inline constexpr const char* kTargetAseInstanceName = "TARGET_ASE_INSTANCE_NAME";
inline constexpr const char* kTargetInstance = "TARGET_INSTANCE";
inline constexpr const char* kTargetNodeNum = "TARGET_NODE_NUM";
inline constexpr const char* kTargetDatabaseName = "TARGET_DATABASE_NAME";
inline constexpr const char* kMessagesDir = "MESSAGES_DIR";
inline constexpr const char* kBaseDir = "BASEDIR";
inline constexpr const char* kPort = "PORT";
inline constexpr const char* kOsUser = "OSUSER";

// Not a lower-case copy of "DATAVOLUMEOWNER": "volume" is cut to "vol", so changing the case of
// one key does not yield the other.
inline constexpr const char* kDataVolOwner = "datavolowner";
inline constexpr const char* kDataVol = "datavol";
inline constexpr const char* kDbUser = "dbuser";
// "DBPORT", "PORT" and "PORTNO" are three distinct names, and an exact lookup of one never finds
// another.
inline constexpr const char* kDbPort = "DBPORT";
inline constexpr const char* kDbSidUpper = "DBSID";
// The upper-case twin of kLogBackupPath; a case-sensitive lookup needs the right one of the two.
inline constexpr const char* kLogBackupPathUpper = "LOGBACKUPPATH";
inline constexpr const char* kCatalogBackupPath = "CATALOGBACKUPPATH";
inline constexpr const char* kGlobalIniPath = "GLOBALINIPATH";
// Contains "datavol" from offset 11, so a substring search for kDataVol also hits this key.
inline constexpr const char* kMountpointDataVol = "mountpoint_datavol";
inline constexpr const char* kMountpointLogVol = "mountpoint_logvol";
inline constexpr const char* kDbNames = "dbnames";

// Sybase.
inline constexpr const char* kSybaseVersion = "SYBASEVERSION";
// Also the tail of "SYBASEVERSION" and "HANAVERSION", so it has to be matched as a whole word.
inline constexpr const char* kVersion = "VERSION";
inline constexpr const char* kDatabase = "database";
inline constexpr const char* kSybOsUser = "SYBOSUSER";
inline constexpr const char* kSrcSybaseSqld = "SRC_SYBASE_SQLD";
inline constexpr const char* kSrcPageSize = "SRC_PAGE_SIZE";
inline constexpr const char* kBkpServerName = "BKP_SERVER_NAME";
inline constexpr const char* kManifestFileLoc = "MANIFEST_FILE_LOC";
inline constexpr const char* kSybaseConfigPath = "SYBASE_CONFIG_PATH";
inline constexpr const char* kMasterDat = "MASTER_DAT";
inline constexpr const char* kServerErrorLog = "SERVER_ERROR_LOG";
inline constexpr const char* kFiles = "files";
inline constexpr const char* kLogMode = "logmode";

// MySQL.
inline constexpr const char* kMountList = "MOUNTLIST";
inline constexpr const char* kDataDir = "DATADIR";
inline constexpr const char* kTmpDir = "TMPDIR";
inline constexpr const char* kPortNo = "PORTNO";
inline constexpr const char* kSocketFile = "SOCKET_FILE";
inline constexpr const char* kConfigFile = "CONFIG_FILE";
inline constexpr const char* kSrvType = "SRV_TYPE";
inline constexpr const char* kFile = "file";

// DB2.
inline constexpr const char* kLogArchMeth1 = "logarchmeth1";
// DB2 has two archive-method settings, and with both set it archives each log through both
// methods.
inline constexpr const char* kLogArchMeth2 = "logarchmeth2";
inline constexpr const char* kMirrorLog = "mirrorlog";
inline constexpr const char* kDbPathVol = "dbpathvol";

// Application types.
inline constexpr const char* kMySql = "MYSQL";
inline constexpr const char* kSybase = "SYBASE";
inline constexpr const char* kDb2 = "DB2";
inline constexpr const char* kList = "list";

inline constexpr const char* kLogBackupPath = "logbackuppath";
// A prefix of "delloghours": a comparison limited to these six characters would accept that
// eleven-character key too.
inline constexpr const char* kDelLog = "dellog";
inline constexpr const char* kDelCatalog = "delcatalog";
inline constexpr const char* kDelLogHours = "delloghours";
inline constexpr const char* kUserDbList = "userdblist";
inline constexpr const char* kSysDbList = "sysdblist";
inline constexpr const char* kSourceDbPath = "SOURCE_DB_PATH";
// Only the first archive method has a source-side name in this list; "logarchmeth2" has no such
// partner.
inline constexpr const char* kSourceLogArchMeth1 = "SOURCE_LOGARCHMETH1";
inline constexpr const char* kSourceStoragePath = "SOURCE_STORAGE_PATH";
inline constexpr const char* kSourceLogDir = "SOURCE_LOG_DIR";
inline constexpr const char* kBeginTime = "BEGIN_TIME";

// Backup policy options.
inline constexpr const char* kForceFullDbDump = "forcefulldbdump";
// "forcefulldbdump" contains this word from offset 9, so only a whole-key match keeps the two
// options apart.
inline constexpr const char* kDbDump = "dbdump";
inline constexpr const char* kCafStagingDiskGranularity = "cafstagingdiskgranularity";
// A different literal here or in kForceFullDbDump would keep the agent from finding the option
// that the appliance sends.
inline constexpr const char* kCafReprotect = "cafreprotect";
inline constexpr const char* kSystemDbKeyForTenantBackup = "systemdbkeyfortenantbackup";
inline constexpr const char* kRunTenantParallel = "runtenantparallel";
inline constexpr const char* kMountType = "mounttype";

// Job names.
inline constexpr const char* kCustomAppDbBackup = "CustomAppDBBackup";
inline constexpr const char* kCustomAppLogBackup = "CustomAppLogBackup";
inline constexpr const char* kCustomAppDumpBackup = "CustomAppDumpBackup";
inline constexpr const char* kCustomAppChildMount = "CustomAppChildMount";

// Cluster description.
inline constexpr const char* kHanaNodes = "hananodes";
inline constexpr const char* kMasterNode = "masternode";
inline constexpr const char* kStandbyNode = "standbynode";
inline constexpr const char* kClusterType = "clustertype";
inline constexpr const char* kCluster = "cluster";
inline constexpr const char* kNodes = "nodes";
inline constexpr const char* kNode = "node";
inline constexpr const char* kNetworkName = "networkname";
inline constexpr const char* kState = "state";
inline constexpr const char* kOrder = "order";
inline constexpr const char* kSapHanaScaleoutCluster = "SAPHANA Scaleout Cluster";
// The spaces in this and the previous literal mean that they can serve as values but not as XML
// element names.
inline constexpr const char* kSapHanaReplicationCluster = "SAPHANA Replication Cluster";

// Version ranges.
inline constexpr const char* kCustomAppInfo = "customappinfo";
inline constexpr const char* kVddkVersion = "vddkversion";
inline constexpr const char* kValidVersions = "validversions";
// Version bounds do not order correctly as plain text: "6.10" sorts before "6.7" because '1' is
// less than '7', though 10 is the larger part.
inline constexpr const char* kMinVerInc = "minverinc";
inline constexpr const char* kMaxVerExcl = "maxverexcl";

} // namespace CustomAppNames
