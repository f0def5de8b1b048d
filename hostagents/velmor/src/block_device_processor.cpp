/*
 * Turns a whole-disk copy into queued work. run sizes both devices, refuses a target that is too
 * small, has lockTargetVolumes check the disk and lock its volumes, and then hands the queue one
 * list of copy and verify items that share a single WorkItemData. The lock handles stay in
 * lockedVolumes_ until the object is destroyed, so the object has to outlive the queued items.
 * Return codes report refusals, while a device that cannot be sized raises an exception.
 */
#include "hostagents/velmor/src/block_device_processor.h"

#include "hostagents/platform/file_io.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/system_folders.h"
#include "hostagents/platform/volume_device_controls.h"
#include "hostagents/platform/volume_paths.h"
#include "hostagents/platform/volumes.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/velmor/src/copy_blocks_work_item.h"
#include "hostagents/velmor/src/file.h"
#include "hostagents/velmor/src/velmor_options.h"
#include "hostagents/velmor/src/verify_analyzer_work_item.h"
#include "hostagents/velmor/src/verify_blocks_work_item.h"
#include "hostagents/velmor/src/work_item_data.h"
#include "hostagents/velmor/src/work_queue.h"
#include "hostagents/velmor/win/api_error_message.h"
#include "hostagents/velmor/win/vl_exc.h"
#include "hostagents/zurozira/core/path_utils.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

#include <algorithm>
#include <cwctype>

namespace {

const std::wstring kPhysicalDrivePrefix = L"\\\\.\\PhysicalDrive";

// Folds case one character at a time, so "\\.\PHYSICALDRIVE3" matches the prefix
// "\\.\PhysicalDrive".
bool startsWithNoCase(const std::wstring& text, const std::wstring& prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::towlower(text[i]) != std::towlower(prefix[i]))
            return false;
    return true;
}

bool equalNoCase(const std::wstring& a, const std::wstring& b)
{
    // With equal lengths the prefix test covers the whole text.
    return a.size() == b.size() && startsWithNoCase(a, b);
}

std::wstring withoutTrailingSeparator(std::wstring name)
{
    // CreateFile opens the root folder of a volume when the GUID path ends in a backslash, and the
    // volume itself when it does not; locking and extent queries need the volume.
    while (!name.empty() && name.back() == L'\\')
        name.pop_back();
    return name;
}

// The disks that a volume (GUID path without the trailing separator) lies on; false with the last error set.
bool volumeDisks(const std::wstring& volume, std::vector<platform::DiskExtent>& extents)
{
    // Access 0 is enough to ask a volume for its extents, and with full sharing the open does not
    // conflict with other users of the volume.
    platform::HANDLE handle = platform::createFileW(
        volume, 0, platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE | platform::FILE_SHARE_DELETE,
        platform::OPEN_EXISTING, platform::FILE_FLAG_BACKUP_SEMANTICS);
    if (handle == platform::INVALID_HANDLE_VALUE)
        return false;
    bool ok = platform::getVolumeDiskExtents(handle, extents);
    // The caller is told to look at the last error, which closeHandle could otherwise replace
    // after a failed extent query.
    platform::ErrorPreserver keep;
    platform::closeHandle(handle);
    return ok;
}

// The line comes from the caller, so the exception names the place in run where sizing failed
// rather than this helper.
[[noreturn]] void throwDeviceSizeFailure(const std::wstring& path, int line)
{
    ApiErrorMessage message(static_cast<int32_t>(platform::getLastError()));
    message.formatFailedFor("DeviceIoControl(IOCTL_DISK_GET_LENGTH_INFO)", path);
    throw VL_ExcT<2>(message, "src\\BlockDeviceProcessor", line);
}

} // namespace

BlockDeviceProcessor::BlockDeviceProcessor(const std::wstring& readPath, const std::wstring& sourcePath,
                                           const std::wstring& targetPath, std::shared_ptr<WorkQueue> queue)
    : readPath_(toDevicePath(readPath)), sourcePath_(toDevicePath(sourcePath)), targetPath_(toDevicePath(targetPath)),
      queue_(std::move(queue))
{}

BlockDeviceProcessor::~BlockDeviceProcessor()
{
    for (platform::HANDLE handle : lockedVolumes_)
        platform::closeHandle(handle);
}

// Nothing reaches the queue until the sizes are checked and the target's volumes are locked,
// because workers may start on an item as soon as it is queued. An early return therefore leaves
// the target disk unwritten by this copy.
int32_t BlockDeviceProcessor::run()
{
    VelmorOptions* options = VelmorOptions::instance();
    VelmorStatistics& statistics = options->statistics;
    auto source = std::make_shared<File>(readPath_);
    auto target = std::make_shared<File>(targetPath_);
    FileMetadata sourceMetadata, targetMetadata;
    // A device that cannot be sized must not pass for an empty one: its failure goes to the runner.
    {
        OpTimer timer = statistics.sourceStats.timer();
        if (!sourceMetadata.loadForBlockDevice(*source, timer))
            throwDeviceSizeFailure(readPath_, __LINE__);
    }
    {
        OpTimer timer = statistics.targetStats.timer();
        if (!targetMetadata.loadForBlockDevice(*target, timer))
            throwDeviceSizeFailure(targetPath_, __LINE__);
    }
    const uint64_t size = sourceMetadata.size;
    // A larger target is accepted; the items cover the source's size, so the space past it is left
    // as it was.
    if (targetMetadata.size < size) {
        TAL_LOG(LogChannel::VELMOR, LogLevel::ERROR, "Target disk %s (%s) is smaller than source disk %s (%s)",
                targetPath_, formatByteSize(targetMetadata.size), readPath_, formatByteSize(size));
        return 41;
    }

    auto data = std::make_shared<WorkItemData>(readPath_, targetPath_, source, target, sourceMetadata, targetMetadata);
    data->thirdPath = sourcePath_;
    // A disk of 512 KiB or less gets no separate head and is copied from offset 0.
    const uint64_t head = size > kHeadSize ? kHeadSize : 0;

    if (int32_t rc = lockTargetVolumes())
        return rc;

    WorkItemList items;
    // With a head of 512 KiB, a chunk size of 1 MiB and a disk of 3 MiB, chunks start at 0.5, 1.5
    // and 2.5 MiB. The last is cut to 0.5 MiB by the min, so no item reads past the end of the
    // source.
    if (size >= options->minSplitSize) {
        WorkItemList chunks;
        std::vector<uint64_t> chunkIds;
        int32_t chunkCount = 0;
        for (uint64_t offset = head; offset < size; offset += options->chunkSize) {
            const uint64_t length = std::min(options->chunkSize, size - offset);
            auto copy = std::make_shared<CopyBlocksWorkItem>(data, offset, length);
            auto verify = std::make_shared<VerifyBlocksWorkItem>(data, offset, length);
            // A verify waits just for the copy of its own range, which leaves the chunks free to
            // run side by side.
            verify->addDependency(copy);
            chunkIds.push_back(copy->getId());
            chunkIds.push_back(verify->getId());
            chunks.push_back(copy);
            chunks.push_back(verify);
            ++chunkCount;
        }
        items = std::move(chunks);
        if (head) {
            auto copy = std::make_shared<CopyBlocksWorkItem>(data, 0, head);
            // The head waits for the copy and the verify of each chunk, which is what makes it the
            // last range written when chunks run in parallel.
            copy->addDependencies(chunkIds);
            items.push_back(copy);
            appendChained(items, std::make_shared<VerifyBlocksWorkItem>(data, 0, head));
            ++chunkCount;
        }
        // Counts copy items and not verify items, with the head included: the 3 MiB example gives
        // 4. It is set before the items are queued because workers share this record.
        data->pendingCopyItems = chunkCount;
    } else if (head) {
        // Below the split size the disk is one chain: the body is copied and verified first, then
        // the head, so the head is again written last.
        appendChained(items, std::make_shared<CopyBlocksWorkItem>(data, head, size - head));
        appendChained(items, std::make_shared<VerifyBlocksWorkItem>(data, head, size - head));
        appendChained(items, std::make_shared<CopyBlocksWorkItem>(data, 0, head));
        appendChained(items, std::make_shared<VerifyBlocksWorkItem>(data, 0, head));
        data->pendingCopyItems = 2;
    } else {
        appendChained(items, std::make_shared<CopyBlocksWorkItem>(data, 0, size));
        appendChained(items, std::make_shared<VerifyBlocksWorkItem>(data, 0, size));
    }
    // The analyzer is chained behind the verify at the end of the list.
    appendChained(items, std::make_shared<VerifyAnalyzerWorkItem>(data));

    // When the queue refuses the items, the volume locks remain until this object is destroyed.
    if (!queue_->addAll(items)) {
        TAL_LOG(LogChannel::VELMOR, LogLevel::WARN, "Failed to enqueue work items");
        return 46;
    }
    return 0;
}

// Checks the target's name, then whether the disk may be overwritten, then finds and locks its
// volumes. The first volume that cannot be opened or locked ends the attempt with 66; volumes
// locked before it stay in lockedVolumes_ and are released by the destructor.
int32_t BlockDeviceProcessor::lockTargetVolumes()
{
    if (!startsWithNoCase(targetPath_, kPhysicalDrivePrefix)) {
        TAL_LOG(LogChannel::VELMOR, LogLevel::WARN,
                "Device %s is not supported, only devices matching \\\\.\\PHYSICALDRIVEX are supported", targetPath_);
        return 66;
    }
    // std::stoi's rules: blanks and a sign accepted, trailing text ignored; no digits throws.
    const int number = std::stoi(targetPath_.substr(kPhysicalDrivePrefix.size()));
    // A name ending in "-1" parses to -1, which the cast below would turn into disk 4294967295.
    if (number < 0) {
        TAL_LOG(LogChannel::VELMOR, LogLevel::WARN,
                "Device %s is not supported, only devices matching \\\\.\\PHYSICALDRIVEX are supported", targetPath_);
        return 66;
    }
    const uint32_t diskNumber = static_cast<uint32_t>(number);
    // Comes before any volume is locked, so a refused disk is left undisturbed.
    if (int32_t rc = refuseUnsafeTarget(diskNumber))
        return rc;

    std::vector<std::wstring> volumes;
    if (int32_t rc = findVolumesOnDisk(diskNumber, volumes))
        return rc;
    for (const std::wstring& volume : volumes) {
        // The open shares the volume with others; exclusive use comes from lockVolume, which fails
        // while the volume is in use elsewhere.
        platform::HANDLE handle =
            platform::createFileW(volume, platform::GENERIC_READ | platform::GENERIC_WRITE,
                                  platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE | platform::FILE_SHARE_DELETE,
                                  platform::OPEN_EXISTING, platform::FILE_FLAG_BACKUP_SEMANTICS);
        if (handle == platform::INVALID_HANDLE_VALUE) {
            SystemError error;
            TAL_LOG(LogChannel::VELMOR, LogLevel::WARN,
                    "Failed to open volume %s on %s in order to lock the volume: %s", volume, targetPath_, error);
            return 66;
        }
        if (!platform::lockVolume(handle)) {
            // Takes the last error before closeHandle, which could change it.
            SystemError error;
            TAL_LOG(LogChannel::VELMOR, LogLevel::WARN, "Failed to lock volume %s on %s: %s", volume, targetPath_,
                    error);
            platform::closeHandle(handle);
            return 66;
        }
        // The handle is kept open because closing it would give up the lock.
        lockedVolumes_.push_back(handle);
    }
    return 0;
}

// Compares the target with both the path being read and the source path, since the two are passed
// separately and may differ. The system disk is recognised by disk number, not by name.
int32_t BlockDeviceProcessor::refuseUnsafeTarget(uint32_t diskNumber)
{
    if (equalNoCase(targetPath_, readPath_) || equalNoCase(targetPath_, sourcePath_)) {
        TAL_LOG(LogChannel::VELMOR, LogLevel::WARN,
                "Target disk %s is the disk being read; a disk is never copied "
                "onto itself",
                targetPath_);
        return 66;
    }
    // The volume that holds the Windows folder is the one the system runs from.
    std::wstring systemRoot = platform::getWindowsDirectoryW().substr(0, 3);
    std::wstring systemVolume;
    std::vector<platform::DiskExtent> extents;
    if (platform::getVolumeNameForVolumeMountPointW(systemRoot, systemVolume) &&
        volumeDisks(withoutTrailingSeparator(systemVolume), extents)) {
        // A volume can span disks: if the system volume has extents on disks 0 and 1, either one
        // is refused as a target.
        for (const platform::DiskExtent& extent : extents) {
            if (extent.diskNumber == diskNumber) {
                TAL_LOG(LogChannel::VELMOR, LogLevel::WARN,
                        "Target disk %s holds the running system's volume %s; it is never overwritten", targetPath_,
                        systemRoot);
                return 66;
            }
        }
    }
    return 0;
}

// A fixed volume that cannot be opened or queried ends the search with 66 instead of being passed
// over, because it might lie on the target and would then stay unlocked. On failure the output may
// already hold volumes found earlier, so callers must look at the result first.
int32_t findVolumesOnDisk(uint32_t diskNumber, std::vector<std::wstring>& volumes)
{
    std::vector<std::wstring> names;
    if (!platform::listVolumeGuidPaths(names)) {
        SystemError error;
        TAL_LOG(LogChannel::VELMOR, LogLevel::WARN, "FindFirstVolume failed: %s", error);
        return 46;
    }
    for (const std::wstring& name : names) {
        // GetDriveType wants the name with its trailing separator, so it is asked before the
        // separator is removed.
        if (platform::getDriveTypeW(name) != platform::DRIVE_FIXED)
            continue;
        const std::wstring volume = withoutTrailingSeparator(name);
        platform::HANDLE handle = platform::createFileW(
            volume, 0, platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE | platform::FILE_SHARE_DELETE,
            platform::OPEN_EXISTING, platform::FILE_FLAG_BACKUP_SEMANTICS);
        if (handle == platform::INVALID_HANDLE_VALUE) {
            SystemError error;
            TAL_LOG(LogChannel::VELMOR, LogLevel::WARN, "Failed to open volume %s: %s", volume, error);
            return 66;
        }
        std::vector<platform::DiskExtent> extents;
        if (!platform::getVolumeDiskExtents(handle, extents)) {
            SystemError error;
            // A volume that no disk of the host holds (a folder standing for a drive) answers that it has no
            // extents; it cannot lie on the target.
            if (error.code() == static_cast<int32_t>(platform::ERROR_INVALID_FUNCTION)) {
                platform::closeHandle(handle);
                continue;
            }
            TAL_LOG(LogChannel::VELMOR, LogLevel::WARN, "Failed to get disk extents for volume %s: %s", volume, error);
            platform::closeHandle(handle);
            return 66;
        }
        platform::closeHandle(handle);
        // One extent on the disk is enough, so a spanned volume is found for each disk it touches.
        if (std::any_of(extents.begin(), extents.end(),
                        [&](const platform::DiskExtent& e) { return e.diskNumber == diskNumber; }))
            volumes.push_back(volume);
    }
    return 0;
}
