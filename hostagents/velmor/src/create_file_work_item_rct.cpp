/*
 * Sets up the copy of a virtual disk through attached devices, limited to the extents that change
 * tracking reports. chooseRctCopy gathers the extents, attaches the source read-only, has
 * hideTargetVhdxPartitions blank the start of the target, and attaches the target read-write. It
 * then records device paths, extents and block maps in data, where the file's later items find
 * them. The hiding step must run while the target is still detached, and it keeps the source's
 * first block in the record so that it can be written back after the copy.
 */
#include "hostagents/velmor/src/create_file_work_item.h"

#include "hostagents/platform/last_error.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/velmor/src/file.h"
#include "hostagents/velmor/src/rct.h"
#include "hostagents/velmor/src/velmor_options.h"
#include "hostagents/velmor/src/virtual_disk_attachment.h"
#include "hostagents/velmor/src/work_item_data.h"
#include "hostagents/velmor/win/api_error_message.h"
#include "hostagents/velmor/win/vl_exc.h"
#include "hostagents/zurozira/common/scsi_op.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/hyperv/vhd_utils.h"
#include "hostagents/zurozira/hyperv/vhdx.h"
#include "hostagents/zurozira/hyperv/vhdx_offsets.h"

#include <algorithm>
#include <cwctype>
#include <vector>

namespace {

const char* const kCreateFileWorkItemRctSource = "src\\CreateFileWorkItem";
// Also the unit of the block map that chooseRctCopy sets up.
constexpr uint32_t kHiddenBytes = 4096;
// The partition table lies in the first sector and a GPT header in the second: 513 bytes tell whether anything is
// there to hide.
constexpr size_t kPartitionBytes = 513;

// The suffix has no dot, so "disk.avhdx", the usual name of a Hyper-V differencing disk, passes as
// well as "disk.vhdx".
bool endsWithVhdx(const std::wstring& path)
{
    static const std::wstring kSuffix = L"vhdx";
    if (path.size() < kSuffix.size())
        return false;
    for (size_t i = 0; i < kSuffix.size(); ++i)
        if (std::towlower(path[path.size() - kSuffix.size() + i]) != static_cast<wint_t>(kSuffix[i]))
            return false;
    return true;
}

// Adds lengths as they stand, so overlapping extents count twice; the sums are used only in log
// lines.
uint64_t totalLength(const ExtentList& list)
{
    uint64_t total = 0;
    for (const Extent& extent : list)
        total += extent.length;
    return total;
}

// The parent file that a differencing disk's locator names; empty for a base disk or a file that does not open.
std::wstring parentOf(const std::wstring& path)
{
    Vhdx file(path);
    return file.open(0) ? file.getParentPath() : std::wstring();
}

} // namespace

// Useful extents are recorded only on the last return, which is also the only one reached with
// useAlternatePaths set. Every other return leaves its reason in copyModeReason_, and the caller
// goes on with an ordinary copy. True can therefore also mean that tracking was tried and failed.
bool CreateFileWorkItem::chooseRctCopy()
{
    const std::wstring& sourcePath = data->sourcePath;
    const std::wstring& targetPath = data->targetPath;
    if (!endsWithVhdx(sourcePath)) {
        copyModeReason_ = "Not VHDX";
        return false;
    }
    const RctDiskEntry* entry = data->rctInfo;
    if (!entry) {
        copyModeReason_ = "No RCT info";
        return false;
    }
    // Matches the exact source path; a disk that failed verification before is not trusted to an
    // incremental copy again.
    if (options->verifyFailureSet().count(sourcePath)) {
        copyModeReason_ = "previous verify failure";
        return false;
    }
    ExtentList changed;
    if (!VhdUtils::getVirtualDiskChanges(sourcePath, entry->rctId, entry->virtualSize, changed)) {
        copyModeReason_ = "Failed getting extents";
        return true;
    }
    Rct::instance()->saveExtentsDump(sourcePath, "SOURCE CHANGED EXTENTS", changed);
    // Changed ranges without allocated data in the source are dropped: changes at 0 to 100 and an
    // allocation at 50 to 200 leave 50 to 100.
    ExtentList extents = intersectExtents(changed, entry->sourceAllocated);
    Rct::instance()->saveExtentsDump(sourcePath, "SOURCE CHANGED AND ALLOCATED EXTENTS", extents);

    // The record's own handles are closed first, since open handles on the disk files can make an
    // attach fail with a sharing conflict.
    data->closeAllFiles();
    std::string sourceDevice, targetDevice;
    if (!VhdUtils::attachVhd(sourcePath, sourceDevice, false)) {
        copyModeReason_ = "Failed to mount source";
        return true;
    }
    TAL_LOG(LogChannel::VELMOR, LogLevel::DEBUG, "Mounted %s as %s in read-only mode", sourcePath, sourceDevice);
    // Done before the target is attached, so that Windows finds no partitions on the new disk and
    // mounts no volume that could write to it during the copy. On failure the source, already
    // attached, has to be detached again.
    if (!hideTargetVhdxPartitions()) {
        detachVirtualDisk(sourcePath);
        return false;
    }
    if (!VhdUtils::attachVhd(targetPath, targetDevice, true)) {
        TAL_LOG(LogChannel::VELMOR, LogLevel::WARN, "Failed to attach vhdx %s in read-write mode", targetPath);
        detachVirtualDisk(sourcePath);
        // The disk is not copied through its device now: its first block goes back at once rather than waiting for
        // the end of the file.
        if (!data->virtualDiskPath.empty() && restoreVirtualDiskHead(*data) != kVhdxSuccess)
            TAL_LOG(LogChannel::VELMOR, LogLevel::ERROR, "Failed to restore the first %u bytes of %s", kHiddenBytes,
                    data->virtualDiskPath);
        copyModeReason_ = "Failed to mount target";
        return true;
    }
    TAL_LOG(LogChannel::VELMOR, LogLevel::DEBUG, "Mounted %s as %s in read-write mode", targetPath, targetDevice);

    data->alternateSourcePath = sourceDevice;
    data->alternateTargetPath = targetDevice;
    TAL_LOG(LogChannel::VELMOR, LogLevel::DEBUG, "Extra merge extents for %s: %u extents (%s)", sourcePath,
            entry->mergeExtents.size(), formatByteSize(totalLength(entry->mergeExtents)));
    // The merge and new allocation extents join after the intersection, so they are copied even
    // where the source's change list does not name them.
    extents.insert(extents.end(), entry->mergeExtents.begin(), entry->mergeExtents.end());
    TAL_LOG(LogChannel::VELMOR, LogLevel::DEBUG, "Extra block allocation extents for %s: %u extents (%s)", sourcePath,
            entry->newAllocations.size(), formatByteSize(totalLength(entry->newAllocations)));
    extents.insert(extents.end(), entry->newAllocations.begin(), entry->newAllocations.end());
    normalizeExtents(extents);
    // The list is moved into the record, so code below has to read data->changedBlocks and not
    // extents.
    data->setChangedBlocks(ChangedBlocks{ChangedBlocks::Extents, nullptr, std::move(extents)});

    TAL_LOG(LogChannel::VELMOR, LogLevel::DEBUG, "Blocks that will be unmapped for %s: %u extents (%s)", sourcePath,
            entry->unmappedBlocks.size(), formatByteSize(totalLength(entry->unmappedBlocks)));
    data->unmapExtents = entry->unmappedBlocks;
    if (TalvoroLogger::instance()->isEnabled(LogChannel::VELMOR, LogLevel::DEBUG))
        dumpChangedExtents(data->changedBlocks);

    // Set only once both disks are attached. It makes execute skip sizing the target and sends
    // chooseCopyMode to its extents branch.
    data->useAlternatePaths = true;
    const uint64_t virtualSize = entry->virtualSize;
    // Counts 4096-byte blocks of the virtual size, rounded up: 10000 bytes need 3.
    data->initBlockMap((virtualSize + kHiddenBytes - 1) / kHiddenBytes);

    // Unmapping happens in the file's first item, ahead of the content; done afterwards, it could
    // discard blocks that had just been written.
    if (!data->unmapExtents.empty()) {
        FileLease target = data->leaseTargetFile();
        OpTimer openTimer = statistics->targetOpens.timer();
        if (!target->isOpen() && !target->open(File::kWrite, File::kOpenExisting, 0, openTimer)) {
            ApiErrorMessage message(static_cast<int32_t>(platform::getLastError()));
            message.formatFailedFor("target::open(ReadWrite, OpenExisting)", target->path());
            throw VL_ExcT<2>(message, kCreateFileWorkItemRctSource, __LINE__);
        }
        for (const Extent& extent : data->unmapExtents) {
            // A failure here throws instead of returning a reason, because the record already
            // directs the copy to the attached devices.
            if (!ScsiOp::unmap(target->handle(), extent.offset, extent.length)) {
                ApiErrorMessage message(static_cast<int32_t>(platform::getLastError()));
                message.formatFailedFor("UNMAP{" + std::to_string(extent.offset) + ", " +
                                            std::to_string(extent.length) + "}",
                                        target->path());
                throw VL_ExcT<2>(message, kCreateFileWorkItemRctSource, __LINE__);
            }
        }
    }

    AtomicBitmap& allocation = data->vhdxAllocationMap;
    allocation.coveredBytes = virtualSize;
    allocation.blockSize = entry->blockSize;
    // A block size of zero leaves the map without bits and avoids the divisions below.
    if (entry->blockSize != 0) {
        allocation.resize((virtualSize + entry->blockSize - 1) / entry->blockSize);
        for (const Extent& extent : entry->targetAllocated) {
            // An empty extent at offset 0 would make offset + length - 1 wrap round to the largest
            // 64-bit value and mark a huge range.
            if (extent.length == 0)
                continue;
            // Both ends are included: with 32 MiB blocks, an extent at 30 MiB of 10 MiB touches
            // blocks 0 and 1, so two bits are set.
            const uint64_t first = extent.offset / entry->blockSize;
            const uint64_t last = (extent.offset + extent.length - 1) / entry->blockSize;
            allocation.setRange(first, last - first + 1);
        }
    }
    return true;
}

// Walks the source and target chains in step until it reaches the layer that holds the first
// block, reading from the source and writing zeros to the target. True also covers the cases where
// nothing had to be written; false makes the caller give up on the attached copy.
bool CreateFileWorkItem::hideTargetVhdxPartitions()
{
    TAL_LOG(LogChannel::VELMOR, LogLevel::TRACE, "Entering %s for %s", "CreateFileWorkItem::hideTargetVhdxPartitions",
            data->targetPath);
    std::wstring currentTarget = data->targetPath;
    std::wstring currentSource = data->sourcePath;
    std::vector<uint8_t> head(kHiddenBytes);
    // A chain longer than this is taken for parent locators that lead round in a circle.
    for (int depth = 0; depth < 64; ++depth) {
        const std::wstring targetParent = parentOf(currentTarget);
        TAL_LOG(LogChannel::VELMOR, LogLevel::DEBUG, "Checking %s with parent %s", currentTarget, targetParent);
        int rc = VhdUtils::readVirtual(currentSource, head.data(), kHiddenBytes);
        if (rc == kVhdxBlockNotPresent) {
            // This layer does not hold the block, so both sides move to their parents. The end of
            // the target's chain ends the search.
            if (!targetParent.empty()) {
                currentTarget = targetParent;
                currentSource = parentOf(currentSource);
                continue;
            }
            TAL_LOG(LogChannel::VELMOR, LogLevel::INFO,
                    "The first %u bytes of %s is not allocated and does not need to be hidden", kHiddenBytes,
                    data->targetPath);
            // Nothing is remembered here, as there are no source bytes to write back.
            return true;
        }
        if (rc != kVhdxSuccess) {
            TAL_LOG(LogChannel::VELMOR, LogLevel::WARN, "Failed to read %u bytes from offset 0 in %s: %s", kHiddenBytes,
                    currentTarget, vhdxResultToString(rc));
            copyModeReason_ = "block-zero failed";
            return false;
        }
        // From here the source's bytes for the target's first block are known; they are written back after the
        // copy whatever happens here, as the copy items never write that block of an attached disk.
        auto remember = [&] {
            // Names the layer where the block was found, which may be a parent of
            // data->targetPath; writing back has to go to that same file.
            data->virtualDiskPath = currentTarget;
            data->virtualDiskData = head;
        };
        if (std::all_of(head.begin(), head.begin() + kPartitionBytes, [](uint8_t b) { return b == 0; })) {
            TAL_LOG(LogChannel::VELMOR, LogLevel::INFO,
                    "The start of %s is already zeros and does not need to be hidden", data->targetPath);
            remember();
            return true;
        }
        const std::vector<uint8_t> zeros(kHiddenBytes, 0);
        rc = VhdUtils::writeVirtual(currentTarget, zeros.data(), kHiddenBytes);
        // The target has no block here to blank, but the source does have bytes for it, so they
        // are still kept for writing back.
        if (rc == kVhdxBlockNotPresent) {
            TAL_LOG(LogChannel::VELMOR, LogLevel::INFO,
                    "The first %u bytes of %s is not allocated and does not need to be hidden", kHiddenBytes,
                    currentTarget);
            remember();
            return true;
        }
        if (rc != kVhdxSuccess) {
            TAL_LOG(LogChannel::VELMOR, LogLevel::WARN, "Failed to write %u bytes of zeros to offset 0 in %s",
                    kHiddenBytes, currentTarget);
            copyModeReason_ = "block-zero failed";
            return false;
        }
        if (currentTarget != data->targetPath)
            TAL_LOG(LogChannel::VELMOR, LogLevel::INFO,
                    "Replaced the first %u bytes of %s with zeros by changing parent file %s to hide partitions",
                    kHiddenBytes, data->targetPath, currentTarget);
        else
            TAL_LOG(LogChannel::VELMOR, LogLevel::INFO,
                    "Replaced the first %u bytes of %s with zeros to hide partitions", kHiddenBytes, currentTarget);
        remember();
        return true;
    }
    // Reached only after 64 layers without the block; the copy through attached disks is given up
    // rather than searching on.
    TAL_LOG(LogChannel::VELMOR, LogLevel::WARN, "Failed to read %u bytes from offset 0 in %s: %s", kHiddenBytes,
            currentTarget, "the chain of parents does not end");
    copyModeReason_ = "block-zero failed";
    return false;
}
