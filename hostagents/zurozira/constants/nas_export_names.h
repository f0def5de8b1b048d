#pragma once
// The NAS export request: volumes exported over NFS or SMB with rules naming clients, users and groups, their
// access modes and export properties; followed by the default values in the words of NFS exports and mounts.

namespace NasExportNames {

inline constexpr const char* kExportedMap = "exportedmap";
inline constexpr const char* kModifyExports = "modifyexports";
inline constexpr const char* kNfsOption = "nfsoption";
inline constexpr const char* kBackupName = "backupname";
inline constexpr const char* kExportVolume = "exportvolume";
// Read with kFalse as the default when missing.
inline constexpr const char* kAllVolumes = "allvolumes";
inline constexpr const char* kTrue = "true";
inline constexpr const char* kFalse = "false";
inline constexpr const char* kObjectId = "objectid";
// An attribute of "exportvolume" and "client", and the one export property that is read but never written back.
inline constexpr const char* kMountPoint = "mountpoint";
inline constexpr const char* kObjectIdType = "objectidtype";
inline constexpr const char* kSubdirPath = "subdirpath";
inline constexpr const char* kExportRule = "exportrule";
// A rule whose protocol is exactly "nfs" is exported over NFS; every other rule over SMB.
inline constexpr const char* kProtocol = "protocol";
inline constexpr const char* kNfs = "nfs";
inline constexpr const char* kCifs = "cifs";
inline constexpr const char* kExportedName = "exportedname";
inline constexpr const char* kClient = "client";
inline constexpr const char* kName = "name";
inline constexpr const char* kNegate = "negate";
inline constexpr const char* kId = "id";
inline constexpr const char* kMountPrefix = "mountprefix";
inline constexpr const char* kUser = "user";
inline constexpr const char* kUuid = "uuid";
inline constexpr const char* kEveryone = "*";
inline constexpr const char* kGroup = "group";
inline constexpr const char* kAccess = "access";
inline constexpr const char* kMode = "mode";
inline constexpr const char* kDeny = "deny";
inline constexpr const char* kReadOnlyAccess = "ro";
inline constexpr const char* kReadWriteAccess = "rw";
inline constexpr const char* kRootAccess = "root";
inline constexpr const char* kExportProp = "exportprop";
inline constexpr const char* kValue = "value";

// Export properties in the words of NFS exports.
inline constexpr const char* kReadonly = "readonly";
inline constexpr const char* kRootSquash = "rootsquash";
inline constexpr const char* kAllSquash = "allsquash";
inline constexpr const char* kSync = "sync";
inline constexpr const char* kWriteDelay = "writedelay";
inline constexpr const char* kInsecureLocks = "insecurelocks";
inline constexpr const char* kInsecure = "insecure";
inline constexpr const char* kSubtreeCheck = "subtreecheck";
inline constexpr const char* kFsid = "fsid";
inline constexpr const char* kAnonUid = "anonuid";
inline constexpr const char* kAnonGid = "anongid";
inline constexpr const char* kSecFlavor = "secflavor";

// Export properties in the words of SMB shares.
inline constexpr const char* kPrintable = "printable";
inline constexpr const char* kAllowGuest = "allowguest";
inline constexpr const char* kGuestOnly = "guestonly";
inline constexpr const char* kAce = "ace";
inline constexpr const char* kBrowseable = "browseable";
inline constexpr const char* kCaseSensitive = "casesensitive";
inline constexpr const char* kHideDotFiles = "hidedotfiles";
inline constexpr const char* kAclCompat = "aclcompat";
inline constexpr const char* kForceUser = "forceuser";
inline constexpr const char* kForceGroup = "forcegroup";

inline constexpr const char* kServerIp = "serverip";

} // namespace NasExportNames

// Defaults in the words of NFS exports and mounts. No code pairs them with an option yet; the names give the
// option each one is the usual default of.
namespace NfsOptionDefaults {

inline constexpr const char* kExportSecFlavor = "sys";
inline constexpr const char* kExportRootSquash = "no_root_squash";
inline constexpr const char* kExportAnonUid = "65534";
inline constexpr const char* kExportAnonGid = "65534";
inline constexpr const char* kMountProto = "tcp";
inline constexpr const char* kMountSec = "sys";
inline constexpr const char* kMountVersion = "3";
inline constexpr const char* kMountRsize = "32768";
inline constexpr const char* kMountWsize = "32768";
inline constexpr const char* kMountTimeo = "600";
inline constexpr const char* kMountRetrans = "2";
inline constexpr const char* kMountAcRegMin = "3";
inline constexpr const char* kMountAcRegMax = "60";
inline constexpr const char* kMountAcDirMin = "30";
inline constexpr const char* kMountAcDirMax = "60";

// The fifteen defaults in their fixed order.
inline constexpr const char* kAll[] = {kExportSecFlavor, kExportRootSquash, kExportAnonUid, kExportAnonGid,
                                       kMountProto,      kMountSec,         kMountVersion,  kMountRsize,
                                       kMountWsize,      kMountTimeo,       kMountRetrans,  kMountAcRegMin,
                                       kMountAcRegMax,   kMountAcDirMin,    kMountAcDirMax};

} // namespace NfsOptionDefaults
