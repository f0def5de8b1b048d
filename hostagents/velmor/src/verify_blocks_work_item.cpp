/*
 * Checks one copied range by reading it back from both files and comparing the bytes. execute()
 * first trims offset_ and length_ to the part that can be compared, then opens both files and
 * hands them to verifyFull or verifyRandom, which share the two buffers. The difference counter
 * belongs to the file, not the range, so the follow-up work of a difference is done once per file.
 * Sampling stops the engine at its first difference by throwing, while the full comparison counts
 * it and returns normally.
 */
#include "hostagents/velmor/src/verify_blocks_work_item.h"

#include "hostagents/platform/last_error.h"
#include "hostagents/velmor/src/aligned_buffer.h"
#include "hostagents/velmor/src/file.h"
#include "hostagents/velmor/src/producer_operations.h"
#include "hostagents/velmor/src/shutdown_exception.h"
#include "hostagents/velmor/src/velmor_options.h"
#include "hostagents/velmor/src/work_item_data.h"
#include "hostagents/velmor/src/work_item_failure.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/jobs/aux/file_change_tracker.h"

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <utility>

namespace {

constexpr const char* kVerifyBlocksWorkItemSource = "src\\VerifyBlocksWorkItem";
constexpr int32_t kVerifyBlocksWorkItemDifferenceExitCode = 40;
constexpr int32_t kReadErrorExitCode = 65;

std::string readOperation(uint64_t count, uint64_t position)
{
    return "read " + std::to_string(count) + " bytes at offset " + std::to_string(position);
}

// An empty prefix matches nothing, so an unset snapshot path cannot cause a rewrite. Characters
// are folded one by one, so on a match the prefix's length is also the length to cut from text.
bool startsWithNoCase(const std::wstring& text, const std::wstring& prefix)
{
    if (prefix.empty() || text.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (std::towlower(text[i]) != std::towlower(prefix[i]))
            return false;
    }
    return true;
}

// The first index where the two differ within count, or count.
size_t firstDifference(const uint8_t* a, const uint8_t* b, size_t count)
{
    return static_cast<size_t>(std::mismatch(a, a + count, b).first - a);
}

} // namespace

VerifyBlocksWorkItem::VerifyBlocksWorkItem(std::shared_ptr<WorkItemData> itemData, uint64_t offset, uint64_t length)
    : VerifyWorkItem(std::move(itemData)), offset_(offset), length_(length)
{}

// Defined here because the header only forward-declares AlignedBuffer, and unique_ptr needs the
// complete type to delete it.
VerifyBlocksWorkItem::~VerifyBlocksWorkItem() = default;

void VerifyBlocksWorkItem::execute()
{
    if (data->useAlternatePaths && offset_ == 0) {
        // The first block of an attached target disk is hidden while it is copied.
        offset_ = kPageSize;
        // A range of 1,048,576 bytes at 0 becomes 1,044,480 bytes at 4,096. One of a page or less
        // becomes empty, since the unsigned subtraction would wrap.
        length_ = length_ > kPageSize ? length_ - kPageSize : 0;
    } else if (hasRctInfo() && !data->useAlternatePaths) {
        // Copied through the .vhdx file itself: the ranges were planned on the virtual size, the file's own size is
        // what there is to read.
        uint64_t size = data->sourceSize;
        if (offset_ >= size) {
            TAL_LOG(LogChannel::VELMOR, LogLevel::TRACE,
                    "Skipping VerifyBlocks on %s due to offset_ (%s) being larger than getSize() (%d)",
                    data->targetPath, std::to_string(offset_), size);
            return;
        }
        // Here offset_ is below size, so the subtraction cannot wrap: with a size of 10,000,000, a
        // range of 4,194,304 bytes at 8,388,608 is cut to 1,611,392.
        if (offset_ + length_ > size) {
            TAL_LOG(LogChannel::VELMOR, LogLevel::TRACE,
                    "Adjust VerifyBlocks length on %s from %d to %d because we're not reading from a virtual device",
                    data->targetPath, length_, size - offset_);
            length_ = size - offset_;
        }
    }
    // Without the verify option only copyMethod 2 goes on, to sampling. The test stands before the
    // buffers and the opens, so an item with nothing to check costs neither.
    if (data->copyMethod != 2 && !options->verify)
        return;

    // Each buffer is 128 whole pages, so a request of at most kBufferSize still fits after
    // roundUpToPage.
    sourceBuffer_ = std::make_unique<AlignedBuffer>(kBufferSize);
    targetBuffer_ = std::make_unique<AlignedBuffer>(kBufferSize);
    FileLease source = data->leaseSourceFile();
    FileLease target = data->leaseTargetFile();
    OpTimer sourceOpen = sourceMetadataTimer();
    if (!source->open(File::kRead, File::kOpenExisting, data->sourceMetadata.getCopyOpenFlags(), sourceOpen))
        throwItemFailure(kVerifyBlocksWorkItemSource, __LINE__, "source::open(Read, OpenExisting)", source->path());
    OpTimer targetOpen = targetOpenTimer();
    // A target this job made has no metadata of its own: it is opened as it was made, as the source is.
    const FileMetadata& targetOpenedAs =
        data->targetMetadata.level >= BasicMetadata ? data->targetMetadata : data->sourceMetadata;
    if (!target->open(File::kWrite, File::kOpenExisting, targetOpenedAs.getCopyOpenFlags(), targetOpen))
        throwItemFailure(kVerifyBlocksWorkItemSource, __LINE__, "target::open(ReadWrite, OpenExisting)",
                         target->path());
    if (options->verify)
        verifyFull(*source, *target);
    else
        verifyRandom(*source, *target);
    TAL_LOG(LogChannel::VELMOR, LogLevel::DEBUG, "Completed verifying %s [%d - %d]", displayPath(), offset_,
            offset_ + length_);
}

void VerifyBlocksWorkItem::verifyRandom(File& source, File& target)
{
    std::string name = displayPath();
    TAL_LOG(LogChannel::VELMOR, LogLevel::DEBUG, "Verifying incremental backup randomly for %s [%d - %d]", name,
            offset_, offset_ + length_);
    const uint64_t blockSize = WorkItemData::kRandomVerifyBlockSize;
    uint8_t* sourceBytes = sourceBuffer_->data();
    uint8_t* targetBytes = targetBuffer_->data();
    for (uint64_t k : data->randomVerifyBlocks) {
        // The numbers count blocks from offset_, not from the start of the file. For 200,000 bytes
        // at 1,048,576 and 65,536-byte blocks, the last allowed position is 1,183,040: k = 2 gives
        // 1,179,648 and is read, k = 3 gives 1,245,184 and is skipped.
        uint64_t position = offset_ + k * blockSize;
        // Only blocks wholly inside the range (a range shorter than a block at offset 0 wraps and samples all).
        if (position > offset_ + length_ - blockSize)
            continue;
        source.seek(position);
        target.seek(position);
        // The minimum matters for the wrapped case: a range of 10,000 bytes at offset 0 asks for
        // 10,000 bytes at k = 0, rounded up to 12,288.
        uint64_t count = roundUpToPage(std::min(blockSize, offset_ + length_ - position));
        uint32_t sourceCount = readRange(source, true, sourceBytes, count, position, false);
        if (sourceCount == 0)
            break;
        uint32_t targetCount = readRange(target, false, targetBytes, count, position, false);
        size_t shorter = std::min(sourceCount, targetCount);
        size_t at = firstDifference(sourceBytes, targetBytes, shorter);
        if (sourceCount != targetCount || at < shorter) {
            // Only differing bytes have a place to log; when one side is merely shorter, at equals
            // shorter and the difference is still counted below.
            if (at < shorter)
                TAL_LOG(LogChannel::VELMOR, LogLevel::ERROR,
                        "Random verification found differences in %s at offset %,d%s", name, position + at,
                        describeBlock(position + at, sourceBytes + at, targetBytes + at, sourceCount - at));
            // A target that is shorter than its source differs just as much as one with other bytes.
            countDifference(true);
            // Counting has to come before the throw, which leaves execute() and skips the
            // remaining samples.
            throw ShutdownException(kVerifyBlocksWorkItemDifferenceExitCode);
        }
        statistics->verifiedBytes.fetch_add(sourceCount);
    }
    TAL_LOG(LogChannel::VELMOR, LogLevel::DEBUG, "Verified incremental backup randomly for %s [%d - %d]", name, offset_,
            offset_ + length_);
}

// Both files are sought once and then read on in step, so position is computed only for messages.
// The loop ends at the range's end, at the source's end or at the first difference.
void VerifyBlocksWorkItem::verifyFull(File& source, File& target)
{
    std::string name = displayPath();
    TAL_LOG(LogChannel::VELMOR, LogLevel::DEBUG, "Verifying backup fully for %s [%d - %d]", name, offset_,
            offset_ + length_);
    source.seek(offset_);
    target.seek(offset_);
    uint8_t* sourceBytes = sourceBuffer_->data();
    uint8_t* targetBytes = targetBuffer_->data();
    uint64_t remaining = length_;
    while (remaining > 0) {
        uint64_t position = offset_ + length_ - remaining;
        // For a range of 600,000 bytes the first pass asks for 524,288 and leaves 75,712, which is
        // asked for as 77,824 (19 pages).
        uint64_t count = roundUpToPage(std::min<uint64_t>(remaining, kBufferSize));
        uint32_t sourceCount = readRange(source, true, sourceBytes, count, position, true);
        if (sourceCount == 0)
            break;
        uint32_t targetCount = readRange(target, false, targetBytes, count, position, true);
        // The source may end the range short of a whole page while the target reads on; nothing else may differ.
        if (sourceCount != targetCount && !(sourceCount < targetCount && sourceCount == remaining)) {
            // With 75,712 bytes left, a source count of 75,712 and a target count of 77,824 pass;
            // the reverse ends here, as does any mismatch before the last piece.
            TAL_LOG(LogChannel::VELMOR, LogLevel::ERROR,
                    "Reading of next block returned different number of bytes at offset: %d, SourceBytes: %d, "
                    "TargetBytes: %d",
                    position, sourceCount, targetCount);
            throw ShutdownException(kReadErrorExitCode);
        }
        size_t compared = std::min(sourceCount, targetCount);
        size_t at = firstDifference(sourceBytes, targetBytes, compared);
        if (at < compared) {
            TAL_LOG(LogChannel::VELMOR, LogLevel::ERROR, "Full verification found differences in %s at offset %d%s",
                    name, position + at,
                    describeBlock(position + at, sourceBytes + at, targetBytes + at, sourceCount - at));
            countDifference(false);
            statistics->verifiedBytes.fetch_add(sourceCount);
            break;
        }
        statistics->verifiedBytes.fetch_add(sourceCount);
        // Rounding up lets the last read return more than was left, 77,824 for 75,712 say, and
        // subtracting that would wrap remaining.
        if (remaining <= sourceCount)
            break;
        remaining -= sourceCount;
    }
    TAL_LOG(LogChannel::VELMOR, LogLevel::DEBUG, "Verified backup fully for %s [%d - %d]", name, offset_,
            offset_ + length_);
}

uint32_t VerifyBlocksWorkItem::readRange(File& file, bool isSource, uint8_t* buffer, uint64_t count, uint64_t position,
                                         bool withErrorText)
{
    uint32_t bytesRead = 0;
    OpTimer timer = isSource ? sourceReadTimer() : targetReadTimer();
    if (file.read(buffer, static_cast<uint32_t>(count), &bytesRead, timer))
        return bytesRead;
    // Taken directly after the failed read, before any logging; its code goes into the raised
    // failure whether or not the warning prints it.
    SystemError error;
    const char* side = isSource ? "source" : "target";
    const std::wstring& path = isSource ? data->sourcePath : data->targetPath;
    if (withErrorText)
        TAL_LOG(LogChannel::VELMOR, LogLevel::WARN, "Failed to read %u bytes from %s file %s at offset %d: %s", count,
                side, path, position, error);
    else
        TAL_LOG(LogChannel::VELMOR, LogLevel::WARN, "Failed to read %u bytes from %s file %s at offset %d", count, side,
                path, position);
    throwItemFailure(kVerifyBlocksWorkItemSource, __LINE__, static_cast<uint32_t>(error.code()),
                     readOperation(count, position), file.path(), kReadErrorExitCode);
}

void VerifyBlocksWorkItem::countDifference(bool sampled)
{
    // fetch_add returns the count before this one, so among the items of a file only the one that
    // sees 0 goes on, even when several find differences at once.
    if (data->verifyDifferenceCount.fetch_add(1) != 0)
        return;
    dumpChangedExtents(changes());
    if (sampled)
        markForLowSplash();
}

void VerifyBlocksWorkItem::markForLowSplash()
{
    if (options->restore || options->ignoreCbt)
        return;
    std::wstring path = data->sourcePath;
    // The mark is made under the source path, not the snapshot's: with snapshotPath X:\snap and
    // sourcePath D:\data, X:\snap\a.vhdx becomes D:\data\a.vhdx.
    if (options->snapshotJob && startsWithNoCase(path, options->snapshotPath))
        path = options->sourcePath + path.substr(options->snapshotPath.size());
    // The mark takes one of two forms: with rctIds the path is recorded in the options, otherwise
    // tracking of the file is stopped. A failed stopTracking is only logged.
    if (!options->rctIds.empty()) {
        options->addVerifyFailure(path);
        TAL_LOG(LogChannel::VELMOR, LogLevel::INFO, "Marked %s to perform a low-splash backup", path);
        return;
    }
    if (getFileChangeTracker().stopTracking(path))
        TAL_LOG(LogChannel::VELMOR, LogLevel::INFO, "Stopped tracking %s to force a low-splash backup", path);
    else
        TAL_LOG(LogChannel::VELMOR, LogLevel::INFO, "stopTracking %s failed", path);
}
