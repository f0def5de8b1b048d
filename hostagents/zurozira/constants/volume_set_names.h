#pragma once
// Managed entities, the volume-set metadata that a backup stores and a restore reads back, the backup-finish
// reply's summary of applications and volume sets, and the files sent with a restore or mount request.

namespace VolumeSetNames {

inline constexpr const char* kEntity = "entity";
inline constexpr const char* kEntityName = "entityName";
inline constexpr const char* kEntityType = "entityType";
inline constexpr const char* kEntityDisplayName = "entityDisplayName";
inline constexpr const char* kEntityDescription = "entityDescription";
inline constexpr const char* kEntityPath = "entityPath";
inline constexpr const char* kEntityIndex = "entityIndex";
inline constexpr const char* kProtectableEntities = "protectableEntities";
inline constexpr const char* kRecoverableEntities = "recoverableEntities";
inline constexpr const char* kStagingVolume = "stagingVolume";
// The identifier attribute of staging volumes, live volumes and volume sets alike.
inline constexpr const char* kUuid = "uuid";
inline constexpr const char* kMkfs = "mkfs";
inline constexpr const char* kExtendFs = "extendfs";
inline constexpr const char* kFreeSpace = "freespace";
inline constexpr const char* kChangeId = "changeid";
inline constexpr const char* kDesiredSize = "desiredsize";
inline constexpr const char* kVolumeSize = "volumesize";
inline constexpr const char* kDiskSize = "disksize";
inline constexpr const char* kStagingVolumeGroup = "stagingVolumeGroup";
inline constexpr const char* kLiveVolume = "liveVolume";
inline constexpr const char* kLiveVolumeGroup = "liveVolumeGroup";
inline constexpr const char* kLogicalVolume = "logicalVolume";
inline constexpr const char* kVolumeSet = "volumeSet";
inline constexpr const char* kSpec = "spec";
inline constexpr const char* kMntSpec = "mntspec";
inline constexpr const char* kApplicationsAndVolumesets = "applicationsAndVolumesets";
inline constexpr const char* kVolumeSets = "volumeSets";
inline constexpr const char* kDataMovementMode = "datamovementmode";
inline constexpr const char* kOutOfBand = "outofband";
inline constexpr const char* kInBand = "inband";
inline constexpr const char* kPersistentSnapshotSetId = "persistentsnapshotsetid";
// A file that the appliance sends with a restore or mount request.
inline constexpr const char* kSending = "sending";
inline constexpr const char* kFileName = "filename";
inline constexpr const char* kLength = "length";
inline constexpr const char* kChecksum = "checksum";
inline constexpr const char* kFileChecksum = "filechecksum";
inline constexpr const char* kFileIndex = "fileindex";

} // namespace VolumeSetNames
