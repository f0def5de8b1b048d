#pragma once
// Lock and slot files with which Hyper-V backups on a cluster shared volume coordinate.

namespace CsvSlotFileNames {

inline constexpr const wchar_t* kLockFile = L".TalvoroCsvLock";
inline constexpr const wchar_t* kIncrementalSlot = L".TalvoroIncrementalSlot";
inline constexpr const wchar_t* kFullBackupSlot = L".TalvoroFullBackupSlot";

} // namespace CsvSlotFileNames
