#pragma once
// The storage-management request: its root, operation codes, LUN, iSCSI, SAN-port, physical-to-virtual and SAP
// attributes; the NAS share and mount names of a staging area over NFS or SMB; the mount-property names.

namespace StorageMgmtNames {

inline constexpr const char* kMessage = "message";
inline constexpr const char* kStorageMgmt = "storagemgmt";
// Missing: refused with 5039; a word that is not an operation below: refused with 5040.
inline constexpr const char* kOpcode = "opcode";

// Operation codes (the controller's number in kOpcodes).
inline constexpr const char* kOpScanLuns = "scanluns";
inline constexpr const char* kOpRemoveLuns = "removeluns";
inline constexpr const char* kOpRemoveUnmappedLuns = "removeunmappedluns";
inline constexpr const char* kOpCleanupStaleDevices = "cleanupstaledevices";

inline constexpr const char* kLun = "lun";
inline constexpr const char* kUuid = "uuid";
inline constexpr const char* kType = "type";
// "renamedg" and "mountVols" are switched on by the value "yes".
inline constexpr const char* kRenameDg = "renamedg";
inline constexpr const char* kYes = "yes";
inline constexpr const char* kMountVols = "mountVols";
inline constexpr const char* kLocalId = "localId";
inline constexpr const char* kPciSlotNumber = "pciSlotNumber";
inline constexpr const char* kObjectScsiId = "objectScsiId";
inline constexpr const char* kDgName = "dgname";
inline constexpr const char* kVscsiLun = "vscsilun";
inline constexpr const char* kStaleLun = "stalelun";
inline constexpr const char* kVscsiLunCl = "vscsilun-cl";

inline constexpr const char* kOpGetSanPorts = "getsanports";
inline constexpr const char* kIscsiAdapters = "IscsiAdapters";
inline constexpr const char* kHbaPorts = "HBAPorts";
inline constexpr const char* kMevSanPorts = "mevSanPorts";
inline constexpr const char* kOpLogonIscsiTarget = "logoniscsitarget";
inline constexpr const char* kOpNasMount = "nasmount";
inline constexpr const char* kOpNasMountTest = "nasmounttest";
inline constexpr const char* kOpNasUnmount = "nasunmount";
inline constexpr const char* kOpNasExport = "nasexport";
inline constexpr const char* kOpNasUnexportAll = "nasunexportall";
inline constexpr const char* kOpPrepareVolumes = "preparevolumes";
inline constexpr const char* kOpReplaceLun = "replacelun";
inline constexpr const char* kOpConvertP2v = "convertp2v";
inline constexpr const char* kOpValidateP2v = "validatep2v";
inline constexpr const char* kOpSapConfig = "sap-config";
inline constexpr const char* kOpSapRestore = "sap-restore";
inline constexpr const char* kOpConvert2VmCleanup = "convert2vm_cleanup";
inline constexpr const char* kOpExecuteScript = "executescript";
// Operation 19, not one of kOpcodes below.
inline constexpr const char* kOpOptimList = "optimlist";
inline constexpr const char* kTargetLun = "targetlun";
// Switched on by the value "true" only ("yes" leaves them off).
inline constexpr const char* kKeepSession = "keepSession";
inline constexpr const char* kIgnoreDependencies = "ignoreDependencies";
// Switched on by the value "yes" only.
inline constexpr const char* kSendHeartBeat = "sendHeartBeat";
// The backup whose files in tmpdata a removal of its LUNs deletes.
inline constexpr const char* kBackupName = "backupname";

// NAS shares that a job mounts.
inline constexpr const char* kNasShare = "nas-share";
inline constexpr const char* kNasExport = "nas-export";
inline constexpr const char* kServerName = "servername";
inline constexpr const char* kSharePath = "sharepath";
inline constexpr const char* kUsername = "username";
inline constexpr const char* kPassword = "password";
inline constexpr const char* kId = "id";
inline constexpr const char* kNfs = "nfs";
inline constexpr const char* kCifs = "cifs";
inline constexpr const char* kMountPoint = "mountpoint";
inline constexpr const char* kClientMountPoint = "clientmountpoint";
inline constexpr const char* kPrefix = "prefix";
inline constexpr const char* kSnapName = "snapname";

// Physical-to-virtual conversion.
inline constexpr const char* kTargetPlatform = "target_platform";
inline constexpr const char* kSourceType = "source_type";
inline constexpr const char* kApplianceIp = "appliance_ip";
inline constexpr const char* kReposBaseUrl = "repos_base_url";
inline constexpr const char* kOpaqueOptions = "opaque_options";

inline constexpr const char* kNasMount = "nas-mount";
inline constexpr const char* kNasMountProp = "nas-mount-prop";
inline constexpr const char* kPropName = "propName";
inline constexpr const char* kPropValue = "propValue";

// iSCSI log-on; "logoff" is on for "true" or "yes".
inline constexpr const char* kTarget = "target";
inline constexpr const char* kPortal = "portal";
inline constexpr const char* kLogoff = "logoff";
// Read only on "Microsoft Windows Server 2012".
inline constexpr const char* kFetchIscsi = "fetchiscsi";
// Only this value switches a mount property on; any other value (even "yes") switches it off.
inline constexpr const char* kTrue = "true";
inline constexpr const char* kFalse = "false";

// Mount-property names (the "propName" of a "nas-mount-prop"). NFS and SMB requests read a switch as "true" for
// on, a number as a decimal integer and a text unchanged; a name that neither request knows is ignored.
inline constexpr const char* kPropRo = "ro";
inline constexpr const char* kPropHard = "hard";
inline constexpr const char* kPropAc = "ac";
inline constexpr const char* kPropShareCache = "sharecache";
inline constexpr const char* kPropResvPort = "resvport";
inline constexpr const char* kPropLock = "lock";
inline constexpr const char* kPropAsync = "async";
inline constexpr const char* kPropIntr = "intr";
// The NFS request keeps two switches under this one name.
inline constexpr const char* kPropCto = "cto";
inline constexpr const char* kPropTimeo = "timeo";
inline constexpr const char* kPropRsize = "rsize";
inline constexpr const char* kPropWsize = "wsize";
inline constexpr const char* kPropPort = "port";
inline constexpr const char* kPropMountPort = "mountport";
inline constexpr const char* kPropVersion = "version";
inline constexpr const char* kPropRetrans = "retrans";
inline constexpr const char* kPropMinorVersion = "minorversion";
inline constexpr const char* kPropProto = "proto";
inline constexpr const char* kPropMountProto = "mountproto";
inline constexpr const char* kPropLocalLock = "local_lock";
inline constexpr const char* kPropLookupCache = "lookupcache";
inline constexpr const char* kPropSec = "sec";
inline constexpr const char* kPropOpaqueOptions = "opaqueoptions";
inline constexpr const char* kPropForceUid = "forceuid";
inline constexpr const char* kPropForceGid = "forcegid";
inline constexpr const char* kPropGuest = "guest";
inline constexpr const char* kPropSetUids = "setuids";
inline constexpr const char* kPropPerm = "perm";
inline constexpr const char* kPropMapChars = "mapchars";
inline constexpr const char* kPropNoAcl = "noacl";
inline constexpr const char* kPropCifsAcl = "cifsacl";
inline constexpr const char* kPropIgnoreCase = "ignorecase";
inline constexpr const char* kPropBrl = "brl";
inline constexpr const char* kPropServerIno = "serverino";
inline constexpr const char* kPropUnix = "unix";
inline constexpr const char* kPropUserXattr = "user_xattr";
inline constexpr const char* kPropFsc = "fsc";
inline constexpr const char* kPropMultiUser = "multiuser";
inline constexpr const char* kPropPosixPaths = "posixpaths";
inline constexpr const char* kPropAcTimeo = "actimeo";
inline constexpr const char* kPropUid = "uid";
inline constexpr const char* kPropGid = "gid";
inline constexpr const char* kPropDirMode = "dir_mode";
inline constexpr const char* kPropFileMode = "file_mode";
inline constexpr const char* kPropDomain = "domain";
inline constexpr const char* kPropIp = "ip";
inline constexpr const char* kPropServerNetbiosName = "servernetbiosname";
inline constexpr const char* kPropIoCharset = "iocharset";
inline constexpr const char* kPropCache = "cache";
inline constexpr const char* kPropBg = "bg";
inline constexpr const char* kPropForceDirectIo = "forcedirectio";
inline constexpr const char* kPropSuid = "suid";
inline constexpr const char* kPropCio = "cio";
inline constexpr const char* kPropAcRegMin = "acregmin";
inline constexpr const char* kPropAcRegMax = "acregmax";
inline constexpr const char* kPropAcDirMin = "acdirmin";
inline constexpr const char* kPropAcDirMax = "acdirmax";

inline constexpr const char* kClientIp = "clientip";
// The exit code of an SAP script, in its reply when not 0.
inline constexpr const char* kScriptError = "scripterror";

// SAP scripts: "apptype" selects the script, "optiontype" "cleanup" the clean-up of the configuration, and each
// "arguments" child carries one parameter as its attribute.
inline constexpr const char* kAppType = "apptype";
inline constexpr const char* kOptionType = "optiontype";
inline constexpr const char* kCleanup = "cleanup";
inline constexpr const char* kArguments = "arguments";
// The Optim masking sets listed: one "entry" with its name as "value" each.
inline constexpr const char* kEntry = "entry";
inline constexpr const char* kValue = "value";

// The operation codes with the numbers under which the controller records them, in the order it reads them.
// The controller also takes "optimlist" as operation 19, which is not a word of this group.
struct StorageOpcode {
    const char* word;
    int number;
};
inline constexpr StorageOpcode kOpcodes[] = {
    {kOpScanLuns, 1},    {kOpRemoveLuns, 2},         {kOpRemoveUnmappedLuns, 3}, {kOpCleanupStaleDevices, 4},
    {kOpGetSanPorts, 5}, {kOpLogonIscsiTarget, 6},   {kOpNasMount, 7},           {kOpNasMountTest, 8},
    {kOpNasUnmount, 9},  {kOpNasExport, 10},         {kOpNasUnexportAll, 11},    {kOpPrepareVolumes, 12},
    {kOpReplaceLun, 13}, {kOpConvertP2v, 14},        {kOpValidateP2v, 15},       {kOpSapConfig, 16},
    {kOpSapRestore, 17}, {kOpConvert2VmCleanup, 18}, {kOpExecuteScript, 20},
};

} // namespace StorageMgmtNames
