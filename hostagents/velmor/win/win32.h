#pragma once
// The copy engine's file-system calls: one wrapper per system call, over the platform layer. A wrapper returns the
// call's result or throws the VL_ExcT kind its comment names, with the call's text and object in the message
// ("<call> failed for <object>: <error>"); the handle name is getHandlePath's text. Wrappers with an error
// out-parameter report their listed failures there instead, for callers that treat them as per-file conditions.
#include <cstdint>
#include <string>
#include <vector>

#include "hostagents/platform/file_io.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/file_time.h"

using HANDLE = platform::HANDLE;
using AllocatedRange = platform::AllocatedRange;
using FindData = platform::FindData;

// One extended attribute.
struct EaEntry {
    uint8_t flags = 0;
    std::string name;
    std::vector<uint8_t> value;
};

// The folder that every wrapper names as the source of its throws.
inline constexpr const char* kWin32Source = "win\\Win32";

// The volume GUID path («\\?\Volume{...}\») of the volume that holds the path. <2> "GetVolumePathName" for the
// path, "GetVolumeNameForVolumeMountPoint" for the mount point (or the first volume name on the second call).
std::wstring getVolumeGuidPath(const std::wstring& path);
// Local time text "YYYY-MM-DD hh:mm:ss.mmm". <1> "FileTimeToSystemTime", "GetTimeZoneInformation",
// "SystemTimeToTzSpecificLocalTime" (whose ERROR_INVALID_PARAMETER prints the UTC time instead).
std::string formatFileTime(const FILETIME& time);
// A case-sensitive listing (large fetches from 6.1). With error, a failure is stored there and the invalid handle
// returned (0 on success); without it <2> "FindFirstFileEx" for the pattern.
HANDLE findFirstFile(const std::wstring& pattern, FindData& data, uint32_t* error = nullptr);
// False at the end; <2> "FindNextFile" for the pattern text.
bool findNextFile(const std::wstring& pattern, HANDLE search, FindData& data);
// Attributes and times (FILETIME values, 0 leaves one). <2> "SetFileInformationByHandle" for the handle name.
// freshFile: the handle made the file and nothing stored attributes on it since (nothing to clear).
void setBasicInformation(HANDLE handle, uint32_t attributes, uint64_t creation, uint64_t lastAccess,
                         uint64_t lastWrite, bool freshFile = false);
// <2> "DeviceIoControl(FSCTL_SET_COMPRESSION)".
void setCompression(HANDLE handle, uint16_t format);
// The bytes the file occupies. <2> "ZwQueryInformationFile(CompressionInformation)".
uint64_t queryCompressionInformation(HANDLE handle);
// The file's data ranges. With error, a failure is stored there (0 first) and an empty list returned; without it
// <2> "DeviceIoControl(FSCTL_QUERY_ALLOCATED_RANGES)".
std::vector<AllocatedRange> queryAllocatedRanges(HANDLE handle, uint32_t* error = nullptr);
// <2> "DeviceIoControl(FSCTL_SET_SPARSE)".
void setSparse(HANDLE handle);
// <2> "DeviceIoControl(FSCTL_SET_ZERO_DATA)".
void setZeroData(HANDLE handle, const AllocatedRange& range);
// <2> "SetFileSize(<size>)" with the NT status.
void setFileSize(HANDLE handle, uint64_t size);
// Copies up to count bytes from the source's position to the target's in pieces of 512 KiB; the bytes copied
// (fewer when the source ends first, 0 at once for a count of 0). <2> "ReadFileSource" / "WriteFileTarget".
uint64_t copyFileData(HANDLE source, HANDLE target, uint64_t count);
// <2> "SetFilePointerEx".
void rewindFile(HANDLE handle);
// An empty name is applied only from version 6.1 (it clears the short name). With error holding 0 or this
// failure's code, the code is stored there; otherwise <2> "SetFileShortName(<name>)". Success stores 0.
void setFileShortName(HANDLE handle, const std::wstring& shortName, uint32_t* error = nullptr);
// True; <2> "CreateSymbolicLink" for the link path, or code 50 "CreateSymbolicLink is unavailable" without the
// entry point.
bool createSymbolicLink(const std::wstring& link, const std::wstring& target, bool directory);
// Links again over an existing name; an access-denied link is made through the open file. <2> "CreateHardLink",
// "CreateHardLink/CreateFile" or "ZwSetInformationFile(FileLinkInformation)" for "<link> -> <existing>".
void createHardLink(const std::wstring& link, const std::wstring& existing);
// The reparse data into buffer. With error holding 0 or this failure's code, the code is stored there and false
// returned; otherwise <2> "DeviceIoControl(FSCTL_GET_REPARSE_POINT)".
bool getReparsePoint(HANDLE handle, std::vector<uint8_t>& buffer, uint32_t* error = nullptr);
// <2> "DeviceIoControl(FSCTL_SET_REPARSE_POINT)".
void setReparsePoint(HANDLE handle, const uint8_t* data, uint32_t size);
// The names of the file's named streams (the unnamed data stream gives none). <2>
// "ZwQueryInformationFile(FileStreamInformation, <status hex>, <bytes>)".
std::vector<std::wstring> queryStreamNames(HANDLE handle);
// <2> "ZwQueryInformationFile(FileEaInformation)".
uint32_t queryEaSize(HANDLE handle);
// <2> "ZwQueryEaFile".
std::vector<EaEntry> queryEas(HANDLE handle);
// <2> "ZwSetEaFile".
void setEas(HANDLE handle, const std::vector<EaEntry>& eas);
// Whether the volume of the path makes 8.3 names; a volume without that setting answers true. <2> "OpenVolume",
// "QueryPersistentVolumeState" for the path.
bool isShortNameCreationEnabled(const std::wstring& path);
// <2> "OpenVolume", "SetPersistentVolumeState" for the path.
void setShortNameCreation(const std::wstring& path, bool enable);
// The path as the file system spells it below the root prefix; from the first missing component on, the rest is
// kept as given. <0> "Unsupported wildcard" for a wildcard before the last component; <2> "FindFirstFile".
std::wstring correctPathCase(const std::wstring& rootPrefix, const std::wstring& path);
// Wide text in the ANSI code page. <1> "WideCharToMultiByte".
std::string toAnsiString(const std::wstring& text);
// The running program's folder as a Windows path; empty (with a line on standard error) when it has none.
std::wstring getProgramDirectory();
// The open file's name for messages; "<failed to get filename>" when it cannot be read.
std::wstring getHandlePath(HANDLE handle);
