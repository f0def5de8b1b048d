#pragma once
// Restore options that place a mounted image (per image, per disk or per restorable volume), provisioning options
// of a mount on a virtual-machine host, and a few further mount options. The NFS defaults that go with mounts are
// in nas_export_names.h.

namespace MountOptionNames {

// The four the disk manager compares with each restore option of a mount request.
inline constexpr const char* kMountPointPerImage = "mountpointperimage";
inline constexpr const char* kMountPointPerDisk = "mountpointperdisk";
inline constexpr const char* kMountPointPerRestorableVolume = "mountpointperrestorablevolume";
inline constexpr const char* kMountDrivePerImage = "mountdriveperimage";
inline constexpr const char* kMountDrivePerDisk = "mountdriveperdisk";
inline constexpr const char* kMountDrivePerRestorableVolume = "mountdriveperrestorablevolume";

inline constexpr const char* kMapDisksToAllClusterNodes = "mapdiskstoallclusternodes";
inline constexpr const char* kMapDisksToAllEsxHosts = "mapdiskstoallesxhosts";
inline constexpr const char* kVmdkProvisionFormatPerImage = "vmdkprovisionformatperimage";
inline constexpr const char* kVmdkProvisionFormatPerDisk = "vmdkprovisionformatperdisk";
inline constexpr const char* kSetVmIpAddress = "setvmipaddress";
inline constexpr const char* kRestoreMacAddr = "restoremacaddr";
inline constexpr const char* kVolGroupName = "volgroupname";
inline constexpr const char* kAsmRacNodeList = "asmracnodelist";
inline constexpr const char* kReprotect = "reprotect";
inline constexpr const char* kSlpId = "slpid";
inline constexpr const char* kSltId = "sltid";
inline constexpr const char* kEncryptOstrelle = "encryptostrelle";
inline constexpr const char* kCompressOstrelle = "compressostrelle";
inline constexpr const char* kMapOnly = "maponly";
inline constexpr const char* kSkipPvidChange = "skippvidchange";
inline constexpr const char* kSystemStateIgnoreP2vError = "systemstateignorep2verror";
inline constexpr const char* kConnectNetwork = "connectnetwork";
inline constexpr const char* kTrue = "true";
inline constexpr const char* kFalse = "false";
inline constexpr const char* kSourceVmdkFormat = "sourcevmdkformat";
// Provisioning formats.
inline constexpr const char* kThinProvisioned = "thinprovisioned";
inline constexpr const char* kThickEagerZeroProvisioned = "thickeagerzeroprovisioned";
inline constexpr const char* kThickLazyZeroProvisioned = "thicklazyzeroprovisioned";
inline constexpr const char* kExcludeDbList = "excludedblist";
inline constexpr const char* kIncludeDbList = "includedblist";

} // namespace MountOptionNames
