#include "hostagents/platform/volume_device_controls.h"

#include "hostagents/platform/block_device_partitions.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/file_io.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/platform_root.h"
#include "hostagents/platform/sim_store.h"
#include "hostagents/platform/volume_dirty_flag.h"
#include "hostagents/platform/volumes.h"
#include "hostagents/platform/volumes_file.h"
#include "hostagents/platform/vss_snapshot_store.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/win32_errors.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr uint32_t kDataAccess =
    GENERIC_READ | GENERIC_WRITE | GENERIC_ALL | 0x1 /* read data */ | 0x2 /* write data */ | FILE_APPEND_DATA;

struct VolumeDevice {
    dev_t dev = 0;
    ino_t ino = 0;
    std::wstring guidPath; // empty for a drive folder that volumes.xml does not name
    uint32_t shadowCopy = 0; // N of a shadow copy's device, else 0
    // The descriptor that carries the flocks: the volume's own lock file under the root, so that the volume's
    // holders meet whatever folder its mount points map it to now; the device's own descriptor for a drive folder
    // that no volume names.
    int lockFd = -1;
    bool held = false; // holds a flock (opened with data access)
    bool locked = false;
    // While locked, a volume on a block device (a loop device of the physical-drive table) also holds its
    // partition's device opened with O_EXCL, so that no mount can take it meanwhile.
    int claimFd = -1;
    uint64_t position = 0;
};

std::mutex devicesMutex;
std::map<int, VolumeDevice> devices;
std::atomic<int> deviceCount{0};

// The record of an open descriptor, when it still is the device it was opened as.
std::optional<VolumeDevice> deviceOf(int fd)
{
    struct stat st {};
    std::lock_guard<std::mutex> lock(devicesMutex);
    auto found = devices.find(fd);
    if (found == devices.end())
        return std::nullopt;
    if (::fstat(fd, &st) != 0 || st.st_dev != found->second.dev || st.st_ino != found->second.ino) {
        if (found->second.lockFd != fd)
            ::close(found->second.lockFd);
        if (found->second.claimFd >= 0)
            ::close(found->second.claimFd);
        devices.erase(found);
        deviceCount.store(static_cast<int>(devices.size()));
        return std::nullopt;
    }
    return found->second;
}

void update(int fd, const VolumeDevice& device)
{
    std::lock_guard<std::mutex> lock(devicesMutex);
    devices[fd] = device;
    deviceCount.store(static_cast<int>(devices.size()));
}

bool withDevice(HANDLE handle, const char* fault, VolumeDevice& device)
{
    int fd = fdFromHandle(handle);
    if (fd < 0)
        return failWith(ERROR_INVALID_HANDLE);
    if (auto code = injectedFault(fault))
        return failWith(*code);
    std::optional<VolumeDevice> found = deviceOf(fd);
    if (!found)
        return failWith(ERROR_INVALID_FUNCTION);
    device = *found;
    return true;
}

// The source of the mount whose mount point is the folder, from the kernel's table; empty when it is none.
std::string mountSourceOf(const std::string& folder)
{
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string id, parent, numbers, root, point, field;
        fields >> id >> parent >> numbers >> root >> point;
        if (point != folder)
            continue;
        while (fields >> field && field != "-") {}
        std::string type, source;
        fields >> type >> source;
        return source.empty() ? "?" : source;
    }
    return {};
}

// For a volume whose disk is a block device: its partition's device claimed exclusively (-1 with the last error
// set when it is in use or the kernel shows no partition there); -2 for a volume on anything else.
int claimVolumePartition(const std::wstring& guidPath)
{
    for (const SimVolume& volume : listSimVolumes()) {
        if (upperAscii(volume.guidPath) != upperAscii(guidPath))
            continue;
        const std::string backing = simDiskImagePath(volume.disk);
        if (!isBlockDevicePath(backing))
            return -2;
        for (const BlockDevicePartition& partition : listBlockDevicePartitions(backing))
            if (partition.offset == volume.offset)
                return claimBlockDevicePartition(partition.device);
        setLastError(ERROR_NOT_READY);
        return -1;
    }
    return -2;
}

// Up to size bytes of the snapshot's byte copy at offset (fewer at its end); a snapshot without one has no bytes.
bool readShadowCopyBytes(uint32_t shadowCopy, uint64_t offset, void* buffer, uint32_t size, uint32_t& count)
{
    int in = ::open(shadowCopyBytesPath(shadowCopy).c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return failWith(errno == ENOENT ? ERROR_INVALID_FUNCTION : win32FromErrno(errno));
    count = 0;
    while (count < size) {
        ssize_t n = ::pread(in, static_cast<char*>(buffer) + count, size - count, static_cast<off_t>(offset + count));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            int err = errno;
            ::close(in);
            return n == 0 || failWith(win32FromErrno(err));
        }
        count += static_cast<uint32_t>(n);
    }
    ::close(in);
    return true;
}

std::string folderOf(int fd)
{
    char buffer[PATH_MAX];
    ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buffer, sizeof buffer - 1);
    return n <= 0 ? std::string() : std::string(buffer, static_cast<size_t>(n));
}

} // namespace

bool isVolumeOffline(const std::wstring& guidPath)
{
    std::optional<std::string> element = volumeElementOfGuid(guidOfVolumePath(guidPath));
    return element && volumeAttribute(*element, "offline") == "true";
}

bool setVolumeOffline(const std::wstring& guidPath, bool offline)
{
    const std::string guid = guidOfVolumePath(guidPath);
    if (!volumeElementOfGuid(guid))
        return failWith(ERROR_FILE_NOT_FOUND);
    return setVolumeAttribute(guid, "offline", offline ? "true" : "false") || failWith(ERROR_WRITE_FAULT);
}

void prepareVolumeDevice(const std::wstring& path, const std::string& hostFolder)
{
    struct stat st {};
    if (hostFolder.empty() || ::stat(hostFolder.c_str(), &st) == 0)
        return;
    // Only the folder a volume without letter or mount folder stands for (drives/Volume{...}): a drive letter's
    // folder would put the letter in use.
    size_t slash = hostFolder.rfind('/');
    if (hostFolder.compare(slash == std::string::npos ? 0 : slash + 1, 7, "Volume{") != 0)
        return;
    std::wstring volumeName;
    ErrorPreserver keep;
    if (getVolumeNameForVolumeMountPointW(path + L"\\", volumeName))
        ::mkdir(hostFolder.c_str(), 0755);
}

void releaseVolumeDevice(int fd)
{
    std::lock_guard<std::mutex> lock(devicesMutex);
    auto found = devices.find(fd);
    if (found == devices.end())
        return;
    if (found->second.lockFd != fd)
        ::close(found->second.lockFd);
    if (found->second.claimFd >= 0)
        ::close(found->second.claimFd);
    devices.erase(found);
    deviceCount.store(static_cast<int>(devices.size()));
}

bool attachVolumeDevice(int fd, const std::wstring& path, uint32_t access, uint32_t shareMode)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return failWith(win32FromErrno(errno));
    VolumeDevice device;
    device.dev = st.st_dev;
    device.ino = st.st_ino;
    {
        ErrorPreserver keep;
        // \\.\Volume{...} names the same device as \\?\Volume{...}, the form volumes are known by.
        std::wstring asked = path;
        if (asked.size() > 11 && asked.compare(0, 4, L"\\\\.\\") == 0 && asked.compare(4, 7, L"Volume{") == 0)
            asked[2] = L'?';
        std::wstring volumeName;
        if (getVolumeNameForVolumeMountPointW(asked + L"\\", volumeName))
            device.guidPath = volumeName;
    }
    device.shadowCopy = shadowCopyDeviceNumber(path).value_or(0);
    device.lockFd = fd;
    const std::string guid = guidOfVolumePath(device.guidPath);
    if (!guid.empty()) {
        std::string folder = platformPath("volume-locks");
        ::mkdir(folder.c_str(), 0700);
        device.lockFd = ::open((folder + "/" + guid + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (device.lockFd < 0)
            return failWith(win32FromErrno(errno));
    }
    if (access & kDataAccess) {
        const uint32_t both = FILE_SHARE_READ | FILE_SHARE_WRITE;
        int mode = (shareMode & both) == both ? LOCK_SH : LOCK_EX;
        if (::flock(device.lockFd, mode | LOCK_NB) != 0) {
            int err = errno;
            if (device.lockFd != fd)
                ::close(device.lockFd);
            return failWith(err == EWOULDBLOCK ? ERROR_SHARING_VIOLATION : win32FromErrno(err));
        }
        device.held = true;
    }
    releaseVolumeDevice(fd); // a record left from an earlier use of the descriptor
    update(fd, device);
    return true;
}

bool isVolumeDevice(int fd) { return deviceCount.load() > 0 && deviceOf(fd).has_value(); }

bool readVolumeDevice(int fd, void* buffer, uint32_t size, uint32_t* bytesRead)
{
    std::optional<VolumeDevice> device = deviceOf(fd);
    if (device && device->shadowCopy) {
        uint32_t count = 0;
        if (!readShadowCopyBytes(device->shadowCopy, device->position, buffer, size, count))
            return false;
        device->position += count;
        update(fd, *device);
        if (bytesRead)
            *bytesRead = count;
        return true;
    }
    if (!device || device->guidPath.empty())
        return failWith(ERROR_INVALID_FUNCTION);
    if (isVolumeOffline(device->guidPath))
        return failWith(ERROR_NOT_READY);
    for (const SimVolume& volume : listSimVolumes()) {
        if (upperAscii(volume.guidPath) != upperAscii(device->guidPath))
            continue;
        uint64_t left = device->position < volume.length ? volume.length - device->position : 0;
        uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(size, left));
        if (count && !readSimDiskBytes(volume.disk, volume.offset + device->position, buffer, count))
            return false;
        device->position += count;
        update(fd, *device);
        if (bytesRead)
            *bytesRead = count;
        return true;
    }
    return failWith(ERROR_INVALID_FUNCTION);
}

bool seekVolumeDevice(int fd, int64_t distance, int64_t* newPosition, uint32_t moveMethod)
{
    std::optional<VolumeDevice> device = deviceOf(fd);
    if (!device)
        return failWith(ERROR_INVALID_FUNCTION);
    int64_t base = moveMethod == FILE_BEGIN     ? 0
                   : moveMethod == FILE_CURRENT ? static_cast<int64_t>(device->position)
                                                : -1;
    if (base < 0)
        return failWith(ERROR_INVALID_PARAMETER);
    if (base + distance < 0)
        return failWith(ERROR_NEGATIVE_SEEK);
    device->position = static_cast<uint64_t>(base + distance);
    update(fd, *device);
    if (newPosition)
        *newPosition = static_cast<int64_t>(device->position);
    return true;
}

bool readShadowCopyDeviceAt(HANDLE handle, uint64_t offset, void* buffer, size_t length)
{
    int fd = fdFromHandle(handle);
    std::optional<VolumeDevice> device = fd < 0 ? std::nullopt : deviceOf(fd);
    if (!device || !device->shadowCopy)
        return failWith(ERROR_INVALID_FUNCTION);
    uint32_t count = 0;
    if (length > UINT32_MAX ||
        !readShadowCopyBytes(device->shadowCopy, offset, buffer, static_cast<uint32_t>(length), count))
        return false;
    return count == length || failWith(ERROR_HANDLE_EOF);
}

bool volumeOnline(HANDLE handle)
{
    VolumeDevice device;
    if (!withDevice(handle, "IOCTL_VOLUME_ONLINE", device))
        return false;
    return !device.guidPath.empty() ? setVolumeOffline(device.guidPath, false) : failWith(ERROR_INVALID_FUNCTION);
}

bool volumeOffline(HANDLE handle)
{
    VolumeDevice device;
    if (!withDevice(handle, "IOCTL_VOLUME_OFFLINE", device))
        return false;
    return !device.guidPath.empty() ? setVolumeOffline(device.guidPath, true) : failWith(ERROR_INVALID_FUNCTION);
}

bool queryVolumeDirty(HANDLE handle, uint32_t& flags)
{
    VolumeDevice device;
    if (!withDevice(handle, "FSCTL_IS_VOLUME_DIRTY", device))
        return false;
    if (device.guidPath.empty())
        return failWith(ERROR_INVALID_FUNCTION);
    if (isVolumeOffline(device.guidPath))
        return failWith(ERROR_NOT_READY);
    for (const SimVolume& volume : listSimVolumes()) {
        if (upperAscii(volume.guidPath) != upperAscii(device.guidPath))
            continue;
        std::string fileSystem;
        uint32_t error = 0;
        std::optional<bool> dirty = simVolumeDirtyFlag(volume.disk, volume.offset, volume.length, fileSystem, error);
        if (!dirty)
            return failWith(error);
        flags = *dirty ? VOLUME_IS_DIRTY : 0;
        return true;
    }
    return failWith(ERROR_INVALID_FUNCTION);
}

bool dismountVolume(HANDLE handle)
{
    VolumeDevice device;
    if (!withDevice(handle, "FSCTL_DISMOUNT_VOLUME", device))
        return false;
    // Only a loop-device mount is the volume's own file system; any other mount under the folder belongs to the
    // machine and is left alone.
    std::string folder = folderOf(fdFromHandle(handle));
    if (mountSourceOf(folder).rfind("/dev/loop", 0) == 0 && ::umount2(folder.c_str(), MNT_DETACH) != 0)
        return failWith(win32FromErrno(errno));
    return true;
}

bool lockVolume(HANDLE handle)
{
    VolumeDevice device;
    if (!withDevice(handle, "FSCTL_LOCK_VOLUME", device))
        return false;
    int fd = fdFromHandle(handle);
    if (device.locked)
        return true;
    if (::flock(device.lockFd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        // Turning a shared hold into an exclusive one may let go of it first: it is taken again.
        if (device.held)
            ::flock(device.lockFd, LOCK_SH | LOCK_NB);
        return failWith(err == EWOULDBLOCK ? ERROR_ACCESS_DENIED : win32FromErrno(err));
    }
    if (!device.guidPath.empty()) {
        int claim = claimVolumePartition(device.guidPath);
        if (claim == -1) {
            ErrorPreserver keep;
            ::flock(device.lockFd, device.held ? LOCK_SH : LOCK_UN);
            return false;
        }
        device.claimFd = claim >= 0 ? claim : -1;
    }
    device.locked = true;
    update(fd, device);
    return true;
}

bool unlockVolume(HANDLE handle)
{
    VolumeDevice device;
    if (!withDevice(handle, "FSCTL_UNLOCK_VOLUME", device))
        return false;
    if (!device.locked)
        return failWith(ERROR_NOT_LOCKED);
    int fd = fdFromHandle(handle);
    ::flock(device.lockFd, device.held ? LOCK_SH : LOCK_UN);
    if (device.claimFd >= 0)
        ::close(device.claimFd);
    device.claimFd = -1;
    device.locked = false;
    update(fd, device);
    return true;
}

} // namespace platform
