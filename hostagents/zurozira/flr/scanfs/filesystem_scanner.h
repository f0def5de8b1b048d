#pragma once
// Lists every file, folder and symbolic link of one volume by walking its folders with the directory enumeration
// calls, breadth first, and hands each to an entry callback. Reads the live volume or a snapshot device of it.
// The master-file-table scanner derives from it and falls back to this walk for volumes that are not NTFS.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class FilesystemScanner {
public:
    struct Entry {
        uint64_t size = 0;            // data bytes of a file; 0 for folders and links
        int64_t creationTime = 0;     // milliseconds since 1970-01-01 UTC
        int64_t modificationTime = 0; // last write, same unit
        char type = 'F';              // 'F' file, 'D' folder, 'L' symbolic link
    };
    // (path from the volume root, starting with "\", entry) -> false to stop the scan.
    using EntryCallback = std::function<bool(const std::wstring& path, const Entry& entry)>;
    // One line of the scan report, without its line end.
    using ReportCallback = std::function<void(const std::string& line)>;

    virtual ~FilesystemScanner() = default;

    // 0 when the whole volume was listed; 1 when anything failed (logged) or the callback stopped the scan, with
    // what was delivered so far staying delivered. volume: C:, or a mount-point folder; snapshotDevice: the
    // device of a snapshot of it to read instead, empty for the live volume. Reports "VOLUME: " with the volume's
    // identity first and an "INFO: " line when the walk is complete.
    virtual int scan(const std::wstring& volume, const std::wstring& snapshotDevice, EntryCallback entryCallback,
                     ReportCallback reportCallback);
};

// Enables SeBackupPrivilege on the process token; false (with the reason logged) when the account lacks it.
bool enableBackupPrivilege();

// The fixed volumes of the host, each by its first mount path without trailing backslashes (C:, D:\mnt\data),
// in enumeration order; the agent's own mounts below the Windows folder's "tal" are left out. Empty (logged) when
// the volumes cannot be enumerated.
std::vector<std::wstring> listFixedVolumes();

// A fixed volume: its GUID path («\\?\Volume{...}\») and its first mount path without trailing backslashes.
struct FixedVolume {
    std::wstring guidPath;
    std::wstring mountPath;
};
// The volumes listFixedVolumes names, with their GUID paths; false when the enumeration failed (logged, the message
// after the prefix).
bool findFixedVolumes(const char* messagePrefix, std::vector<FixedVolume>& volumes);

// Windows 6.0 or later.
bool isVistaOrLater();
