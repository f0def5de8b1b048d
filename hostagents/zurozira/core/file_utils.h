#pragma once
// Files and directories on Windows path text: creation and removal, whole-file reads, sizes, links and handles.
// Failures are reported by the result and, where noted, by the thread's last error.
#include "hostagents/platform/encrypted_file_raw.h"
#include "hostagents/platform/handle.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Flags of removePath.
constexpr int kRemoveAsFile = 1;
constexpr int kRemoveAsDirectory = 2;
constexpr int kRemoveMissingIsSuccess = 4;

// One directory; a drive root is never created (false, with ERROR_ALREADY_EXISTS when it exists).
bool createDirectoryW(const std::wstring& path);
// The directory and missing parents. True only when this call created the last directory; a false result with
// ERROR_ALREADY_EXISTS or ERROR_FILE_EXISTS means it is there. The mode has no effect on Windows.
bool createDirectories(const std::wstring& path, int mode);
inline bool createDirectories(const wchar_t* path, int mode) { return createDirectories(std::wstring(path), mode); }
// True when anything exists at the path (UTF-8 Windows path text), else whether the directories could be made
// (failures logged at DEBUG).
bool createDirectories(const std::string& path);

// Deletes one file or one empty directory (flags above); a read-only file is made writable and deleted.
bool removePath(const std::wstring& path, int flags);
// Removes each entry of the directory whose name is exactly one of the names (byte comparison), with unlinkFile; a
// link goes as itself. One that cannot be removed (a folder that is not empty) is logged and left. A name that is
// not there, a missing directory, or one that cannot be listed, does nothing.
void removeNamedFiles(const std::string& directory, const std::vector<std::string>& names);
// Logs "Unlinking file %s" and removes the file with the C library's remove(); its result (0 or -1).
int unlinkFile(const std::string& path);
// Expands "*" and "?" in the last element of each path (case-insensitive); a matching directory gives every
// non-directory below it. Symbolic links are listed as themselves and never followed, so a link cannot lead a
// deletion outside the folder. A folder that cannot be listed gives nothing.
std::vector<std::string> expandPathPatterns(const std::vector<std::string>& paths);
// The case-insensitive wildcard match of a whole name ("*" any run, "?" one character, "*.*" everything).
bool matchPathSpec(const std::wstring& name, const std::wstring& pattern);

// Whole-file reads in text mode (CR LF read as LF); 0, or (uint32_t)-1 with a warning. The file is opened for
// reading only.
uint32_t readFile(const std::string& path, std::string& content);
uint32_t readFile(FILE* file, std::string& content);
// Appends every line without its line break; nothing when the file cannot be read.
void readFileIntoString(const std::wstring& path, std::string& content);

bool getDiskFreeSpace(const std::wstring& path, uint64_t& totalBytes, uint64_t& freeBytes);
bool getBlockDeviceSize(const std::wstring& path, uint64_t* size);
bool getCompressedFileSize(const std::wstring& path, uint64_t* size);

// Whether the regular file or the folder that the path names, links and reparse points followed, is the folder or
// lies below it: the file's final path (GetFinalPathNameByHandleW) and the folders' identities tell, not the text. A
// link inside a backup may lead to any file of the host. False when either cannot be opened or the path names
// anything else (a device, a pipe): it cannot be known then.
bool resolvesBelowFolder(const std::wstring& path, const std::wstring& folder);

// The print name of an open symbolic link (opened with platform::openReparsePoint); empty when it is none.
std::wstring getSymlinkTarget(platform::HANDLE handle, const std::wstring& name);
// Closes the handle unless it is null or INVALID_HANDLE_VALUE, and sets it to null.
void closeHandle(platform::HANDLE& handle);
// Closes the raw-encryption context unless it is null, and sets it to null.
void closeEncryptedFileRaw(platform::RawEncryptionContext& context);
