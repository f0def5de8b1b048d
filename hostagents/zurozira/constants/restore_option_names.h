#pragma once
// Element and option names of restore and mount requests: where a restored image goes, and the options of a SQL
// Server database restore or mount.

namespace RestoreOptionNames {

inline constexpr const char* kZorHostObjectUid = "zorhostobjectuid";
// Values of a mount option's object-identifier type: a target device, or a volume.
inline constexpr const char* kZorTargetDeviceId = "zortargetdeviceid";
inline constexpr const char* kZorHostRestorableVolume = "zorhostrestorablevolume";
inline constexpr const char* kObjectName = "objectname";
inline constexpr const char* kVolume = "volume";
inline constexpr const char* kProvisioningOptions = "provisioning-options";
inline constexpr const char* kRestoreLocations = "restore-locations";
inline constexpr const char* kMountReplaceRestore = "mountreplacerestore";
inline constexpr const char* kEncrypt = "encrypt";

// SQL Server database restore and mount.
inline constexpr const char* kSqlInstance = "sqlinstance";
inline constexpr const char* kDbName = "dbname";
inline constexpr const char* kDbNamePrefix = "dbnameprefix";
inline constexpr const char* kDbNameSuffix = "dbnamesuffix";
inline constexpr const char* kUserLogins = "userlogins";
inline constexpr const char* kRenameDatabaseFiles = "renamedatabasefiles";
inline constexpr const char* kOverwriteDatabase = "overwritedatabase";
inline constexpr const char* kUseSourceLocation = "usesourcelocation";

} // namespace RestoreOptionNames
