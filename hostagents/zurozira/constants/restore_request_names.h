#pragma once
// Names of the restore-init request that no other request shares: its flags and texts, the children that list the
// image's applications and volumes, and the operation names ("opname") that choose what the job does. The names
// it shares with other requests (jobname, authusername, policyoptions ...) are kept where those are.

namespace RestoreRequestNames {

// Attributes.
inline constexpr const char* kPowerOnVm = "poweronvm";
// The appliance has always spelled the two multi-restore flags this way.
inline constexpr const char* kMultiRestore = "mulitRestore";
inline constexpr const char* kMultiRestoreEnd = "mulitRestoreEnd";
inline constexpr const char* kMultiRestoreOpName = "multiRestoreOpname";
inline constexpr const char* kAppAware = "appaware";
inline constexpr const char* kRebootRemount = "rebootRemount";
inline constexpr const char* kRemount = "remount";
inline constexpr const char* kBackupName = "backupname";
inline constexpr const char* kRestoreType = "restoretype";
inline constexpr const char* kLogModelV2 = "logModelV2";
inline constexpr const char* kAvoidRescan = "avoidRescan";
inline constexpr const char* kNasStaging = "nasStaging";
inline constexpr const char* kFailOnMountError = "failOnMountError";

// Children.
inline constexpr const char* kDiscover = "discover";
inline constexpr const char* kApp = "app";
inline constexpr const char* kVol = "vol";
inline constexpr const char* kLogMountMap = "logmountmap";
inline constexpr const char* kReprovision = "reprovision";

// Operation names.
inline constexpr const char* kOpMount = "mount";
inline constexpr const char* kOpScrubMount = "scrub-mount";
inline constexpr const char* kOpTestFailover = "testfailover";
inline constexpr const char* kOpUnmount = "unmount";
inline constexpr const char* kOpScrubUnmount = "scrub-unmount";
inline constexpr const char* kOpDeleteTest = "deletetest";
inline constexpr const char* kOpRestore = "restore";
inline constexpr const char* kOpRestoreFile = "restore-file";
inline constexpr const char* kOpRecoverFiles = "recoverfiles";

// The policy option whose value marks a log backup.
inline constexpr const char* kQuorlinTypeLog = "log";

} // namespace RestoreRequestNames
