// Questions about volumes given by a path: mount point, volume GUID path, cached volume, size and free space,
// file-system properties, label, mount points, disks, cluster membership, and flushing a volume.
#include "hostagents/platform/com.h"
#include "hostagents/platform/com_values.h"
#include "hostagents/platform/file_io.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/volume_paths.h"
#include "hostagents/platform/volumes.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/zurozira/core/error_names.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "hostagents/zurozira/disk/records/fs_prop.h"
#include "hostagents/zurozira/disk/thread_volume_cache.h"
#include "hostagents/zurozira/disk/unc_path.h"
#include "hostagents/zurozira/disk/volume_path_names.h"
#include "rux/common/utils/encoding.h"
#include "rux/common/utils/string_utils.h"

#include <mutex>

namespace {

// The buffer Windows fills with a mount point, in characters with the NUL.
constexpr size_t kMountPointBuffer = 260;

// computeSize returns these codes, one for each step that can fail. They are positive, so its
// callers must test for a value other than 0 and not for a negative one.
constexpr int kVolumeSizeFailed = 5572;
constexpr int kVolumeSizeZero = 5573;
constexpr int kFreeSpaceFailed = 5574;
constexpr int kMountPointFailed = 5575;

// A Win32 failure as the HRESULT these lookups report; 0 and negative codes stay as they are.
int32_t asHresult(int32_t code)
{
    // Path not found, 3, becomes 0x80070003. Callers in the unmount code compare with exactly this
    // form, so a change here would change what they take for a mount point that is already gone.
    int32_t normalized = SystemError::normalizeErrorCode(code);
    return normalized <= 0 ? normalized : platform::hresultFromWin32(static_cast<uint32_t>(normalized));
}

bool startsWith(const std::string& text, const std::string& prefix)
{
    // If the text is shorter than the prefix, compare sees only what is there and reports a
    // difference, so no length check is needed.
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool startsWithNoCase(const std::string& text, const std::string& prefix)
{
    return text.size() >= prefix.size() && equalsNoCase(text.substr(0, prefix.size()), prefix);
}

// Looking up a path creates an empty entry for it, so a returned pointer does not mean that
// something is known. Each caller tests its own part first: a mount point that is not empty, a
// size other than 0, or hasFsProp. A null pointer means that this thread keeps no memo, and then
// nothing is remembered.
VolumeCacheEntry* memoEntry(const std::string& path)
{
    ThreadVolumeCache* memo = threadVolumeCache();
    return memo ? &(*memo)[path] : nullptr;
}

} // namespace

// Windows finds the deepest mount point above the path: for C:\mnt\data\x.bak with a volume
// mounted at C:\mnt\data it is that folder, not C:\. A network path has no local mount point and
// is handed back as it came. Failures come back as negative HRESULTs.
int OsdepVdsManager::getVolumeMountPoint(const std::string& path, std::string& mountPoint)
{
    if (path.empty())
        return platform::E_FAIL;
    if (isUncPath(path)) {
        mountPoint = path;
        return 0;
    }
    // Only one trailing backslash is taken off, and only from the copy that goes to Windows; the
    // log shows the path as it was given.
    std::string asked = path;
    if (asked.back() == '\\')
        asked.pop_back();
    std::wstring found;
    bool ok = platform::getVolumePathNameW(toWString(asked), found);
    // The limit includes the NUL, so a mount point of 259 characters passes and one of 260 does
    // not. Setting the last error lets the branch below report this case like a failure of Windows
    // itself.
    if (ok && found.size() + 1 > kMountPointBuffer) {
        platform::setLastError(platform::ERROR_FILENAME_EXCED_RANGE);
        ok = false;
    }
    if (!ok) {
        SystemError error;
        LOG_WARN("getVolumeMountPoint - GetVolumePathName for %s failed: %s\n", path, error);
        return asHresult(error.code());
    }
    mountPoint = wideToAnsiString(found);
    return 0;
}

// The name is looked up twice. The first call turns the mount point into a volume name, but a
// volume can have more than one; the second call, with that name, yields the one Windows uses for
// the volume now. Cached volumes are looked up by this text, so another name could miss them.
int OsdepVdsManager::getVolumeGuidFromVolumeMountPoint(const std::string& mountPoint, std::string& volumeName)
{
    std::string root = mountPoint;
    if (root.empty() || root.back() != '\\')
        root += '\\';
    std::wstring first;
    if (!platform::getVolumeNameForVolumeMountPointW(toWString(root), first)) {
        SystemError error;
        if (error.code() == static_cast<int32_t>(platform::ERROR_NOT_A_REPARSE_POINT) &&
            startsWithNoCase(root, "\\\\?\\GLOBALROOT\\Device\\")) {
            // A shadow copy is a device without a volume GUID: it stands for itself.
            LOG_INFO("getVolumeGuidFromVolumeMountPoint - No Win32 volume found for %s. Ignoring error\n", root);
            volumeName = root;
            return 0;
        }
        LOG_WARN("getVolumeGuidFromVolumeMountPoint - GetVolumeNameForVolumeMountPoint %s failed: %s\n", root, error);
        return asHresult(error.code());
    }
    // The second call treats the volume name as a mount point, which must end in a backslash.
    if (first.empty() || first.back() != L'\\')
        first += L'\\';
    std::wstring second;
    if (!platform::getVolumeNameForVolumeMountPointW(first, second)) {
        SystemError error;
        LOG_WARN("getVolumeGuidFromVolumeMountPoint - GetVolumeNameForVolumeMountPoint %s (%s) failed: %s\n", root,
                 wideToAnsiString(first), error);
        return asHresult(error.code());
    }
    volumeName = wideToAnsiString(second);
    return 0;
}

// The caller must hold cacheLock_ for writing, because a miss refreshes the cache from inside this
// method. The path becomes a mount point, then a volume name, then a cached object. A null result
// covers an empty or network path, a failed lookup and a volume that is unknown even after the
// refresh.
std::shared_ptr<VolumeObject> OsdepVdsManager::getVolumeFromPath(const std::string& path)
{
    if (path.empty() || isUncPath(path))
        return nullptr;
    std::string mountPoint;
    int32_t result = getVolumeMountPoint(path, mountPoint);
    if (result != 0) {
        LOG_WARN("getVolumeFromPath - getVolumeMountPoint for %s failed, Error: 0x%x\n", path, result);
        return nullptr;
    }
    std::string volumeName;
    result = getVolumeGuidFromVolumeMountPoint(mountPoint, volumeName);
    if (result != 0) {
        SystemError error(result);
        LOG_WARN("getVolumeFromPath - getVolumeGuidFromVolumeMountPoint for %s failed: %s\n", mountPoint, error);
        return nullptr;
    }
    std::shared_ptr<VolumeObject> volume = getVolumeFromDeviceName(volumeName);
    // A volume given by its own \\?\Volume name is accepted with size 0. For any other path a size
    // of 0 leads to the refresh below.
    if (volume && (startsWith(path, "\\\\?\\Volume") || volume->getSize() != 0))
        return volume;
    // Not cached, or cached before its size was known: the caller already holds cacheLock, so the refresh must not
    // take it again.
    result = reenumerate(true, true, false, false);
    // If the refresh fails, the caller gets what the cache had before, which may be null or a
    // volume of size 0, so both must be expected.
    if (result != 0) {
        LOG_WARN("getVolumeFromPath - reenumerate failed: %s\n", vdsErrorName(result));
        return volume;
    }
    return getVolumeFromDeviceName(volumeName);
}

// What comes back is the mount point, not a volume id; getVolumeForFile makes the second step to
// the volume name. Only a success is remembered, so a failed path is asked again next time.
int OsdepVdsManager::findVolumeUuid(std::string path, std::string& mountPoint, bool)
{
    VolumeCacheEntry* entry = memoEntry(path);
    if (entry && !entry->mountPoint.empty()) {
        mountPoint = entry->mountPoint;
        return 0;
    }
    mountPoint.clear();
    int32_t result = getVolumeMountPoint(path, mountPoint);
    if (result != 0) {
        LOG_WARN("findVolumeUuid - getVolumeMountPoint for %s failed, Error: 0x%x\n", path, result);
        return -1;
    }
    if (entry)
        entry->mountPoint = mountPoint;
    return 0;
}

// Three sources are tried in turn: the thread's memo, the cached volume and the file system. The
// free space is optional and comes only from the last one. For a cached volume it is reported as
// 0, which does not mean that the volume is full.
int OsdepVdsManager::computeSize(std::string path, uint64_t& size, uint64_t* freeBytes)
{
    VolumeCacheEntry* entry = memoEntry(path);
    if (entry && entry->size != 0) {
        size = entry->size;
        if (freeBytes)
            *freeBytes = entry->freeBytes;
        return 0;
    }
    {
        // The block ends the lock before the file system is asked, since a share that answers
        // slowly would otherwise hold up every user of the cache.
        std::unique_lock<ReadersWriterLock> lock(cacheLock_);
        if (std::shared_ptr<VolumeObject> volume = getVolumeFromPath(path)) {
            size = volume->getSize();
            if (freeBytes)
                *freeBytes = 0;
            // A size of 0 is an error and is not remembered. In the memo 0 stands for "not known
            // yet", so the next call asks again.
            if (size == 0) {
                LOG_WARN("computeSize - volume %s size %d\n", volume->getName(), size);
                return kVolumeSizeZero;
            }
            LOG_TRACE("computeSize - volume %s size %d\n", volume->getName(), size);
            if (entry) {
                entry->size = size;
                entry->freeBytes = 0;
            }
            return 0;
        }
    }
    std::string mountPoint;
    int32_t result = getVolumeMountPoint(path, mountPoint);
    if (result != 0) {
        LOG_WARN("computeSize - getVolumeMountPoint for %s failed, Error: 0x%x\n", path, result);
        return kMountPointFailed;
    }
    // Reaching this point means that the volume was not found even after a refresh. For a fixed
    // drive that is a failure, and the size is not taken from the file system instead.
    if (isFixedDrive(mountPoint)) {
        LOG_WARN("computeSize - volume %s failed\n", path);
        return kVolumeSizeFailed;
    }
    // A share, a removable or an optical drive: asked of the file system itself, from the folder of a file.
    std::wstring folder = toWString(path);
    // GetDiskFreeSpaceEx wants a folder, so the name of a file is cut off: \\srv\share\a\b.bak
    // becomes \\srv\share\a\. If the attributes cannot be read, the path is passed on unchanged
    // and that call decides.
    uint32_t attributes = platform::getFileAttributesW(folder);
    if (attributes != platform::INVALID_FILE_ATTRIBUTES && !(attributes & platform::FILE_ATTRIBUTE_DIRECTORY)) {
        folder.erase(folder.find_last_of(L'\\') + 1);
        if (folder.empty() || folder.back() != L'\\')
            folder += L'\\';
    }
    uint64_t total = 0, totalFree = 0;
    // The figure left out is the space available to the calling user. The free bytes taken here
    // are those of the whole volume, so a user's quota does not lower them.
    if (!platform::getDiskFreeSpaceExW(folder, nullptr, &total, &totalFree)) {
        SystemError error;
        LOG_ERROR("computeSize - GetDiskFreeSpaceEx(%s) failed: %s\n", path, error);
        return kFreeSpaceFailed;
    }
    size = total;
    if (freeBytes)
        *freeBytes = totalFree;
    if (entry) {
        entry->size = total;
        entry->freeBytes = totalFree;
    }
    return 0;
}

// Memo, cached volume and fixed defaults are tried in this order. The third parameter receives a
// readable place for the volume, not a property: its drive root, or its first mount point, or its
// own name.
int OsdepVdsManager::getFSProp(std::string path, FsProp& prop, std::string& volumeText)
{
    VolumeCacheEntry* entry = memoEntry(path);
    if (entry && entry->hasFsProp) {
        prop = entry->fsProp;
        volumeText = entry->volume;
        return 0;
    }
    {
        std::unique_lock<ReadersWriterLock> lock(cacheLock_);
        if (std::shared_ptr<VolumeObject> volume = getVolumeFromPath(path)) {
            volumeText = volume->getDriveRoot();
            if (volumeText.empty()) {
                // The drive root can be empty, for instance after unmountMntpt has cleared it.
                // Windows is then asked for the mount points, and a volume without any is shown by
                // its name.
                std::vector<std::string> mountPoints;
                getVolumeMountPoints(volume->getName(), mountPoints);
                volumeText = mountPoints.empty() ? volume->getName() : mountPoints.front();
            }
            int result = getFSPropFromVolume(volume, prop);
            if (result != 0) {
                LOG_WARN("getFSProp - getFSPropFromVdsVolume() failed to get fs properties for volume path %s (%s): "
                         "%s\n",
                         path, volumeText, vdsErrorName(result));
                return -1;
            }
            // The entry is filled only after the properties were read, and hasFsProp marks all its
            // parts as valid together.
            if (entry) {
                entry->fsProp = prop;
                entry->hasFsProp = true;
                entry->volume = volumeText;
            }
            return 0;
        }
    }
    std::string mountPoint;
    int32_t result = getVolumeMountPoint(path, mountPoint);
    if (result != 0) {
        LOG_WARN("getFSProp - getVolumeMountPoint for %s failed, Error: 0x%x\n", path, result);
        return -1;
    }
    // The defaults below are meant for drives that the cache does not cover. A fixed drive that
    // was not found is an error, and made-up properties would hide it.
    if (isFixedDrive(mountPoint))
        return -1;
    // Shares and removable media are taken as NTFS with 4 KiB clusters.
    constexpr int32_t kNtfs = 4;
    prop.fsTypeCode = kNtfs;
    prop.blockSize = 4096;
    // The name comes from the same table that names the formats elsewhere, with a literal as a
    // fallback, so fsType is not left empty.
    std::string name = getFsTypeName(kNtfs);
    prop.fsType = name.empty() ? "NTFS" : name;
    volumeText = mountPoint;
    if (entry) {
        entry->fsProp = prop;
        entry->hasFsProp = true;
        entry->volume = volumeText;
    }
    return 0;
}

// The lock is exclusive although only a label is read, because getVolumeFromPath may refresh the
// cache while it looks for the volume.
int OsdepVdsManager::getVolumeLabel(std::string path, std::string& label)
{
    std::unique_lock<ReadersWriterLock> lock(cacheLock_);
    std::shared_ptr<VolumeObject> volume = getVolumeFromPath(path);
    if (!volume)
        return -1;
    label = volume->getLabel();
    return 0;
}

// Windows is changed first and the cache second, so a label that Windows refused does not show up
// in the cache.
int OsdepVdsManager::setVolumeLabel(std::string path, std::string label)
{
    if (!platform::setVolumeLabelW(toWString(path), toWString(label))) {
        SystemError error;
        LOG_WARN("setVolumeLabel - failed to set label %s for volume %s: %s\n", label, path, error);
        return -1;
    }
    std::unique_lock<ReadersWriterLock> lock(cacheLock_);
    std::shared_ptr<VolumeObject> volume = getVolumeFromPath(path);
    if (!volume)
        return -1; // the label is written; only the cache could not follow
    volume->setLabel(label);
    return 0;
}

// The path goes through two steps: E:\data\x.bak gives E:\, and that gives \\?\Volume{x}\. The
// first step may come from the memo; the second asks Windows each time.
int OsdepVdsManager::getVolumeForFile(std::string path, std::string& volume)
{
    std::string mountPoint;
    int result = findVolumeUuid(path, mountPoint, false);
    if (result != 0) {
        LOG_WARN("getVolumeForFile - findVolumeUuid for %s failed, error %d\n", path, result);
        return result;
    }
    int32_t guidResult = getVolumeGuidFromVolumeMountPoint(mountPoint, volume);
    if (guidResult != 0) {
        LOG_WARN("getVolumeForFile - getVolumeGuidFromVolumeMountPoint for %s failed: 0x%x\n", mountPoint, guidResult);
        return -1;
    }
    return 0;
}

// The method does not take cacheLock_ itself, which lets getFSProp call it while it holds that
// lock.
int OsdepVdsManager::getVolumeMountPoints(std::string volume, std::vector<std::string>& mountPoints)
{
    uint32_t error = readVolumePathNames(volume, mountPoints);
    if (error != 0) {
        SystemError failure(static_cast<int32_t>(error));
        LOG_WARN("getVolumeMountPoints - GetVolumePathNamesForVolumeNameW failed %s\n", failure);
        return -1;
    }
    return 0;
}

// The names are added to what the set already holds, so a caller that wants only this volume's
// disks passes an empty one. Disks that have left the cache are skipped, so a return of 0 with an
// empty set is possible and callers have to test for it.
int OsdepVdsManager::findDisksOfVolume(std::string path, std::set<std::string>& disks)
{
    std::unique_lock<ReadersWriterLock> lock(cacheLock_);
    std::shared_ptr<VolumeObject> volume = getVolumeFromPath(path);
    if (!volume) {
        LOG_WARN("findDisksOfVolume - getVolumeFromPath failed to find volume %s\n", path);
        return -1;
    }
    for (const auto& partition : volume->getPartitions())
        if (std::shared_ptr<DiskObject> disk = partition->getDisk().lock())
            disks.insert(disk->getName());
    return 0;
}

// The volume name found first is passed on as a path, which works because getVolumeFromPath
// accepts \\?\Volume names. "clustered" is written only on success; after any other result its
// value says nothing.
int OsdepVdsManager::isClusteredPath(const std::string& path, bool& clustered)
{
    std::string volume;
    int result = getVolumeForFile(path, volume);
    if (result != 0) {
        LOG_WARN("isClusteredPath - getVolumeForFile for %s failed, error %d\n", path, result);
        return result;
    }
    std::set<std::string> disks;
    result = findDisksOfVolume(volume, disks);
    if (result != 0) {
        LOG_WARN("isClusteredPath - findDisksOfVolume for %s failed, error %d\n", path, result);
        return result;
    }
    if (disks.empty())
        return -1;
    // The first name in the set's sorted order stands for the whole volume; the other disks are
    // not asked.
    clustered = isClusterDisk(*disks.begin());
    return 0;
}

// The answer false covers both a volume outside a cluster and one whose disks could not be found.
// Callers that must tell these apart need isClusteredPath, which reports the failure.
bool OsdepVdsManager::isClusteredVolume(std::string volume)
{
    std::set<std::string> disks;
    int result = findDisksOfVolume(volume, disks);
    if (result != 0 || disks.empty()) {
        LOG_WARN("isClusteredVolume - findDisksOfVolume for %s returned %d\n", volume, result);
        return false;
    }
    return isClusterDisk(*disks.begin());
}

// The name must end in a backslash, because its last character is cut off without a look at it; a
// name passed without one would lose part of itself. The result is 0 or the error code of the step
// that failed, so it is to be compared with 0.
int OsdepVdsManager::FlushVolume(const std::string& volumePath)
{
    std::string device = volumePath.empty() ? volumePath : volumePath.substr(0, volumePath.size() - 1);
    // Windows flushes only through a handle opened for writing. All three kinds of sharing are
    // allowed, so programs that already have the volume open do not make this open fail.
    platform::HANDLE handle =
        platform::createFileW(toWString(device), platform::GENERIC_WRITE,
                              platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE | platform::FILE_SHARE_DELETE,
                              platform::OPEN_EXISTING, 0);
    if (handle == platform::INVALID_HANDLE_VALUE) {
        SystemError error;
        LOG_WARN("FlushVolume - Failed to open device %s: %s\n", device, error);
        return error.code();
    }
    int result = 0;
    if (!platform::flushFileBuffers(handle)) {
        SystemError error;
        // File systems that cannot flush a whole volume refuse it as an invalid function: nothing was lost.
        if (error.code() != static_cast<int32_t>(platform::ERROR_INVALID_FUNCTION)) {
            LOG_WARN("FlushVolume - Failed to flush volume %s: %s\n", device, error);
            result = error.code();
        }
    }
    platform::closeHandle(handle);
    return result;
}

// GetDriveType wants a root path with its trailing backslash, so one is added where it is missing.
// An empty path is answered with false. In computeSize and getFSProp, false means that the path
// may be handled without a cached volume.
bool OsdepVdsManager::isFixedDrive(const std::string& path)
{
    if (path.empty())
        return false;
    std::string root = path.back() == '\\' ? path : path + "\\";
    return platform::getDriveTypeW(toWString(root)) == platform::DRIVE_FIXED;
}
