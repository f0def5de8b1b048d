#include "hostagents/zurozira/hyperv/vhdx_allocated_ranges.h"

#include "hostagents/zurozira/hyperv/vhdx.h"

#include <algorithm>

namespace {

constexpr uint64_t kBitmapBits = uint64_t(1) << 23;
constexpr uint64_t kBitmapBytes = kBitmapBits / 8;

// Appends a range, growing the last one when it starts where that one ends (a fully allocated disk stays short).
void addExtent(std::vector<Extent>& extents, uint64_t offset, uint64_t length)
{
    if (!extents.empty() && extents.back().end() == offset)
        extents.back().length += length;
    else
        extents.push_back({offset, length});
}

// The runs of set bits of one chunk's sector bitmap, as byte ranges from the chunk's first sector.
void addBitmapRuns(const std::vector<uint8_t>& bitmap, uint64_t chunkByteOffset, uint32_t sectorSize,
                   std::vector<Extent>& extents)
{
    uint64_t bit = 0;
    while (bit < kBitmapBits) {
        // Whole bytes of clear bits are skipped at once.
        if (bit % 8 == 0 && bitmap[bit / 8] == 0) {
            bit += 8;
            continue;
        }
        if (!(bitmap[bit / 8] & (1u << (bit % 8)))) {
            ++bit;
            continue;
        }
        uint64_t start = bit;
        while (bit < kBitmapBits) {
            if (bit % 8 == 0 && bitmap[bit / 8] == 0xFF) {
                bit += 8;
                continue;
            }
            if (!(bitmap[bit / 8] & (1u << (bit % 8))))
                break;
            ++bit;
        }
        addExtent(extents, chunkByteOffset + start * sectorSize, (bit - start) * sectorSize);
    }
}

} // namespace

bool getVhdxAllocatedRanges(const std::wstring& path, std::vector<Extent>& extents)
{
    Vhdx vhdx(path);
    if (!vhdx.open(0))
        return false;
    const uint64_t blockSize = vhdx.blockSize();
    const uint64_t chunkBytes = kBitmapBits * vhdx.logicalSectorSize();
    std::vector<Extent> found;
    std::vector<uint8_t> bitmap;
    const uint64_t blocks = vhdx.blocksInTable();
    for (uint64_t chunk = 0; chunk * vhdx.chunkRatio() < blocks; ++chunk) {
        uint64_t first = chunk * vhdx.chunkRatio();
        uint64_t last = std::min(blocks, first + vhdx.chunkRatio());
        for (uint64_t block = first; block < last; ++block) {
            uint64_t entry = 0;
            if (vhdx.payloadEntry(block, entry) && (entry & 7) == kVhdxPayloadFullyPresent)
                addExtent(found, block * blockSize, blockSize);
        }
        uint64_t bitmapEntry = 0;
        if (!vhdx.sectorBitmapEntry(chunk, bitmapEntry) || (bitmapEntry & 7) != kVhdxSectorBitmapPresent)
            continue;
        if (!vhdx.readAt(vhdxEntryFileOffset(bitmapEntry), kBitmapBytes, bitmap))
            return false;
        addBitmapRuns(bitmap, chunk * chunkBytes, vhdx.logicalSectorSize(), found);
    }
    // The last block may reach past the end of the disk; no byte there belongs to it.
    for (Extent& e : found) {
        if (e.offset >= vhdx.virtualSize())
            e.length = 0;
        else
            e.length = std::min(e.length, vhdx.virtualSize() - e.offset);
    }
    extents.insert(extents.end(), found.begin(), found.end());
    sortAndMergeExtents(extents);
    return true;
}
