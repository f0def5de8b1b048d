/*
 * Copies a range piece by piece on the calling thread: read, check, write or skip, count, go on.
 * The position is worked out from remaining, so lowering remaining is what moves a loop forward,
 * and each path that continues has to do it. CopyLowSplash adds a read of the target before the
 * decision to write. The two buffers are members reused by later calls, so one object can run one
 * copy at a time.
 */
#include "hostagents/velmor/src/copy_blocks_impl_simple.h"

#include "hostagents/platform/last_error.h"
#include "hostagents/velmor/src/file.h"
#include "hostagents/velmor/src/velmor_options.h"
#include "hostagents/velmor/src/work_item.h"
#include "hostagents/velmor/src/work_item_data.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

#include <algorithm>
#include <cstring>

namespace {

const char* const kCopyBlocksImplSimpleSource = "src\\CopyBlocksImplSimple";

} // namespace

CopyBlocksImplSimple::CopyBlocksImplSimple(std::shared_ptr<WorkItemData> data, uint64_t offset, uint64_t length)
    : CopyBlocksImpl(std::move(data), offset, length)
{}

AlignedBuffer& CopyBlocksImplSimple::buffer(std::unique_ptr<AlignedBuffer>& slot, uint64_t length)
{
    // The first caller's length sets the size for good: 5000 gives 8192 bytes, 10 MiB gives 512
    // KiB, and 0 still gives 4096. A longer range that comes later goes through the same buffer in
    // more pieces.
    if (!slot)
        slot = std::make_unique<AlignedBuffer>(
            static_cast<size_t>(std::min<uint64_t>(kPieceSize, roundUpTo4096(std::max<uint64_t>(length, 1)))),
            AlignedBuffer::Fill::Uninitialized);
    return *slot;
}

void CopyBlocksImplSimple::copyFullBuffered(File& source, File& target, uint64_t offset, uint64_t length,
                                            bool countExamined)
{
    const VelmorOptions* options = VelmorOptions::instance();
    const bool blockDevice = options->blockDeviceCopy;
    const bool simulateEof = options->simulateEofRead;
    const bool zeroTest = blockDevice && options->zeroCopyTarget;
    const bool unbufferedTarget = (target.flags() & File::kUnbuffered) != 0;
    AlignedBuffer& piece = buffer(sourceBuffer_, length);

    // Every piece is read and written at its own offset (no seek a piece): the file pointers are not used.
    uint64_t remaining = length;
    while (remaining > 0) {
        const uint64_t position = offset + length - remaining;
        // Whole 4096-byte units are asked for, so the last read may reach past the range: 5000
        // bytes left become 8192. The buffer's size is a multiple of 4096 too, so the rounding
        // cannot pass its end.
        const uint64_t asked = roundUpTo4096(std::min<uint64_t>(piece.size(), remaining));
        uint32_t got = 0;
        OpTimer readTimer = statistics_->sourceReads.timer();
        if (!source.readAt(piece.data(), static_cast<uint32_t>(asked), position, &got, readTimer)) {
            SystemError error;
            if (!skipReadError(error.code(), position, asked))
                throwIoFailure(kCopyBlocksImplSimpleSource, __LINE__, formatIoRequest("read", asked, position),
                               source.path(), error.code());
            // The unreadable piece is stepped over without being counted, and the target keeps
            // what it held there. asked can be larger than remaining, and without the min the
            // subtraction would wrap and the loop would run on.
            remaining -= std::min(remaining, asked);
            continue;
        }
        if (!checkFullRead(source, asked, simulateEof ? 0 : got, remaining, position, kCopyBlocksImplSimpleSource))
            break;
        // Nothing is written for a piece of zeros, so the target must already read as zeros there.
        if (zeroTest && isAllZero(piece.data(), got)) {
            data_->bytesSkipped.fetch_add(got);
            statistics_->lowSplashIgnoredBytes.fetch_add(got);
        } else {
            // Only an unbuffered target that is no block device gets whole sectors; others get the
            // bytes as read.
            const uint64_t size = !blockDevice && unbufferedTarget ? roundUpTo4096(got) : got;
            std::memset(piece.data() + got, 0, size - got); // past a short read: never stale bytes
            // The order matters: the tail is zeroed before this call, which looks at all size
            // bytes, and the data is written after it, since it may have filled the range with
            // 0xFF.
            forceBlockAllocation(target, position, piece.data(), size);
            writePiece(target, piece.data(), got, size, position, kCopyBlocksImplSimpleSource);
        }
        if (countExamined)
            statistics_->examinedBytes.fetch_add(got);
        data_->bytesCopied.fetch_add(got);
        statistics_->copiedBytes.fetch_add(got);
        // A source that goes on after the range can return more than remains, such as 8192 bytes
        // for the last 5000.
        remaining -= std::min<uint64_t>(remaining, got);
    }
}

void CopyBlocksImplSimple::CopyLowSplash(File& source, File& target, uint64_t offset, uint64_t length)
{
    const VelmorOptions* options = VelmorOptions::instance();
    FileLease compare = leaseCompareTarget(kCopyBlocksImplSimpleSource);
    const bool simulateEof = options->simulateEofRead;
    const bool unbufferedTarget = (target.flags() & File::kUnbuffered) != 0;
    AlignedBuffer& sourcePiece = buffer(sourceBuffer_, length);
    AlignedBuffer& targetPiece = buffer(targetBuffer_, sourcePiece.size()); // as large as the source's

    uint64_t remaining = length;
    while (remaining > 0) {
        const uint64_t position = offset + length - remaining;
        const uint64_t asked = roundUpTo4096(std::min<uint64_t>(sourcePiece.size(), remaining));
        uint32_t got = 0;
        OpTimer sourceTimer = statistics_->sourceReads.timer();
        // An unreadable source is not skipped here as in the full copy: there would be nothing to
        // compare, and the failure is thrown.
        if (!source.readAt(sourcePiece.data(), static_cast<uint32_t>(asked), position, &got, sourceTimer))
            throwIoFailure(kCopyBlocksImplSimpleSource, __LINE__, formatIoRequest("read", asked, position),
                           source.path(), static_cast<int32_t>(platform::getLastError()));
        uint32_t t = 0;
        OpTimer targetTimer = statistics_->targetReads.timer();
        if (!compare->readAt(targetPiece.data(), static_cast<uint32_t>(asked), position, &t, targetTimer))
            throwIoFailure(kCopyBlocksImplSimpleSource, __LINE__, formatIoRequest("read", asked, position),
                           compare->path(), static_cast<int32_t>(platform::getLastError()));
        const uint64_t s = simulateEof ? 0 : got;
        if (!checkLowSplashPiece(source, *compare, asked, s, t, remaining, position, kCopyBlocksImplSimpleSource))
            break;
        // A target shorter than the source compares only over what it holds; the rest differs.
        if (t < s || std::memcmp(sourcePiece.data(), targetPiece.data(), s) != 0) {
            const uint64_t size = unbufferedTarget ? roundUpTo4096(s) : s;
            writePiece(target, sourcePiece.data(), s, size, position, kCopyBlocksImplSimpleSource);
            data_->bytesCopied.fetch_add(s);
            statistics_->copiedBytes.fetch_add(s);
        } else {
            // t can be more than s on the last piece, where a target read in whole sectors gives
            // 8192 bytes against the source's 5000.
            data_->bytesSkipped.fetch_add(t);
            statistics_->lowSplashIgnoredBytes.fetch_add(t);
        }
        statistics_->examinedBytes.fetch_add(s);
        remaining -= std::min(remaining, s);
    }
}
