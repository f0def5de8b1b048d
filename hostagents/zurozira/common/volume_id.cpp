// getVolumeId: the identity of a mounted volume from the platform's volume and disk queries.
#include "hostagents/zurozira/common/volume_descriptor.h"

#include "hostagents/platform/disk_layout.h"
#include "hostagents/platform/file_io.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/volumes.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "rux/common/utils/encoding.h"

#include <cstring>

namespace {

using platform::kShareAll;

platform::HANDLE openForReading(const std::wstring& path)
{
    // Volumes and disks opened here are normally in use, so the open shares all access with the
    // other holders.
    return platform::createFileW(path, platform::GENERIC_READ, kShareAll, platform::OPEN_EXISTING,
                                 platform::FILE_FLAG_BACKUP_SEMANTICS);
}

// Owns one handle and closes it on every way out of the scope. It accepts the result of a failed
// open too, so the caller can construct it first and test get() afterwards.
class ClosingHandle {
public:
    explicit ClosingHandle(platform::HANDLE handle) : handle_(handle) {}
    ~ClosingHandle()
    {
        if (handle_ != platform::INVALID_HANDLE_VALUE) {
            // Closing may change the thread's last error; keeping it lets the error of a failed
            // query outlive the return.
            platform::ErrorPreserver keep;
            platform::closeHandle(handle_);
        }
    }
    ClosingHandle(const ClosingHandle&) = delete;
    ClosingHandle& operator=(const ClosingHandle&) = delete;
    platform::HANDLE get() const { return handle_; }

private:
    platform::HANDLE handle_;
};

// Copies the query results into the descriptor and derives the starting partition and the dynamic
// flag from the disk's layout. volumeStart is the volume's byte offset on that disk.
void fill(VolumeDescriptor& descriptor, const std::wstring& path, const platform::DriveLayout& layout,
          const std::wstring& label, uint32_t serial, const std::wstring& fileSystem, uint64_t volumeStart)
{
    descriptor.volume = toNarrowString(path);
    if (layout.style == platform::PARTITION_STYLE_MBR) {
        descriptor.pt = "MBR";
        descriptor.diskId.assign(layout.mbrSignature, layout.mbrSignature + 4);
    } else if (layout.style == platform::PARTITION_STYLE_GPT) {
        descriptor.pt = "GPT";
        descriptor.diskId.assign(layout.gptDiskId, layout.gptDiskId + 16);
    } else {
        descriptor.pt = "RAW";
    }
    descriptor.fsType = wideToAnsiString(fileSystem);
    descriptor.label = wideToAnsiString(label);
    descriptor.serial = serial;
    // Index 0 also stands when no entry qualifies. With offsets 1048576, 0 and 105906176 and a
    // volume starting at 105906176, the loop picks 0, skips the empty slot and ends at 2.
    descriptor.part = 0;
    for (size_t i = 0; i < layout.partitions.size(); ++i) {
        const auto& entry = layout.partitions[i];
        descriptor.partitions.emplace_back(entry.startingOffset, entry.length);
        // The last entry that starts at or before the volume; an empty slot (offset 0) never counts.
        if (entry.startingOffset > 0 && entry.startingOffset <= volumeStart)
            descriptor.part = static_cast<uint32_t>(i);
    }
    // An empty partition table leaves nothing to index. Otherwise the entry's own style decides
    // which type field is meaningful: a one-byte type for MBR or a 16-byte GUID for GPT.
    if (descriptor.part < layout.partitions.size()) {
        const auto& entry = layout.partitions[descriptor.part];
        if (entry.style == platform::PARTITION_STYLE_MBR)
            descriptor.dynamic = entry.mbrType == platform::PARTITION_LDM;
        else if (entry.style == platform::PARTITION_STYLE_GPT)
            descriptor.dynamic = std::memcmp(entry.gptType, platform::kLdmDataPartitionGuid, 16) == 0;
    }
}

} // namespace

// Goes from the mount point to the volume name, then to the volume device, its first extent and
// finally the disk holding it. Each step needs the previous result, so the first failure ends the
// chain. The descriptor is written only after the last query, so a failure leaves it untouched.
bool getVolumeId(const std::wstring& path, VolumeDescriptor* descriptor)
{
    std::wstring mountPoint = path;
    // The Windows mount-point call requires a trailing backslash, so "C:" becomes "C:\".
    if (mountPoint.empty() || mountPoint.back() != L'\\')
        mountPoint += L'\\';
    std::wstring first;
    if (!platform::getVolumeNameForVolumeMountPointW(mountPoint, first)) {
        LOG_WARN("getVolumeId: Failed to find VolumeGuid for %s: %s", path, SystemError());
        return false;
    }
    std::wstring volumeName;
    // A volume can be known by more than one GUID name; asking again with the name just obtained
    // yields the one the system currently uses for it.
    if (!platform::getVolumeNameForVolumeMountPointW(first, volumeName)) {
        LOG_WARN("getVolumeId: Failed to find VolumeGuid for %s [%s]: %s", path, first, SystemError());
        return false;
    }
    std::wstring label, fileSystem;
    uint32_t serial = 0;
    if (!platform::getVolumeInformationW(volumeName, label, serial, fileSystem)) {
        LOG_WARN("getVolumeId: Failed to determine filesystem information for volume %s [%s]: %s", path, volumeName,
                 SystemError());
        return false;
    }
    // With the trailing backslash the path would open the root folder of the file system; without
    // it, the volume device itself, which the extents query needs.
    std::wstring volumeDevice = volumeName;
    if (!volumeDevice.empty() && volumeDevice.back() == L'\\')
        volumeDevice.pop_back();
    ClosingHandle volume(openForReading(volumeDevice));
    if (volume.get() == platform::INVALID_HANDLE_VALUE) {
        LOG_WARN("getVolumeId: Failed to open volume %s [%s] for reading: %s", path, volumeName, SystemError());
        return false;
    }
    std::vector<platform::DiskExtent> extents;
    if (!platform::getVolumeDiskExtents(volume.get(), extents) || extents.empty()) {
        // An empty extent list can come without an error code; one is set so that the log line
        // does not report success as the reason.
        if (extents.empty() && platform::getLastError() == 0)
            platform::setLastError(platform::ERROR_INVALID_FUNCTION);
        LOG_WARN("getVolumeId: Failed to get disk extents for volume %s [%s]: %s", path, volumeName, SystemError());
        return false;
    }
    // A volume spread over several disks is described by the disk of its first extent alone, and
    // the same extent supplies the starting offset used below.
    std::wstring diskPath = L"\\\\?\\PhysicalDrive" + std::to_wstring(extents[0].diskNumber);
    ClosingHandle disk(openForReading(diskPath));
    if (disk.get() == platform::INVALID_HANDLE_VALUE) {
        LOG_WARN("getVolumeId: Failed to open disk %s for reading: %s", diskPath, SystemError());
        return false;
    }
    platform::DriveLayout layout;
    std::string reason;
    if (!platform::getDriveLayoutEx(disk.get(), layout, &reason)) {
        // The error is captured before any message text is built, so it stays that of the failed
        // layout query.
        SystemError error;
        LOG_WARN("getVolumeId: Failed to get partition table for disk %s: %s", diskPath,
                 reason.empty() ? error.message() : error.message() + " (" + reason + ")");
        return false;
    }
    // Without a descriptor the call still runs every query and so only tells whether the volume
    // can be identified.
    if (descriptor)
        fill(*descriptor, path, layout, label, serial, fileSystem, extents[0].startingOffset);
    return true;
}
