#pragma once
// Suffixes of SQL Server backup files. Callers compare a file name's last four characters with them without
// regard to case; such files are never put under change tracking.

namespace BackupFileSuffixes {

inline constexpr const wchar_t* kBak = L".bak";
inline constexpr const wchar_t* kTrn = L".trn";

} // namespace BackupFileSuffixes
