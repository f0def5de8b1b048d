/*
 * Carries one byte range of a file from fitting through copying to the closing totals. execute
 * corrects the range, opens source and target, builds a strategy for what remains and runs the one
 * call that the copy method selects; a full copy of a sparse source is narrowed further to its
 * allocated extents. finish then lowers a counter in the WorkItemData that the file's items share,
 * and the item that takes it to zero logs the byte totals for them all.
 */
#include "hostagents/velmor/src/copy_blocks_work_item.h"

#include "hostagents/platform/last_error.h"
#include "hostagents/velmor/src/file.h"
#include "hostagents/velmor/src/velmor_options.h"
#include "hostagents/velmor/src/work_item_data.h"
#include "hostagents/velmor/win/api_error_message.h"
#include "hostagents/velmor/win/vl_exc.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

#include <algorithm>

namespace {

const char* const kCopyBlocksWorkItemSource = "src\\CopyBlocksWorkItem";
// The first bytes of an attached virtual disk are written back by the metadata item, never by the copy.
constexpr uint64_t kHiddenHead = 4096;

// The error code is fetched straight after the failed open, before building the message can make
// calls that overwrite it. The caller passes its own __LINE__, so the exception points at the open
// that failed.
void openOrThrow(File& file, uint32_t type, uint32_t flags, OpTimer& timer, const char* operation, int line)
{
    if (file.open(type, File::kOpenExisting, flags, timer))
        return;
    ApiErrorMessage message(static_cast<int32_t>(platform::getLastError()));
    message.formatFailedFor(operation, file.path());
    throw VL_ExcT<2>(message, kCopyBlocksWorkItemSource, line);
}

} // namespace

const char* copyMethodName(int32_t method)
{
    switch (method) {
    case 0: return "full";
    case 1: return "low-splash";
    case 2: return "incremental";
    default: return "<unrecognized>";
    }
}

// This is the planned range. execute may move offset_ and change length_, so the accessors and the
// log lines in finish show the fitted range afterwards.
CopyBlocksWorkItem::CopyBlocksWorkItem(std::shared_ptr<WorkItemData> itemData, uint64_t offset, uint64_t length)
    : WorkItem(std::move(itemData)), offset_(offset), length_(length)
{}

void CopyBlocksWorkItem::execute()
{
    // A virtual disk copied through its own file: the ranges were planned on the virtual size, the file's own size
    // is what will be read.
    if (data->rctInfo && !data->useAlternatePaths) {
        const uint64_t size = data->sourceSize;
        const uint64_t virtualSize = data->rctVirtualSize();
        // Leaving here also guarantees offset_ < size below, so size - offset_ cannot wrap around.
        if (offset_ >= size) {
            TAL_LOG(LogChannel::VELMOR, LogLevel::TRACE,
                    "Skipping CopyBlocks on %W due to offset_ (%Q) being larger than getSize() (%d)", data->targetPath,
                    offset_, size);
            return;
        }
        // The length is cut or stretched to the end of the file. With a size of 90, the range [80,
        // 100) shrinks to 10 bytes; with a virtual size of 100 and a file size of 120, the same
        // range is the last one planned and grows to 40, so that the file's tail is copied too.
        if (offset_ + length_ > size || (offset_ + length_ == virtualSize && virtualSize < size)) {
            const uint64_t adjusted = size - offset_;
            TAL_LOG(LogChannel::VELMOR, LogLevel::TRACE,
                    "Adjust CopyBlocks length on %W from %d to %d because we're not reading from a virtual device",
                    data->targetPath, length_, adjusted);
            length_ = adjusted;
        }
    }
    TAL_LOG(LogChannel::VELMOR, LogLevel::TRACE, "Starting to copy %s [%Q - %Q]; %s", displayPath(), offset_,
            offset_ + length_, copyMethodName(data->copyMethod));

    FileLease source = data->leaseSourceFile();
    FileLease target = data->leaseTargetFile();
    const uint32_t flags = data->sourceMetadata.getCopyOpenFlags();
    OpTimer sourceOpen = statistics->sourceOpens.timer();
    openOrThrow(*source, File::kRead, flags, sourceOpen, "source::open(Read, OpenExisting)", __LINE__);
    OpTimer targetOpen = statistics->targetOpens.timer();
    openOrThrow(*target, File::kWrite, flags, targetOpen, "target::open(ReadWrite, OpenExisting)", __LINE__);

    if (data->useAlternatePaths && offset_ == 0) {
        offset_ = kHiddenHead;
        // The min keeps the unsigned length from wrapping: 10000 bytes become 5904, and 3000
        // become an empty range.
        length_ -= std::min(length_, kHiddenHead);
    }
    // Built only after the range is final, because an incremental copy works on the range given
    // here.
    strategy_ = createCopyBlocksStrategy(data, offset_, length_);
    // Any method other than 1 and 2 is copied in full, even one that copyMethodName logs as
    // unrecognized.
    switch (data->copyMethod) {
    case 1: strategy_->CopyLowSplash(*source, *target, offset_, length_); break;
    case 2: strategy_->CopyIncremental(*source, *target, offset_, length_); break;
    default: copyFullRange(*source, *target); break;
    }
}

void CopyBlocksWorkItem::copyFullRange(File& source, File& target)
{
    if (!data->sourceMetadata.isSparse()) {
        strategy_->CopyFull(source, target, offset_, length_, true);
        return;
    }
    const uint64_t end = offset_ + length_;
    // Each extent is clipped to this item's range: for the item [100, 200), an extent [50, 120)
    // yields the 20 bytes from 100. One that lies outside or merely touches the range gives from
    // >= to and is passed over.
    for (const Extent& range : data->allocatedRanges) {
        const uint64_t from = std::max(range.offset, offset_);
        const uint64_t to = std::min(range.offset + range.length, end);
        if (from < to)
            strategy_->CopyFull(source, target, from, to - from, true);
    }
}

void CopyBlocksWorkItem::finish()
{
    // fetch_sub returns the value before the decrement, so of three items finishing in any order
    // just one sees 1, and the file is counted once.
    const int32_t before = data->pendingCopyItems.fetch_sub(1);
    const char* mode = copyMethodName(data->copyMethod);
    if (before != 1) {
        TAL_LOG(LogChannel::VELMOR, LogLevel::DEBUG, "Completed copying %s [%Q - %Q]; %s", displayPath(), offset_,
                offset_ + length_, mode);
        return;
    }
    statistics->copiedFiles.fetch_add(1);
    const uint64_t skipped = data->bytesSkipped.load();
    if (skipped != 0)
        TAL_LOG(LogChannel::VELMOR, LogLevel::DEBUG,
                "Completed copying %s [%Q - %Q], total of %s copied, %s skipped due to low-splash; %s", displayPath(),
                offset_, offset_ + length_, formatByteSize(data->bytesCopied.load()), formatByteSize(skipped), mode);
    else
        TAL_LOG(LogChannel::VELMOR, LogLevel::DEBUG, "Completed copying %s [%Q - %Q], total of %s copied; %s",
                displayPath(), offset_, offset_ + length_, formatByteSize(data->bytesCopied.load()), mode);
}
