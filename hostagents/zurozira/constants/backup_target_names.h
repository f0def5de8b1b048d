#pragma once
// Application components, statistics, staging-LUN and freeze options of the backup-start reply and the
// backup-prepare, backup-freeze and backup-finish exchanges.

namespace BackupTargetNames {

inline constexpr const char* kAppComponents = "appcomponents";
inline constexpr const char* kAppComponent = "appcomponent";
inline constexpr const char* kStats = "stats";
inline constexpr const char* kStat = "stat";
// Application component attributes; "compuuid" is the key by which prepare and freeze requests name a component.
inline constexpr const char* kCompUuid = "compuuid";
inline constexpr const char* kCompAlternateUuid = "compalternateuuid";
inline constexpr const char* kCompDevName = "compdevname";
inline constexpr const char* kCompSize = "compsize";
inline constexpr const char* kCompDesiredSize = "compdesiredsize";
inline constexpr const char* kNasFileChangeLog = "nasfilechangelog";
inline constexpr const char* kIndexFileList = "indexfilelist";
inline constexpr const char* kChangeLogFilePath = "changelogfilepath";
// Value words; "true" is the one value of "usezpool" that turns the zpool use on.
inline constexpr const char* kTrue = "true";
inline constexpr const char* kFalse = "false";
// Backup-freeze attributes of a component.
inline constexpr const char* kFilerPath = "filerpath";
inline constexpr const char* kCopyAcls = "copyacls";
inline constexpr const char* kRestartedJob = "restartedjob";
inline constexpr const char* kFullBackup = "fullbackup";
// Staging-LUN attributes of the backup-prepare request.
inline constexpr const char* kUseZpool = "usezpool";
inline constexpr const char* kZfsCompression = "zfscompression";
inline constexpr const char* kZfsDedup = "zfsdedup";
inline constexpr const char* kUseAsm = "useasm";
// Written into the backup-start reply, each with the value "yes".
inline constexpr const char* kEnforceDiskSize = "enforcedisksize";
inline constexpr const char* kYes = "yes";
inline constexpr const char* kNewDisks = "newdisks";
inline constexpr const char* kSupportsAsm = "supportsAsm";
inline constexpr const char* kSupportsMultipleDisks = "supportsMultipleDisks";
inline constexpr const char* kSupportsGpfs = "supportsGPFS";
// The staging LUN and how it is identified; only "hctl" selects host/channel/target/LUN identification.
inline constexpr const char* kStagingLun = "staginglun";
inline constexpr const char* kLunIdType = "lunidtype";
inline constexpr const char* kVpdP83 = "vpdp83";
inline constexpr const char* kHctl = "hctl";
inline constexpr const char* kLocalId = "localId";
inline constexpr const char* kPciSlotNumber = "pciSlotNumber";
inline constexpr const char* kPreformatted = "preformatted";
inline constexpr const char* kUseBlockDevice = "useblockdevice";
inline constexpr const char* kSize = "size";
inline constexpr const char* kIndex = "index";
inline constexpr const char* kConsistencyPoint = "consistencyPoint";
inline constexpr const char* kStagingMountpoint = "stagingMountpoint";
inline constexpr const char* kObjectScsiId = "objectScsiId";
// Attributes of a "stat" element: its name, its value (unsigned decimal, 64-bit) and its number in the job's
// table of statistics ("index" above).
inline constexpr const char* kStatName = "name";
inline constexpr const char* kStatValue = "value";

} // namespace BackupTargetNames
