/*
 * Applies the driver's events to the mapped bitmaps of a file. Each update function pins the
 * file's bitmaps for recording, changes their headers and bits in place, and gives the pins back
 * at the end. No lock is held while bits are set, so concurrent events rely on the atomic helpers
 * and on the pins that keep the views mapped. Block numbers come from dividing by the header's
 * block size, which is why the write and size updates first weed out bitmaps without one.
 */
#include "hostagents/filterdriver/src/service/change_recording.h"

#include "hostagents/filterdriver/src/service/bitmap_store.h"
#include "hostagents/filterdriver/src/service/cbt_folders.h"
#include "hostagents/filterdriver/src/service/service_log.h"
#include "hostagents/platform/system_time.h"

#include <atomic>

namespace ebr {

namespace {

// Two threads may set different bits of one byte: 0x01 and 0x80 must end as 0x81, where a plain
// read and write could lose one.
void orByte(uint8_t& byte, uint8_t mask) { std::atomic_ref<uint8_t>(byte).fetch_or(mask); }

// Flags are only ever set; atomically, as other threads set them (and copies read them) at the same time.
bool setFlag(uint8_t& flag) { return std::atomic_ref<uint8_t>(flag).exchange(1) == 0; }

// A bitmap whose header says its blocks have no size comes from a damaged file: nothing can be placed in it, so it
// only learns that it misses changes. True when that is so.
bool markedForNoBlockSize(BitmapRecord& record)
{
    BitmapFileHeader* header = record.Header;
    // The callers divide by BlockSize right after this check.
    if (header->BlockSize != 0)
        return false;
    // Only the thread that turns the flag from 0 to 1 flushes and logs, so later events do not
    // repeat the warning.
    if (setFlag(header->UntrackedChanges)) {
        FlushBitmapHeader(record);
        LogMessage(kBitmapWarn,
                   "BitmapId 0x%016I64x for Volume %s, FileId 0x%016I64x has no block size: marking it unreliable\n",
                   record.BitmapId, GuidToString(header->VolumeGuid), header->FileId);
    }
    return true;
}

} // namespace

// Works byte by byte, lowest bit first: a partial first byte, whole bytes, then a partial last
// one. Start 5 and count 14 give 0xE0 in byte 0, 0xFF in byte 1 and 0x07 in byte 2.
void EbrSetBits(platform::RTL_BITMAP* bitmap, uint32_t start, uint32_t count)
{
    LogMessage(kBitmapTrace, "EbrSetBits(BitmapHeader = 0x%p, StartingIndex = 0x%x, NumberToSet = 0x%x\n",
               static_cast<void*>(bitmap), start, count);
    // Added in 64 bits, as a 32-bit sum could wrap round and pass for a short run.
    if (static_cast<uint64_t>(start) + count > bitmap->SizeOfBitMap) {
        LogMessage(kBitmapTrace, "write beyond end of bitmap\n");
        // A start equal to the size passes here, but its count becomes 0 below and nothing is set.
        if (start > bitmap->SizeOfBitMap)
            return;
        count = bitmap->SizeOfBitMap - start;
    }
    if (count == 0)
        return;
    uint8_t* byte = reinterpret_cast<uint8_t*>(bitmap->Buffer) + start / 8;
    const uint32_t first = start % 8;
    // The run ends within its first byte: start 10 and count 3 put 0x1C into byte 1.
    if (count <= 8 - first) {
        orByte(*byte, static_cast<uint8_t>(((1u << count) - 1) << first));
        return;
    }
    orByte(*byte++, static_cast<uint8_t>(0xFFu << first));
    uint32_t rest = count - (8 - first);
    for (; rest >= 8; rest -= 8)
        orByte(*byte++, 0xFF);
    // Without leftover bits the pointer may already be past the buffer, so the byte must not be
    // touched.
    if (rest > 0)
        orByte(*byte, static_cast<uint8_t>((1u << rest) - 1));
}

void UpdateBitmapsForFile(uint64_t fileId, const GUID& volumeGuid, uint64_t offset, uint32_t length)
{
    const std::vector<PinnedBitmap> bitmaps = PinBitmapsForFile(volumeGuid, fileId, PinFor::Recording);
    for (const PinnedBitmap& record : bitmaps) {
        BitmapFileHeader* header = record->Header;
        if (markedForNoBlockSize(*record))
            continue;
        StampLastTimeUpdated(header, platform::getSystemTimeAsFileTime());
        const uint64_t blockSize = header->BlockSize;
        const uint64_t start = offset / blockSize;
        // Rounds up over the part of the first block before the offset. With blocks of 65536, a
        // write of 1000 bytes at 65000 gives 131535 / 65536 = 2, blocks 0 and 1.
        const uint64_t count = (blockSize + length + offset % blockSize - 1) / blockSize;
        const uint32_t bits = record->Bits.SizeOfBitMap;
        // Only logged: such a start is also larger than the bit count, so the branch below sets
        // the flag and no cast cuts it short.
        if (start > UINT32_MAX)
            LogMessage(kDriverCommError, "UpdateBitmapsForFile: bitmap is larger than 4GB, not supported\n");
        // Compared without a sum, which an offset near the top of the range would wrap round.
        if (start > bits || count > bits - start) {
            // The write reaches past what the bitmap covers. With 100 bits, start 98 and count 5,
            // the flag is set and bits 98 and 99 are marked.
            setFlag(header->FileSizeChanged);
            FlushBitmapHeader(*record);
            if (start < bits)
                EbrSetBits(&record->Bits, static_cast<uint32_t>(start), bits - static_cast<uint32_t>(start));
        } else {
            EbrSetBits(&record->Bits, static_cast<uint32_t>(start), static_cast<uint32_t>(count));
        }
    }
    UnpinBitmaps(bitmaps);
    LogMessage(kDriverCommDebug, "FileId 0x%016I64x write at offset %I64u length %u; %u bitmaps updated\n", fileId,
               offset, length, static_cast<uint32_t>(bitmaps.size()));
}

void UpdateBitmapsForSizeChange(uint64_t fileId, const GUID& volumeGuid, uint64_t newSize)
{
    const std::vector<PinnedBitmap> bitmaps = PinBitmapsForFile(volumeGuid, fileId, PinFor::Recording);
    for (const PinnedBitmap& record : bitmaps) {
        BitmapFileHeader* header = record->Header;
        // TrackedFileSize is not updated here, so each event is compared with the size in the
        // header. A file that shrinks and returns to that size keeps the flag and bits of the
        // shrink.
        if (header->TrackedFileSize == newSize || markedForNoBlockSize(*record))
            continue;
        setFlag(header->FileSizeChanged);
        StampLastTimeUpdated(header, platform::getSystemTimeAsFileTime());
        FlushBitmapHeader(*record);
        // Rounds down, so the block that the new end cuts through counts as changed: with blocks
        // of 65536, a new size of 100000 marks from block 1 on.
        const uint64_t start = newSize / header->BlockSize;
        const uint32_t bits = record->Bits.SizeOfBitMap;
        if (newSize < header->TrackedFileSize && start < bits)
            EbrSetBits(&record->Bits, static_cast<uint32_t>(start), bits - static_cast<uint32_t>(start));
    }
    UnpinBitmaps(bitmaps);
}

void MarkUntrackedChanges(uint64_t fileId, const GUID& volumeGuid)
{
    const std::vector<PinnedBitmap> bitmaps = PinBitmapsForFile(volumeGuid, fileId, PinFor::Recording);
    for (const PinnedBitmap& record : bitmaps) {
        BitmapFileHeader* header = record->Header;
        // True for the call that first sets the flag; later reports still stamp and flush the
        // header but are not logged again.
        const bool wasReliable = setFlag(header->UntrackedChanges);
        StampLastTimeUpdated(header, platform::getSystemTimeAsFileTime());
        FlushBitmapHeader(*record);
        if (wasReliable)
            LogMessage(kDriverCommInfo,
                       "Filter driver indicated unreported changes for Volume %s, FileId 0x%016I64x, BitmapId "
                       "0x%016I64x\n",
                       GuidToString(volumeGuid), fileId, record->BitmapId);
    }
    UnpinBitmaps(bitmaps);
}

void MarkEveryFileUntracked()
{
    // Walks a list made beforehand, so a file that is catalogued during the loop is not reached by
    // this call.
    for (const auto& [volumeGuid, fileId] : CataloguedFiles())
        MarkUntrackedChanges(fileId, volumeGuid);
}

} // namespace ebr
