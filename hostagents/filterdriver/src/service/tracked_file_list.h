#pragma once
// The files the service tracks, per volume: path (compared without regard to case) to FileId. The driver reads the
// list from one REG_BINARY value per volume under the driver's parameters key, rewritten at every change; a
// clean-up thread deletes the bitmap folders of files that are no longer tracked.
#include "hostagents/platform/guid.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ebr {

// Orders paths as the list does: wide characters compared after upper-casing, so one entry per path whatever its case.
struct PathLess {
    bool operator()(const std::wstring& a, const std::wstring& b) const;
};

struct VolumeFileList {
    GUID VolumeGuid{};
    std::map<std::wstring, uint64_t, PathLess> Files;
};

struct TrackedFile {
    std::wstring Path;
    GUID VolumeGuid{};
    uint64_t FileId = 0;
};

// The key under HKEY_LOCAL_MACHINE, and the value's layout: Signature, VolumeGuid, Count, then entries of
// NextEntryOffset, FileId, NameLength and the UTF-16LE name without terminator, all little-endian, unaligned.
extern const wchar_t* const kTrackedFileListKey;
constexpr uint16_t kTrackedFileListSignature = 0x7C18;
constexpr uint32_t kTrackedFileListHeaderSize = 22;
constexpr uint32_t kTrackedFileEntryHeaderSize = 14;

constexpr uint32_t kErrorFunctionFailed = 1627;

// 0; 1627 when the key cannot be created or read; the error of a failed event or thread creation.
uint32_t InitTrackedFileList();
// Reads every value of the key afresh into the list (volumes read again replace what was there). A read that fails,
// or finds a value of the list damaged, leaves the list unchangeable (AddTrackedFile and RemoveTrackedFile do
// nothing, ListFiles answers 1627) until ShutdownTrackedFileList.
bool LoadTrackedFileList();
// Writes (or, for an empty list, deletes) the volume's value; the caller holds the list's lock. 0, or the
// registry's error (logged); nothing happens (0) while the key is not open.
uint32_t SaveTrackedFileList(const VolumeFileList& list);
// The list a value's data holds (logged as it is read), filed under the GUID in the data. The data is outside
// input: every field is read only within it. Null, with a warning, for damaged data (too short for its header, an
// entry past the data, an odd NameLength, an offset of 0 before Count entries): the files after the damage are
// still the driver's, and a part of the list must not pass for all of it.
std::shared_ptr<VolumeFileList> ParseTrackedFileListValue(const std::wstring& name, const std::vector<uint8_t>& data);
// The value's bytes for the volume's list.
std::vector<uint8_t> TrackedFileListValue(const VolumeFileList& list);

// Whether the key could not be opened or read whole at start: the list may lack files the driver still tracks.
bool TrackedFileListLoadFailed();

// A change is saved before memory takes it: a list whose value cannot be written stays as it was, in the registry
// and in memory alike, and the change fails with the registry's error (the driver reads the registry, and the
// next start the list, so anything else would track what the caller was told is not tracked, or the reverse).
// `changed` tells whether the list changed (a new path, or a known one with another FileId). 1627, changing
// nothing, while the list did not load.
uint32_t AddTrackedFile(const std::wstring& path, const GUID& volumeGuid, uint64_t fileId, bool& changed);
// 0 (also when the path was not listed), 1627 while the list did not load, or the registry's error.
uint32_t RemoveTrackedFile(const std::wstring& path, const GUID& volumeGuid);
bool IsFileIdTracked(const GUID& volumeGuid, uint64_t fileId);
// False (FileId 0) for a path no volume holds, or holds with FileId 0.
bool FindTrackedFile(const std::wstring& path, GUID& volumeGuid, uint64_t& fileId);
// A copy of the whole list: volumes in GUID byte order, paths in the list's order.
std::vector<TrackedFile> ListTrackedFiles();

// One clean-up pass over the bitmap root: FileId folders of untracked files go, and volume folders left empty.
// Stops early, between folders, once the stop flag is set.
void CleanupUntrackedBitmaps();

// Stops the clean-up thread (always joined), closes the key and empties the list. Called at service stop, last.
void ShutdownTrackedFileList();

} // namespace ebr
