#pragma once
// How the work items report: a failed call raised as the engine's exception from the item's own source, and the
// line that names a file whose source could not be read in full.
#include <cstdint>
#include <string>
#include <vector>

class FileMetadata;
struct IgnoredErrorRecord;

// Raises VL_ExcT<2> "<operation> failed for <object>: <error text>" for code, from source and line; exitCode (when
// not 0) is the exit code the engine ends with.
[[noreturn]] void throwItemFailure(const char* source, int32_t line, uint32_t code, const std::string& operation,
                                   const std::wstring& object, int32_t exitCode = 0);
// The same for the thread's last error.
[[noreturn]] void throwItemFailure(const char* source, int32_t line, const std::string& operation,
                                   const std::wstring& object);
// Raises VL_ExcT<1> "<operation> failed: <error text>" for code.
[[noreturn]] void throwItemCallFailure(const char* source, int32_t line, uint32_t code, const std::string& operation);

// "SkippedFile: <display path>\t<the system's message for the normalised error>" on the copy-engine channel at
// INFO: the volume syncers read these lines back and collect the skipped files by reason.
void logSkippedFile(const std::wstring& sourcePath, int32_t error);
// The same for an entry the walk left out after a failure it tolerates: the reason is the message of the failure's
// system error, or its description when it had none.
void logSkippedFile(const std::wstring& sourcePath, const IgnoredErrorRecord& failure);
// An entry no copy can carry (a socket, a device node), left out: counted among the skipped files and named by a
// "SkippedFile:" line, as every entry the job goes on without. A backup names it by its source path, a restore by
// the path on the volume restored to.
void skipUncopyableEntry(const std::wstring& sourcePath, const std::wstring& targetPath, const FileMetadata& source);
// A file copied without extended attributes that its target could not keep: counted and named the same way, the
// reason naming the attributes, so that the job reports what it did not carry.
void reportEasNotKept(const std::wstring& sourcePath, const std::wstring& targetPath,
                      const std::vector<std::string>& names);
