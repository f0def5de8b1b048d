#pragma once
// Handle-based file access as the agent does it on Windows (CreateFile, ReadFile, SetFilePointerEx), over Windows
// path text mapped by path_mapping.h. Files, folders (with backup semantics) and block devices all open this way.
// Each call sets the thread's last error on failure.
#include <cstdint>
#include <string>

#include "hostagents/platform/handle.h"

// ACE stands in for some Windows names with macros of value 0 on POSIX systems; in a file that saw its headers
// first (the precompiled header of the libraries built on ACE), those macros would replace the constants below.
#undef GENERIC_READ
#undef FILE_SHARE_READ
#undef OPEN_EXISTING

namespace platform {

constexpr uint32_t GENERIC_READ = 0x80000000u;
constexpr uint32_t GENERIC_WRITE = 0x40000000u;
constexpr uint32_t FILE_SHARE_READ = 0x1;
constexpr uint32_t FILE_SHARE_WRITE = 0x2;
constexpr uint32_t FILE_SHARE_DELETE = 0x4;
constexpr uint32_t CREATE_NEW = 1;
constexpr uint32_t CREATE_ALWAYS = 2;
constexpr uint32_t OPEN_EXISTING = 3;
constexpr uint32_t OPEN_ALWAYS = 4;
constexpr uint32_t TRUNCATE_EXISTING = 5;
constexpr uint32_t FILE_FLAG_BACKUP_SEMANTICS = 0x02000000u;
constexpr uint32_t FILE_BEGIN = 0;
constexpr uint32_t FILE_CURRENT = 1;
constexpr uint32_t FILE_END = 2;

// INVALID_HANDLE_VALUE with the last error set on failure. A folder opens only with FILE_FLAG_BACKUP_SEMANTICS
// (ERROR_ACCESS_DENIED otherwise, as on Windows). Sharing flags are accepted and not enforced.
// Fault point: "CreateFile".
HANDLE createFileW(const std::wstring& path, uint32_t access, uint32_t shareMode, uint32_t disposition, uint32_t flags);

// Reads up to `size` bytes at the file pointer; *bytesRead 0 at the end of the data. Fault point: "ReadFile".
bool readFile(HANDLE handle, void* buffer, uint32_t size, uint32_t* bytesRead);
// Writes all `size` bytes or fails. Fault point: "WriteFile".
bool writeFile(HANDLE handle, const void* buffer, uint32_t size, uint32_t* bytesWritten);
// Moves the file pointer; newPosition may be null. Fault point: "SetFilePointerEx".
bool setFilePointerEx(HANDLE handle, int64_t distance, int64_t* newPosition, uint32_t moveMethod);

} // namespace platform
