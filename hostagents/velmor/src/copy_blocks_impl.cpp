/*
 * Splits the copy of one file's byte range into runs and moves the data. CopyFull lets the kernel
 * copy the start of a run and passes the rest to copyFullBuffered of the copier picked by
 * createCopyBlocksStrategy. CopyIncremental finds the runs in the file's extents or change bitmap,
 * calls CopyFull for a run and then marks its blocks in the shared WorkItemData. The remaining
 * methods are the per-piece checks and writes that the copiers call from their loops: a false
 * return ends a range quietly, an exception ends the copy.
 */
#include "hostagents/velmor/src/copy_blocks_impl.h"

#include "hostagents/platform/file_io.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/processor_count.h"
#include "hostagents/velmor/src/aligned_buffer.h"
#include "hostagents/velmor/src/copy_blocks_impl_simple.h"
#include "hostagents/velmor/src/copy_blocks_impl_thread_pool.h"
#include "hostagents/velmor/src/file.h"
#include "hostagents/velmor/src/rct.h"
#include "hostagents/velmor/src/shutdown_exception.h"
#include "hostagents/velmor/src/velmor_options.h"
#include "hostagents/velmor/src/work_item.h"
#include "hostagents/velmor/src/work_item_data.h"
#include "hostagents/velmor/win/api_error_message.h"
#include "hostagents/velmor/win/exception_dump.h"
#include "hostagents/velmor/win/vl_exc.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace {

const char* const kCopyBlocksImplSource = "src\\CopyBlocksImpl";
// Windows error codes; skipReadError passes over these two and no others.
constexpr int32_t kLockViolation = 33;
constexpr int32_t kFileCorrupt = 1392;
// The block size in which copied extents are marked and to which the start of a grown tail is
// aligned. Runs from a change bitmap are marked in the bitmap's own block size.
constexpr uint64_t kExtentUnit = 4096;

// With four processors or more, the disk writes each piece while the walk goes on, and the flush that ends a job
// (or a snapshot of the target) finds little left to write. On fewer, handing every small file to write-back from
// the copy's own threads costs more processor time than the overlap wins: left to itself, the cache's write-back
// runs on the kernel's threads, in larger batches.
bool startsWriteBack()
{
    // Asked once; the answer is kept for the life of the process.
    static const bool starts = platform::processorsOfProcess() >= 4;
    return starts;
}

} // namespace

std::unique_ptr<CopyBlocksStrategy> createCopyBlocksStrategy(std::shared_ptr<WorkItemData> data, uint64_t offset,
                                                             uint64_t length)
{
    // Any value other than 1 gives the simple copier.
    if (VelmorOptions::instance()->copyStrategy == 1)
        return std::make_unique<CopyBlocksImplThreadPool>(std::move(data), offset, length);
    return std::make_unique<CopyBlocksImplSimple>(std::move(data), offset, length);
}

// statistics_ points into the options instance, so that instance must outlive the copier.
CopyBlocksImpl::CopyBlocksImpl(std::shared_ptr<WorkItemData> data, uint64_t offset, uint64_t length)
    : data_(std::move(data)), offset_(offset), length_(length), statistics_(&VelmorOptions::instance()->statistics)
{}

void CopyBlocksImpl::CopyFull(File& source, File& target, uint64_t offset, uint64_t length, bool countExamined)
{
    // The shown path is made only for the lines that are written: it costs more than a small file's copy.
    TAL_LOG(LogChannel::VELMOR, LogLevel::TRACE, "Copying %s, byte range %Q - %Q", toDisplayPath(data_->sourcePath),
            offset, offset + length);
    // Copying less than length is no error here: the buffered copy takes over at the first byte
    // the kernel did not move. With offset 4096, length 10000 and 8192 bytes done, it gets offset
    // 12288 and length 1808.
    const uint64_t done = copyInKernel(source, target, offset, length, countExamined);
    if (done < length)
        copyFullBuffered(source, target, offset + done, length - done, countExamined);
    if (startsWriteBack())
        platform::startWriteBack(target.handle(), offset, length);
    TAL_LOG(LogChannel::VELMOR, LogLevel::TRACE, "Completed copying %s, byte range %Q - %Q",
            toDisplayPath(data_->sourcePath), offset, offset + length);
}

uint64_t CopyBlocksImpl::copyInKernel(File& source, File& target, uint64_t offset, uint64_t length,
                                      bool countExamined)
{
    const VelmorOptions* options = VelmorOptions::instance();
    // A device's end, a virtual disk's allocation, a simulated end of file and the test hooks that fail a read or
    // a write are met piece by piece.
    if (length == 0 || options->blockDeviceCopy || options->simulateEofRead || data_->useAlternatePaths ||
        options->forceExceptionSourceRead || options->forceExceptionTargetRead || options->forceExceptionTargetWrite)
        return 0;
    // One kernel copy that moved data is both a read of the source and a write of the target in the job's timings.
    uint64_t copied = 0;
    OpTimer read = statistics_->sourceReads.timer();
    OpTimer write = statistics_->targetWrites.timer();
    read.begin();
    write.begin();
    // The call's own result is not looked at. The copied count alone says how far it got, and
    // whatever stopped it is met again by the buffered copy of the rest.
    platform::copyFileRange(source.handle(), target.handle(), offset, length, &copied);
    if (copied > 0) {
        read.stop();
        write.stop();
    }
    // False comes from the bitmap walk, which counts examined bytes itself, a bitmap byte at a
    // time; counting here too would count them twice.
    if (countExamined)
        statistics_->examinedBytes.fetch_add(copied);
    data_->bytesCopied.fetch_add(copied);
    statistics_->copiedBytes.fetch_add(copied);
    return copied;
}

void CopyBlocksImpl::CopyIncremental(File& source, File& target, uint64_t offset, uint64_t length)
{
    // Both walks are bounded by the range given at construction, offset_ and length_. The
    // arguments serve only the bitmap walk, to decide whether it logs a shrunken file.
    if (data_->changedBlocks.kind == ChangedBlocks::Extents)
        copyChangedExtents(source, target);
    else
        copyChangedBitmap(source, target, offset, length);
}

void CopyBlocksImpl::copyChangedExtents(File& source, File& target)
{
    if (data_->changedBlocks.bitmap)
        throw std::runtime_error("ChangedBlocks only supports iteration over extents right now");
    const uint64_t rangeEnd = offset_ + length_;
    uint64_t previousEnd = offset_;
    // The extents must be sorted by offset: the walk stops at the first one that begins at or past
    // the range's end. Each one is clipped to the range, since it may begin before it or run on
    // after it. For the range 4096 to 20480, an extent from 0 to 8192 gives start 4096 and count
    // 4096.
    for (const Extent& extent : data_->changedBlocks.extents) {
        const uint64_t extentEnd = extent.offset + extent.length;
        if (extentEnd <= offset_)
            continue;
        if (extent.offset >= rangeEnd)
            break;
        const uint64_t start = std::max(offset_, extent.offset);
        const uint64_t count = std::min(extentEnd, rangeEnd) - start;
        // The gap before this extent counts as examined although nothing in it is copied. With the
        // bytes that CopyFull counts and the tail added after the loop, the range is accounted for
        // without the walk reading the gaps.
        if (start > previousEnd)
            statistics_->examinedBytes.fetch_add(start - previousEnd);
        TAL_LOG(LogChannel::VELMOR, LogLevel::TRACE, "  CopyIncremental - copying %s, offset %d, length %d",
                toDisplayPath(data_->sourcePath), start, count);
        CopyFull(source, target, start, count, true);
        // Takes the first block and the number of blocks touched, partial ones included. Start
        // 6144 and count 4096 touch blocks 1 and 2: the last byte is 10239, and 10239 / 4096 is 2.
        data_->markBlocks(start / kExtentUnit, (start + count - 1) / kExtentUnit - start / kExtentUnit + 1);
        previousEnd = extentEnd;
    }
    // The last extent may end past the range, so previousEnd is capped first; the unsigned
    // subtraction would otherwise wrap to a huge count.
    statistics_->examinedBytes.fetch_add(rangeEnd - std::min(rangeEnd, previousEnd));
}

void CopyBlocksImpl::copyChangedBitmap(File& source, File& target, uint64_t offset, uint64_t length)
{
    std::shared_ptr<ChangeBitmap> bitmap = data_->getChangeBitmap();
    // Without a usable bitmap nothing tells which blocks changed, so the copy has to fail:
    // returning would pass for a finished copy that left old data in the target. The test also
    // keeps a zero block size out of the divisions below.
    if (!bitmap || bitmap->blockSize() == 0 || bitmap->bitCount() == 0) {
        ApiErrorMessage message(0);
        message.formatText("An incremental copy of " + toDisplayPath(data_->sourcePath) + " has no change bitmap");
        throw VL_ExcT<0>(message, kCopyBlocksImplSource, __LINE__);
    }
    const uint64_t b = bitmap->blockSize();
    // The header comes before the bits, so it is taken off to get the number of bytes that hold
    // bits.
    const uint64_t driverBytes = bitmap->size() - bitmap->headerSize();
    uint64_t c = driverBytes;
    const uint64_t d = data_->sourceSize;
    const uint64_t e = bitmap->trackedFileSize();
    const uint64_t rangeEnd = offset_ + length_;
    const std::string path = toDisplayPath(data_->sourcePath);

    if (bitmap->fileSizeChanged() && d < e) {
        // r is d rounded to a block boundary above it, and c the number of bitmap bytes for that
        // many blocks. The mask works only for a block size that is a power of two. With b 65536
        // and d 1000000, r is 1048576, which is 16 blocks, and c is 2.
        const uint64_t r = (d + b) & ~(b - 1);
        c = (r + 8 * b - 1) / (8 * b);
        // Of the ranges a file is split into, just the one that holds the new end logs the change.
        if (offset < d && d <= offset + length)
            TAL_LOG(LogChannel::VELMOR, LogLevel::INFO, "File %s shrank from %Q to %Q, recomputing bitmap size to %Q",
                    path, e, d, c);
        if (driverBytes < c) {
            TAL_LOG(LogChannel::VELMOR, LogLevel::WARN,
                    "Computed bitmap size is greater than size reported by driver when file size actually shrank. "
                    "Using original bitmap size");
            TAL_LOG(LogChannel::VELMOR, LogLevel::WARN,
                    "Original File Size: %Q; New File Size: %Q; Block Size: %Q; Original bitmap Size: %Q; Computed "
                    "bitmap size: %Q",
                    e, d, b, driverBytes, c);
            // The walk must not read past the bits the driver delivered, so the larger computed
            // size is dropped.
            c = driverBytes;
        }
    }

    const uint8_t* bits = bitmap->data() + bitmap->headerSize();
    // The byte that holds the bit of the range's first block: with b 65536 and offset_ 1048576 the
    // block is 16 and the byte 2.
    const uint64_t i0 = (offset_ / b) / 8;
    // The last block the range touches. Subtracting 1 keeps a range that ends on a block boundary
    // from taking in the next block. For an empty range at 0 this wraps, which is why the walk
    // below requires length_ > 0.
    const uint64_t g = (rangeEnd - 1) / b;
    bool open = false;
    uint64_t m = 0, n = 0;
    // Ends the run of adjacent changed blocks, if one is open, and copies it with one CopyFull
    // instead of one a block.
    auto closeRun = [&] {
        if (!open)
            return;
        // The run is counted in whole blocks, but the range may end inside the last one. With m
        // 131072, n 131072 and rangeEnd 200000, n becomes 68928.
        n = std::min(n, rangeEnd - m);
        TAL_LOG(LogChannel::VELMOR, LogLevel::TRACE, "  CopyIncremental - copying %s, offset %Q, length %Q", path, m,
                n);
        CopyFull(source, target, m, n, false);
        data_->markBlocks(m / b, (m + n - 1) / b - m / b + 1);
        open = false;
    };
    if (c > 0 && length_ > 0) {
        // The bitmap may hold fewer bytes than the range asks for, so the index is limited to c -
        // 1; c is not zero here.
        const uint64_t i1 = std::min(g / 8, c - 1);
        for (uint64_t i = i0; i <= i1; ++i) {
            // One bitmap byte stands for 8 * b bytes of the file and is counted whole, also when
            // the range ends inside it.
            statistics_->examinedBytes.fetch_add(8 * b);
            // Eight unchanged blocks are passed over at once, but a run that reached the end of
            // the previous byte has to be closed first.
            if (bits[i] == 0) {
                closeRun();
                continue;
            }
            for (int k = 0; k < 8; ++k) {
                const uint64_t j = 8 * i + k;
                // Bits after the range's last block belong to a later range or to nothing; an open
                // run is closed after the loop.
                if (j > g)
                    break;
                // The lowest bit is the first block: bit 3 of byte 2 is block 19. A set bit opens
                // a run or makes the open one a block longer.
                if (bits[i] & (1u << k)) {
                    if (!open) {
                        open = true;
                        m = j * b;
                        n = b;
                    } else {
                        n += b;
                    }
                } else {
                    closeRun();
                }
            }
        }
        // A run that lasts to the final bit meets no clear bit that would close it.
        closeRun();
    }

    // Bytes past the tracked size have no bits in the bitmap, so the grown part that lies in this
    // range is copied whole.
    if (bitmap->fileSizeChanged() && d > e && rangeEnd > e) {
        // Rounded down to 4096, so the copy begins on an aligned offset and takes in the sector
        // that held the old end. With e 10000, offset_ 0 and rangeEnd 20000, start is 8192 and
        // count 11808.
        const uint64_t start = std::max(offset_, e) & ~(kExtentUnit - 1);
        const uint64_t count = std::min(rangeEnd - start, length_);
        TAL_LOG(LogChannel::VELMOR, LogLevel::DEBUG, "File %s grew from %s to %s, copying bytes offset %Q, length %Q",
                path, formatByteSize(e), formatByteSize(d), start, count);
        CopyFull(source, target, start, count, true);
    }
}

bool CopyBlocksImpl::forceBlockAllocation(File& target, uint64_t offset, const uint8_t* buffer, uint64_t length)
{
    if (!data_->useAlternatePaths)
        return false;
    AtomicBitmap& allocated = data_->vhdxAllocationMap;
    // The map's own block size comes first, and the one from the change tracking info stands in
    // when the map has none.
    uint64_t granularity = allocated.blockSize;
    if (granularity == 0 && data_->rctInfo)
        granularity = data_->rctInfo->blockSize;
    if (granularity == 0 || allocated.bitCount() == 0)
        return false; // no allocation map: nothing is known about the target's blocks
    std::vector<uint64_t> forced;
    // Visits the write's first byte and then the start of each later block it reaches. With blocks
    // of 1024 KiB, a write of 1024 KiB at 1536 KiB visits 1536 KiB and 2048 KiB.
    for (uint64_t a = offset; a < offset + length; a = (a / granularity + 1) * granularity) {
        const uint64_t block = a / granularity;
        if (block >= allocated.bitCount())
            break;
        if (!allocated.test(block) && isAllZero(buffer + (a - offset), offset + length - a)) {
            forced.push_back(a);
            // Marked at once, so that a later piece in the same block does not force it again.
            allocated.setRange(block, 1);
        }
    }
    if (forced.empty())
        return false;
    for (uint64_t position : forced)
        TAL_LOG(LogChannel::VELMOR, LogLevel::DEBUG,
                "Forcing write at offset %,u on %W of non-zero data to cause block allocation", position,
                target.path());
    // The 0xFF bytes cover the whole write, not just the forced blocks. The caller must therefore
    // write its real piece at the same offset right afterwards, as both copiers do with
    // writePiece.
    AlignedBuffer ones(static_cast<size_t>(length));
    std::memset(ones.data(), 0xFF, ones.size());
    OpTimer timer = statistics_->targetWrites.timer();
    if (!target.writeAt(ones.data(), static_cast<uint32_t>(length), offset, timer)) {
        ApiErrorMessage message(static_cast<int32_t>(platform::getLastError()));
        message.formatFailedFor(formatIoRequest("force-alloc", length, offset), target.path());
        throw VL_ExcT<2>(message, kCopyBlocksImplSource, __LINE__);
    }
    statistics_->vhdxAllocationBytes.fetch_add(length);
    return true;
}

bool CopyBlocksImpl::skipReadError(int32_t error, uint64_t offset, uint64_t length)
{
    // A snapshot job does not tolerate a failed read: the caller gets false and throws.
    if (VelmorOptions::instance()->snapshotJob)
        return false;
    if (error != kLockViolation && error != kFileCorrupt)
        return false;
    int32_t expected = 0;
    // Zero means that no read error has been seen in this file. The exchange lets one caller store
    // its code and go on to the log line, even if ranges of the file are copied at the same time;
    // the others find a code there and skip silently.
    if (!data_->firstReadError.compare_exchange_strong(expected, error))
        return true;
    TAL_LOG(LogChannel::VELMOR, LogLevel::WARN,
            "Skipping byte range %u - %u in %s due to %s, no further read errors will be logged for this file", offset,
            offset + length, toDisplayPath(data_->sourcePath), SystemError(error).message());
    return true;
}

bool CopyBlocksImpl::isAllZero(const uint8_t* bytes, uint64_t count)
{
    static const uint8_t kZeros[8] = {};
    if (count == 0)
        return true;
    if (count < 8)
        return std::memcmp(bytes, kZeros, count) == 0;
    // Compares the buffer with itself, shifted by head bytes: if the first head bytes are zero and
    // each byte equals the one head places later, zero carries through to the end. For 16 bytes,
    // bytes 0 to 7 are compared with kZeros and then with bytes 8 to 15; for 13, byte 0 is tested
    // and bytes 0 to 11 are compared with bytes 1 to 12.
    const uint64_t head = count % 8 == 0 ? 8 : 1;
    return std::memcmp(bytes, kZeros, head) == 0 && std::memcmp(bytes, bytes + head, count - head) == 0;
}

std::string CopyBlocksImpl::formatIoRequest(const char* operation, uint64_t count, uint64_t offset)
{
    return std::string(operation) + " of " + std::to_string(count) + " bytes at offset " + std::to_string(offset);
}

void CopyBlocksImpl::throwIoFailure(const char* sourceFile, int line, const std::string& operation,
                                    const std::wstring& path, int32_t code)
{
    ApiErrorMessage message(code);
    message.formatFailedFor(operation, path);
    throw VL_ExcT<2>(message, sourceFile, line);
}

void CopyBlocksImpl::endOfDevice()
{
    logStackTraceIfEnabled("Shutdown with exit code 64");
    throw ShutdownException(64);
}

// The buffer must have room for size bytes, not just count, because the tail is zeroed in place:
// with count 5000 and size 8192, bytes 5000 to 8191 are cleared.
void CopyBlocksImpl::writePiece(File& target, uint8_t* buffer, uint64_t count, uint64_t size, uint64_t position,
                                const char* sourceFile)
{
    // The file's length is cut back to the source's by the metadata item; what lies past it must still never be
    // another piece's data.
    if (size > count)
        std::memset(buffer + count, 0, size - count);
    OpTimer timer = statistics_->targetWrites.timer();
    if (!target.writeAt(buffer, static_cast<uint32_t>(size), position, timer))
        throwIoFailure(sourceFile, __LINE__, formatIoRequest("write", size, position), target.path(),
                       static_cast<int32_t>(platform::getLastError()));
}

bool CopyBlocksImpl::checkFullRead(File& source, uint64_t asked, uint64_t got, uint64_t remaining, uint64_t position,
                                   const char* sourceFile)
{
    const VelmorOptions* options = VelmorOptions::instance();
    const bool blockDevice = options->blockDeviceCopy;
    // Nothing read means the source ended inside the range. For an ordinary file the loop just
    // stops; for a device or an attached disk endOfDevice throws, so control does not pass on to
    // the short-read test.
    if (got == 0) {
        if (!blockDevice && !data_->useAlternatePaths)
            return false;
        TAL_LOG(LogChannel::VELMOR, LogLevel::WARN, "Expected to read %B bytes but read EOF from %W at offset %Q",
                asked, source.path(), position);
        endOfDevice();
    }
    // The last piece asks for more than remains, because the size is rounded up to 4096, so a
    // snapshot's short read is an error only while asked < remaining. With 5000 bytes left, 8192
    // asked and 5000 got, the read is accepted. A short read of a live file is accepted anywhere.
    if (got != asked && (blockDevice || (asked < remaining && options->snapshotJob))) {
        if (blockDevice)
            TAL_LOG(LogChannel::VELMOR, LogLevel::WARN,
                    "Expected to read %B bytes but only read %B from %W at offset %Q\n", asked, got, source.path(),
                    position);
        else
            TAL_LOG(LogChannel::VELMOR, LogLevel::WARN,
                    "Expected to read %B bytes but only read %B from %W at offset %Q", asked, got, source.path(),
                    position);
        // Code 0 with a text of its own, because no system call failed.
        ApiErrorMessage message(0);
        message.setErrorText("short read");
        message.formatFailedFor("read", source.path());
        throw VL_ExcT<2>(message, sourceFile, __LINE__);
    }
    return true;
}

bool CopyBlocksImpl::checkLowSplashPiece(File& source, File& compare, uint64_t asked, uint64_t s, uint64_t t,
                                         uint64_t remaining, uint64_t position, const char* sourceFile)
{
    const VelmorOptions* options = VelmorOptions::instance();
    // The source is tested before the target, so when both have ended the log names the source.
    if (options->blockDeviceCopy && s == 0) {
        TAL_LOG(LogChannel::VELMOR, LogLevel::WARN,
                "Expected to read %B bytes but read EOF from source %W at offset %Q\n", asked, source.path(), position);
        endOfDevice();
    }
    if (options->blockDeviceCopy && t == 0) {
        TAL_LOG(LogChannel::VELMOR, LogLevel::WARN,
                "Expected to read %B bytes but read EOF from target %W at offset %Q\n", asked, compare.path(),
                position);
        endOfDevice();
    }
    // The last, partial piece of the file against a target that reads whole sectors agrees too.
    const bool agree = s == t || (remaining == s && s < t && s % 4096 != 0 && t % 4096 == 0);
    // Example of sides that agree: 5000 bytes left, 5000 read from the source and 8192 from the
    // target. In a live copy a mismatch ends the range only if one side gave nothing. When both
    // gave data the piece goes on to the comparison, which takes a shorter target as different.
    if (!agree) {
        if (options->snapshotJob) {
            ApiErrorMessage message(0);
            message.formatText("bytes read count mismatch at offset " + std::to_string(position) + ": " +
                               std::to_string(s) + " != " + std::to_string(t) + ", " +
                               toDisplayPath(data_->sourcePath));
            throw VL_ExcT<0>(message, sourceFile, __LINE__);
        }
        if (t == 0) {
            TAL_LOG(LogChannel::VELMOR, LogLevel::WARN,
                    "Expected to read %B bytes but read %B bytes from %W at offset %Q", s, t, compare.path(), position);
            data_->shortRead = true;
            return false;
        }
        if (s == 0) {
            TAL_LOG(LogChannel::VELMOR, LogLevel::WARN, "Unexpected EOF while reading %W at offset %Q", source.path(),
                    position);
            data_->shortRead = true;
            return false;
        }
    }
    // Both sides at zero agree, and this is where their common end stops the loop.
    return s != 0 || t != 0;
}

FileLease CopyBlocksImpl::leaseCompareTarget(const char* sourceFile)
{
    // The old contents are read through a File of their own, so seeks and reads for the comparison
    // leave alone the File that is being written.
    FileLease compare = data_->leaseBlockTargetFile();
    OpTimer openTimer = statistics_->targetOpens.timer();
    if (!compare->open(File::kRead, File::kOpenExisting, data_->sourceMetadata.getCopyOpenFlags(), openTimer))
        throwIoFailure(sourceFile, __LINE__, "target::open(Read, OpenExisting)", compare->path(),
                       static_cast<int32_t>(platform::getLastError()));
    return compare;
}
