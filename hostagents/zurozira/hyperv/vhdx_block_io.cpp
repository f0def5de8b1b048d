/*
 * Turns byte ranges of the virtual disk into reads and writes of payload blocks, choosing the path
 * for each block by the state in the low three bits of its table entry. open links the parents
 * through parent_, and reads go down that list by recursion: read calls readBlock, readBlock calls
 * readFromParent, and that calls the parent's read. A write touches file_ alone; a block that is
 * not fully present here is first read through the same chain, merged with the new bytes and
 * stored. The arithmetic divides by the block size, so open has to succeed before the other calls.
 */
#include "hostagents/zurozira/hyperv/vhdx_block_io.h"

#include "hostagents/platform/last_error.h"
#include "hostagents/platform/win32_errors.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint64_t kVhdxBlockIoMiB = 1024 * 1024;
// A sector bitmap has one bit per sector, so 2^23 bits take 1,048,576 bytes, the length readBlock
// reads for it.
constexpr uint64_t kVhdxBlockIoBitmapBits = uint64_t(1) << 23;
// Chains longer than this are taken for a loop of parent locators.
constexpr int kMaxChainDepth = 64;
constexpr uint64_t kVhdxPayloadZero = 2;
constexpr uint64_t kVhdxPayloadUnmapped = 3;

bool readsAsZeros(uint64_t entry) { return (entry & 7) == kVhdxPayloadZero || (entry & 7) == kVhdxPayloadUnmapped; }

} // namespace

VhdxBlockIo::VhdxBlockIo(std::wstring path) : file_(std::move(path)) {}

VhdxBlockIo::~VhdxBlockIo() = default;

bool VhdxBlockIo::open(bool writable)
{
    // A second open must not keep the parents of the first one.
    parent_.reset();
    if (!file_.open(writable ? 1 : 0))
        return false;
    // Walks down the chain in a loop, opening each parent's file_ directly instead of calling open
    // on it, so one depth count covers the whole chain. Parents are opened with 0 even when the
    // child is writable.
    VhdxBlockIo* child = this;
    for (int depth = 0; child->file_.hasParent(); ++depth) {
        std::wstring parentPath = child->file_.getParentPath();
        // At depth 64 there are already 64 parents open and the last one still names another, so
        // the open fails instead of going round for ever.
        if (parentPath.empty() || depth == kMaxChainDepth) {
            platform::setLastError(platform::ERROR_FILE_NOT_FOUND);
            return false;
        }
        child->parent_ = std::make_unique<VhdxBlockIo>(parentPath);
        if (!child->parent_->file_.open(0))
            return false;
        // blockHasDataInChain and read divide by the parent's block size, so a zero has to be
        // turned away here.
        if (child->parent_->file_.blockSize() == 0) {
            platform::setLastError(platform::ERROR_INVALID_DATA);
            return false;
        }
        child = child->parent_.get();
    }
    return true;
}

bool VhdxBlockIo::blockHasOwnData(uint64_t block) const
{
    uint64_t entry = 0;
    return file_.payloadEntry(block, entry) && vhdxEntryHasData(entry);
}

// Answers from the table entries alone, without reading any sector bitmap. True can therefore mean
// that data lies only in part of the block, or only elsewhere in a larger parent block that
// overlaps it.
bool VhdxBlockIo::blockHasDataInChain(uint64_t block) const
{
    if (blockHasOwnData(block))
        return true;
    // A zero or unmapped block reads zeros, whatever the parents hold there.
    uint64_t entry = 0;
    if (!parent_ || (file_.payloadEntry(block, entry) && readsAsZeros(entry)))
        return false;
    // The parent's blocks that overlap this one.
    const uint64_t start = block * file_.blockSize(), end = start + file_.blockSize();
    // With 32 MiB blocks here and 2 MiB blocks in the parent, block 1 covers 32 to 64 MiB and the
    // loop asks for parent blocks 16 to 31. With the sizes swapped, block 20 covers 40 to 42 MiB
    // and only parent block 1 is asked.
    for (uint64_t b = start / parent_->blockSize(); b * parent_->blockSize() < end && b < parent_->blockCount(); ++b)
        if (parent_->blockHasDataInChain(b))
            return true;
    return false;
}

bool VhdxBlockIo::readFromParent(uint64_t block, uint64_t length, std::vector<uint8_t>& out)
{
    if (!parent_) {
        out.assign(length, 0);
        return true;
    }
    // A parent of another block size is read by its own offsets.
    out.assign(length, 0);
    const uint64_t offset = block * file_.blockSize();
    // A parent may be smaller than this disk. Cutting the length keeps the parent's read inside
    // its range check, and the rest stays zero: for a 32 MiB block at 96 MiB and a parent of 100
    // MiB, 4 MiB are read and 28 MiB remain zeros.
    uint64_t available = offset < parent_->virtualSize() ? std::min(length, parent_->virtualSize() - offset) : 0;
    return available == 0 || parent_->read(offset, out.data(), available);
}

bool VhdxBlockIo::readBlock(uint64_t block, std::vector<uint8_t>& out)
{
    const uint64_t start = block * file_.blockSize();
    // The block must start inside the disk, or this subtraction wraps; read and write check their
    // range before they get here. On a 100 MiB disk with 32 MiB blocks, block 3 starts at 96 MiB
    // and is 4 MiB long.
    const uint64_t length = std::min<uint64_t>(file_.blockSize(), file_.virtualSize() - start);
    uint64_t entry = 0;
    if (!file_.payloadEntry(block, entry)) {
        // Past the table's end: nothing of this file is there.
        return readFromParent(block, length, out);
    }
    switch (entry & 7) {
    case 0:
    case 1: return readFromParent(block, length, out);
    case kVhdxPayloadZero:
    case kVhdxPayloadUnmapped: out.assign(length, 0); return true;
    case kVhdxPayloadFullyPresent:
        // A present state without usable data is reported as invalid data, not passed off as zeros
        // or as the parent's bytes.
        if (!vhdxEntryHasData(entry))
            break;
        return file_.readAt(vhdxEntryFileOffset(entry), length, out);
    case kVhdxPayloadPartiallyPresent: {
        if (!vhdxEntryHasData(entry))
            break;
        std::vector<uint8_t> own, inherited, bitmap;
        uint64_t bitmapEntry = 0;
        const uint64_t chunk = block / file_.chunkRatio();
        if (!file_.readAt(vhdxEntryFileOffset(entry), length, own) || !readFromParent(block, length, inherited) ||
            !file_.sectorBitmapEntry(chunk, bitmapEntry))
            return false;
        // Without a bitmap no sector is marked as this file's own, so the whole block is the
        // parent's.
        if ((bitmapEntry & 7) != kVhdxSectorBitmapPresent) {
            out = std::move(inherited);
            return true;
        }
        if (!file_.readAt(vhdxEntryFileOffset(bitmapEntry), kVhdxBlockIoBitmapBits / 8, bitmap))
            return false;
        const uint32_t sector = file_.logicalSectorSize();
        const uint64_t chunkStart = chunk * file_.chunkRatio() * file_.blockSize();
        out = std::move(inherited);
        for (uint64_t at = 0; at < length; at += sector) {
            // Bits count sectors from the start of the chunk, not of the block. With 512-byte
            // sectors, 32 MiB blocks and 128 blocks to a chunk, block 130 starts 64 MiB into chunk
            // 1, so its first sector is bit 131072: byte 16384, bit 0.
            uint64_t bit = ((start - chunkStart) + at) / sector;
            if (bitmap[bit / 8] & (1u << (bit % 8)))
                std::memcpy(out.data() + at, own.data() + at, std::min<uint64_t>(sector, length - at));
        }
        return true;
    }
    default: break;
    }
    platform::setLastError(platform::ERROR_INVALID_DATA);
    return false;
}

bool VhdxBlockIo::read(uint64_t offset, uint8_t* buffer, uint64_t length)
{
    // Compared in two steps because offset + length could overflow. On a later failure the buffer
    // may already hold the blocks read before it.
    if (offset > file_.virtualSize() || length > file_.virtualSize() - offset) {
        platform::setLastError(platform::ERROR_INVALID_PARAMETER);
        return false;
    }
    const uint64_t blockSize = file_.blockSize();
    std::vector<uint8_t> block;
    uint64_t done = 0;
    while (done < length) {
        const uint64_t at = offset + done;
        const uint64_t index = at / blockSize, within = at % blockSize;
        // Stops at the block's end: 2 MiB from offset 31 MiB with 32 MiB blocks become 1 MiB of
        // block 0 and 1 MiB of block 1.
        const uint64_t take = std::min(length - done, blockSize - within);
        uint64_t entry = 0;
        if (file_.payloadEntry(index, entry) && (entry & 7) == kVhdxPayloadFullyPresent && vhdxEntryHasData(entry)) {
            // The common case reads only the bytes asked for.
            if (!file_.readAt(vhdxEntryFileOffset(entry) + within, take, block))
                return false;
            std::memcpy(buffer + done, block.data(), take);
        } else {
            if (!readBlock(index, block))
                return false;
            std::memcpy(buffer + done, block.data() + within, take);
        }
        done += take;
    }
    return true;
}

bool VhdxBlockIo::allocateBlock(uint64_t block, const std::vector<uint8_t>& content)
{
    uint64_t end = 0;
    if (!file_.fileSize(end))
        return false;
    // Payload blocks start on a MiB boundary of the file, past everything the file holds.
    const uint64_t at = (end + kVhdxBlockIoMiB - 1) / kVhdxBlockIoMiB * kVhdxBlockIoMiB;
    std::vector<uint8_t> whole(file_.blockSize(), 0);
    std::memcpy(whole.data(), content.data(), std::min<size_t>(content.size(), whole.size()));
    // The flush between data and table entry keeps the entry from naming a block whose data has
    // not been written out.
    if (!file_.writeAt(at, whole.data(), whole.size()) || !file_.flush())
        return false;
    // The offset is a multiple of 1 MiB, which leaves the low 20 bits free for the state: 6 MiB in
    // state 6 gives 0x600006.
    return file_.setPayloadEntry(block, (at / kVhdxBlockIoMiB) << 20 | kVhdxPayloadFullyPresent);
}

bool VhdxBlockIo::write(uint64_t offset, const uint8_t* data, uint64_t length)
{
    if (offset > file_.virtualSize() || length > file_.virtualSize() - offset) {
        platform::setLastError(platform::ERROR_INVALID_PARAMETER);
        return false;
    }
    const uint64_t blockSize = file_.blockSize();
    uint64_t done = 0;
    while (done < length) {
        const uint64_t at = offset + done;
        const uint64_t index = at / blockSize, within = at % blockSize;
        const uint64_t take = std::min(length - done, blockSize - within);
        uint64_t entry = 0;
        // Without a table entry there is nowhere to record a new block, so the write fails where a
        // read would turn to the parent.
        if (!file_.payloadEntry(index, entry)) {
            platform::setLastError(platform::ERROR_INVALID_DATA);
            return false;
        }
        if ((entry & 7) == kVhdxPayloadFullyPresent && vhdxEntryHasData(entry)) {
            if (!file_.writeAt(vhdxEntryFileOffset(entry) + within, data + done, take))
                return false;
        } else {
            std::vector<uint8_t> content;
            if (!readBlock(index, content))
                return false;
            // readBlock returns the disk's last block short, but a block takes its full size in
            // the file.
            content.resize(blockSize, 0);
            std::memcpy(content.data() + within, data + done, take);
            if ((entry & 7) == kVhdxPayloadPartiallyPresent && vhdxEntryHasData(entry)) {
                // The merged block replaces its own place; the sector bitmap no longer matters for it.
                if (!file_.writeAt(vhdxEntryFileOffset(entry), content.data(), content.size()) || !file_.flush() ||
                    !file_.setPayloadEntry(index, (entry & ~uint64_t(0xFFFFF)) | kVhdxPayloadFullyPresent))
                    return false;
            } else if (!allocateBlock(index, content)) {
                return false;
            }
        }
        done += take;
    }
    return file_.flush();
}

bool VhdxBlockIo::unmapBlock(uint64_t block)
{
    uint64_t entry = 0;
    if (!file_.payloadEntry(block, entry)) {
        platform::setLastError(platform::ERROR_INVALID_PARAMETER);
        return false;
    }
    // "Unmapped", not "not present": in a differencing disk a block not present reads its parent's old data.
    return readsAsZeros(entry) || file_.setPayloadEntry(block, kVhdxPayloadUnmapped);
}
