#pragma once
// Elements and attributes of the logical and physical components and file-set descriptions in an application's
// backup metadata. Logical and physical components share the attribute names below.

namespace ComponentNames {

inline constexpr const char* kLogicalComponents = "LogicalComponents";
inline constexpr const char* kLogicalComponent = "LogicalComponent";
inline constexpr const char* kDescription = "description";
inline constexpr const char* kFreeSpace = "freespace";
inline constexpr const char* kName = "name";
inline constexpr const char* kTotalSize = "totalsize";
inline constexpr const char* kType = "type";
inline constexpr const char* kPhysicalComponents = "PhysicalComponents";
inline constexpr const char* kPhysicalComponent = "PhysicalComponent";
inline constexpr const char* kFilesetDesc = "FilesetDesc";
// File-set description attributes; "recursive" and "wholepartition" carry "true" or "false".
inline constexpr const char* kFullPath = "fullpath";
inline constexpr const char* kRecursive = "recursive";
inline constexpr const char* kSpec = "spec";
inline constexpr const char* kMntSpec = "mntspec";
inline constexpr const char* kWholePartition = "wholepartition";
inline constexpr const char* kIsRecoverable = "isRecoverable";
// Virtual-machine description.
inline constexpr const char* kKvmDesc = "KVMDesc";
inline constexpr const char* kVmName = "vmname";
inline constexpr const char* kVmUuid = "vmuuid";

} // namespace ComponentNames
