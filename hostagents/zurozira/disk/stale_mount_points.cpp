// Clean-up of mount points that outlived their volumes: empty and stale folders under the mount root, and the
// operating system's records of a volume's mounts.
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/files.h"
#include "hostagents/platform/registry_calls.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/mount_point_folders.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "rux/common/utils/encoding.h"
#include "rux/common/utils/string_utils.h"

#include <cstring>
#include <shared_mutex>
#include <vector>

namespace {

const char* const kMountedDevicesKey = "System\\MountedDevices";
constexpr uint32_t kNameBufferLength = 260;
// Size of the first read of the volume's device data. Longer data is read again at the size the
// registry reports.
constexpr uint32_t kFirstDataBuffer = 260;
// A registry that fails for every index would keep the walk going for ever; after this many failures in a row
// the values left are taken to be out of reach.
constexpr int kMaxFailedIndexesInARow = 16;

} // namespace

// Goes through the entries under the mount root and removes two kinds that no job holds: plain
// empty folders and stale mount points. Failures are logged and the walk continues, so the result
// is 0 in every case.
int OsdepVdsManager::removeUnmountedEmptyDirectories()
{
    std::vector<platform::FolderEntry> entries;
    // A root that cannot be listed is treated as an empty one, so nothing is removed.
    if (!platform::files().listFolder(mountRoot_, entries))
        entries.clear();
    for (const platform::FolderEntry& entry : entries) {
        std::string path = platform::joinWindowsPath(mountRoot_, entry.name);
        bool held = false;
        {
            // Shared access is enough, as the job records are only read. The lock is released
            // before the file system is touched.
            std::shared_lock<ReadersWriterLock> lock(jobMountPointsLock_);
            for (const auto& [job, record] : jobMountPoints_) {
                // A job may have recorded its target with or without a trailing backslash, so both
                // spellings of the folder are compared, ignoring letter case.
                for (const JobMountTarget& target : record.targets)
                    held = held || equalsNoCase(target.path, path) || equalsNoCase(target.path, path + "\\");
            }
        }
        if (held)
            continue;
        std::wstring wide = toWString(path);
        platform::FileStatus status;
        // A mount point whose volume holds no files can also look empty, so reparse points are
        // kept out of this branch. Whether one of those goes is decided by the stale test below.
        if (platform::files().getStatus(path, status, true) && status.isDirectory && isEmptyFolder(path) &&
            !isMountPointReparse(path)) {
            LOG_INFO("removeUnmountedEmptyDirectories: path %W is empty directory. removing it\n", wide);
            if (!platform::removeDirectoryW(wide)) {
                SystemError error;
                LOG_INFO("removeUnmountedEmptyDirectories: RemoveDirectory(%W) failed: %s\n", wide, error);
            }
        }
        if (isStaleMountPoint(path)) {
            LOG_INFO("removeUnmountedEmptyDirectories: mountpoint %W is stale, removing it\n", wide);
            if (!platform::removeDirectoryW(wide)) {
                SystemError error;
                LOG_INFO("removeUnmountedEmptyDirectories: RemoveDirectory(%W) for stale mountpoint failed: %s\n", wide,
                         error);
            }
        }
    }
    return 0;
}

// Removes a volume's values from the MountedDevices key. It reads the device data stored under the
// volume's own name, collects the values with identical data, and then deletes them. The result is
// 0 even if the key or value is absent or a deletion fails.
int OsdepVdsManager::cleanupOSMountPointCache(std::string volumeName)
{
    // The registry stores the volume name without the trailing backslash that volume names usually
    // carry, so the lookup would miss with it.
    if (!volumeName.empty() && volumeName.back() == '\\')
        volumeName.pop_back();
    if (volumeName.size() >= 2)
        volumeName[1] = '?'; // "\\?\Volume{...}" is stored as "\??\Volume{...}"
    std::wstring valueName = toWString(volumeName);

    platform::HKEY key = nullptr;
    // Set access is needed for the deletions at the end, query access for the reads and the
    // enumeration.
    if (platform::regOpenKeyExW(platform::RegistryRoot::LocalMachine, toWString(kMountedDevicesKey), 0,
                                platform::KEY_QUERY_VALUE | platform::KEY_SET_VALUE, &key) != 0)
        return 0;

    std::vector<uint8_t> device(kFirstDataBuffer);
    uint32_t size = kFirstDataBuffer;
    uint32_t result = platform::regQueryValueExW(key, valueName, nullptr, device.data(), &size);
    // On this result size holds the length needed, so one more read with a grown buffer follows.
    // If that fails too, the function gives up below.
    if (result == platform::ERROR_MORE_DATA) {
        device.resize(size);
        result = platform::regQueryValueExW(key, valueName, nullptr, device.data(), &size);
    }
    if (result != 0) {
        platform::regCloseKey(key);
        return 0;
    }
    // Cuts the buffer to the bytes really read; the length and content comparisons below would
    // otherwise include unused space.
    device.resize(size);

    // Every value that carries the volume's device data names the volume: its own and its drive letters.
    std::vector<std::wstring> matches;
    int failuresInARow = 0;
    for (uint32_t index = 0;; ++index) {
        wchar_t name[kNameBufferLength];
        // The call overwrites both lengths with what it returned, so they must be set again for
        // each index.
        uint32_t nameLength = kNameBufferLength;
        std::vector<uint8_t> data(device.size() + 1);
        // Offers exactly the length being looked for. If the volume's data has 12 bytes, a value
        // of 24 does not fit and comes back as ERROR_MORE_DATA, which already shows that it is no
        // match. The spare byte keeps the buffer from being empty.
        uint32_t dataSize = static_cast<uint32_t>(device.size());
        result = platform::regEnumValueW(key, index, name, &nameLength, nullptr, data.data(), &dataSize);
        if (result == platform::ERROR_NO_MORE_ITEMS)
            break;
        if (result == platform::ERROR_MORE_DATA) {
            failuresInARow = 0;
            continue;
        }
        if (result != 0) {
            LOG_INFO("cleanupOSMountPointCache - RegEnumValueA failed: %s\n",
                     SystemError(static_cast<int32_t>(result)));
            // A single unreadable value is stepped over. Any readable or merely oversized value
            // resets the count, so the walk gives up only on an unbroken run of failures.
            if (++failuresInARow >= kMaxFailedIndexesInARow)
                break;
            continue;
        }
        failuresInARow = 0;
        if (dataSize == device.size() && std::memcmp(data.data(), device.data(), device.size()) == 0)
            matches.emplace_back(name, nameLength);
    }

    // Deletion waits until the enumeration is over, because removing a value during it would shift
    // the later indexes and cause values to be skipped.
    for (const std::wstring& match : matches) {
        std::string narrow = wideToAnsiString(match);
        result = platform::regDeleteValueW(key, match);
        if (result == 0)
            LOG_INFO("cleanupOSMountPointCache - Deleted Registry HKLM\\%s Entry=%s\n", kMountedDevicesKey, narrow);
        else
            LOG_INFO("cleanupOSMountPointCache - RegDeleteValue for HKLM\\%s Entry=%s failed: %s\n", kMountedDevicesKey,
                     narrow, SystemError(static_cast<int32_t>(result)));
    }
    platform::regCloseKey(key);
    return 0;
}
