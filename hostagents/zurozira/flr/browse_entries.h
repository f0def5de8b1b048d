#pragma once
// The entries of a folder of a mounted backup image as the browse commands see them: a symbolic link counts as what
// it points to only while its target stays on the image's volume, so that a link in a backed-up tree (an absolute
// one pointed at this host's own files) never shows or sums up the host's files.
#include <cstdint>
#include <functional>
#include <string>

namespace flr_browse {

enum class EntryKind { Folder, File, Other };

// 1970-01-01 as a Windows file time (100-nanosecond intervals since 1601).
inline constexpr uint64_t kFileTimeOf1970 = 116444736000000000ull;

struct BrowseEntry {
    std::wstring path;
    std::wstring name;
    // Other: neither folder nor file (a pipe, a device, a volume mount point, a link that leaves the volume or
    // points nowhere, an entry whose status cannot be read).
    EntryKind kind = EntryKind::Other;
    // Why the listing could not read the entry's status (a Win32 code); 0 when it could.
    uint32_t statusError = 0;
    // A file's size; 0 for anything else.
    uint64_t size = 0;
    // The last write time as a Windows file time (of the link's target for a link).
    uint64_t lastWriteTime = 0;
};

// Whether the folder is the volume's root folder or lies below it, links resolved; false also when that cannot be
// told (either folder cannot be opened).
bool folderOnVolume(const std::wstring& volumeRoot, const std::wstring& folder);

// Hands each entry of the folder (without "." and "..") to visit, in the order the file system lists them, until
// visit answers false. The folder is taken to be on the volume already. False, with the thread's last error, when
// the listing cannot be opened or fails on the way.
bool listVolumeFolder(const std::wstring& volumeRoot, const std::wstring& folder,
                      const std::function<bool(const BrowseEntry&)>& visit);

// One path of the volume as a listing describes it (links resolved only while they stay on the volume); false, with
// the last error, when its status cannot be read.
bool describeVolumePath(const std::wstring& volumeRoot, const std::wstring& path, BrowseEntry& entry);

// The identity of a folder (its device and inode, links followed): no walk goes through one folder twice.
struct FolderIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    bool operator<(const FolderIdentity& other) const
    {
        return device != other.device ? device < other.device : inode < other.inode;
    }
};
// False with the last error when the folder cannot be opened.
bool folderIdentity(const std::wstring& folder, FolderIdentity& identity);

} // namespace flr_browse
