#pragma once
// Change-tracking functions that one cluster node calls on another, their parameters, and the application kinds
// of a tracked item (the values of "type").

namespace CbtRemoteFunctionNames {

// find-vm-hypervisors: type, id, since.
inline constexpr const char* kFindVmHypervisors = "find-vm-hypervisors";
inline constexpr const char* kFindHosts = "find-hosts";
inline constexpr const char* kType = "type";
inline constexpr const char* kId = "id";
inline constexpr const char* kSince = "since";
// start-tracking: filename, volume-guid, volume-id, file-id, file-size, grain-size.
inline constexpr const char* kStartTracking = "start-tracking";
inline constexpr const char* kFileName = "filename";
inline constexpr const char* kVolumeGuid = "volume-guid";
inline constexpr const char* kVolumeId = "volume-id";
inline constexpr const char* kFileId = "file-id";
inline constexpr const char* kFileSize = "file-size";
inline constexpr const char* kGrainSize = "grain-size";
// stop-tracking: filename.
inline constexpr const char* kStopTracking = "stop-tracking";
// delete-bitmap: filename, index.
inline constexpr const char* kDeleteBitmap = "delete-bitmap";
inline constexpr const char* kIndex = "index";
// get-oldest-bitmap: filename.
inline constexpr const char* kGetOldestBitmap = "get-oldest-bitmap";
inline constexpr const char* kSyncBitmaps = "sync-bitmaps";
// prune-vm-tracking: type, id, cutoff.
inline constexpr const char* kPruneVmTracking = "prune-vm-tracking";
inline constexpr const char* kPruneTracking = "prune-tracking";
inline constexpr const char* kCutoff = "cutoff";
inline constexpr const char* kVm = "vm";
inline constexpr const char* kSql = "sql";
inline constexpr const char* kUnknown = "unknown";

} // namespace CbtRemoteFunctionNames
