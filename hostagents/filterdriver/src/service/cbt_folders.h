#pragma once
// The folder tree of the change bitmaps: <root>\<volume GUID>\<file id>\<bitmap name>, the root being the "cbt"
// folder of the agent's installation folder, and the identity values that name the folders.
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/guid.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ebr {

// "\\?\" + installation folder + "\cbt", or "\\?\C:\talvoro" when the installation folder stays empty. Worked out
// on first use and kept for the life of the process (the entry point computes it before any thread starts). Empty
// when the installation folder is too long for a root of 259 characters: nothing is created then.
const std::wstring& GetCbtRoot();
// Forgets the root, so that a test can work it out again.
void ResetCbtRootForTesting();

// The GUID as the RPC runtime writes it: 36 lower-case characters, no braces.
std::wstring GuidToString(const GUID& guid);

// The GUID of the volume that holds the path: 0, or the (normalised) error of the first failing step.
uint32_t GetVolumeGuidForPath(const std::wstring& path, GUID& volumeGuid);

// The file index (the tracked file's FileId) and size of an existing file or folder: 0, or the last error of the
// failing open or query. Either output may be null. Logs nothing.
uint32_t GetFileIdAndSize(const std::wstring& path, uint64_t* fileId, uint64_t* size);

// The value of a name made of 1 to 16 hexadecimal digits only (no sign, prefix or blanks); false for any other.
bool HexNameValue(const std::wstring& name, uint64_t& value);

// The GUIDs of the folder's entries whose names are GUIDs other than the all-zero one.
void ListCbtVolumes(const std::wstring& rootFolder, std::vector<GUID>& volumes);

// One entry of the folder per call, "." and ".." left out: a handle of 0 or INVALID_HANDLE_VALUE starts the
// listing; at its end the listing is closed, the handle set back to INVALID_HANDLE_VALUE and false returned.
bool NextDirectoryEntry(const std::wstring& folder, platform::HANDLE& search, platform::FindData& entry);

} // namespace ebr
