/*
 * Builds the log text for one differing block, piece by piece. The kind of change record picks the
 * first piece: a bitmap is asked by block number, extents are searched by byte offset, and another
 * kind is shown as its number. The zero checks of both buffers follow, then the write bitmap's
 * answer if a query was given.
 */
#include "hostagents/velmor/src/block_description.h"

#include <algorithm>

namespace {

constexpr uint64_t kDefaultGrain = 4096;
constexpr size_t kZeroCheckBytes = 4096;

bool allZero(const uint8_t* bytes, size_t count)
{
    // An empty range passes, so a count of 0 reads as "0 bytes is zero".
    return std::all_of(bytes, bytes + count, [](uint8_t b) { return b == 0; });
}

std::string zeroLine(const char* side, const uint8_t* bytes, size_t count)
{
    return std::string("\n   ") + side + " " + std::to_string(count) +
           (allZero(bytes, count) ? " bytes is zero" : " bytes is not zero");
}

} // namespace

std::string describeBlock(const ChangedBlocks& changes, const WrittenBlockQuery& written, uint64_t offset,
                          const uint8_t* source, const uint8_t* target, size_t length)
{
    std::string text;
    const ChangeBitmap* bitmap = changes.bitmap.get();
    uint64_t grain = kDefaultGrain;
    // A bitmap without a block size could place no block; it is described with the default grain.
    if (bitmap && bitmap->isReliable() && bitmap->blockSize() != 0)
        grain = bitmap->blockSize();
    // With a grain of 4,096, offset 10,000 falls in block 2; the change bitmap and the write query
    // are both asked with this number.
    uint64_t block = offset / grain;

    if (changes.kind == ChangedBlocks::Bitmap) {
        // Without a bitmap there are 0 bits, so any block is reported as beyond it.
        uint64_t bits = bitmap ? bitmap->bitCount() : 0;
        if (block >= bits)
            text += "\n   change is beyond bitmap";
        else
            text += bitmap->isBlockSet(block) ? "\n   set in change bitmap" : "\n   not set in change bitmap";
    } else if (changes.kind == ChangedBlocks::Extents) {
        const Extent* found = nullptr;
        // The early break needs the extents sorted by offset. It also keeps the subtraction below
        // from wrapping, since offset is then at least extent.offset.
        for (const Extent& extent : changes.extents) {
            if (extent.offset > offset)
                break;
            if (offset - extent.offset < extent.length) {
                found = &extent;
                break;
            }
        }
        text += found ? "\n   found in changed extents " + extentText(*found) : "\n   not found in changed extents";
    } else {
        text += "\n   ChangedBlocks type is " + std::to_string(changes.kind);
    }

    size_t checked = std::min(length, kZeroCheckBytes);
    text += zeroLine("source", source, checked);
    text += zeroLine("target", target, checked);

    if (written)
        text += written(block) ? "\n   set in write bitmap" : "\n   not set in write bitmap";
    return text;
}
