/*
 * Translates between virtual offsets and file offsets through the block table, opening the file
 * for reading on each call. The way from virtual to file is a single table lookup by division; the
 * way back has no index and tries the entries in turn. Both reset info first and fill it only once
 * a block is found, so after any other result it holds the defaults.
 */
#include "hostagents/zurozira/hyperv/vhdx_offsets.h"

namespace {

// The reported numbers close the gap in the entry states, so 6 becomes 4 and 7 becomes 5; entry
// states 4 and 5 come out as unknown.
uint32_t reportedState(uint64_t entry)
{
    switch (entry & 7) {
    case 0: return kVhdxBlockNotPresentState;
    case 1: return kVhdxBlockUndefined;
    case 2: return kVhdxBlockZero;
    case 3: return kVhdxBlockUnmapped;
    case 6: return kVhdxBlockFullyPresent;
    case 7: return kVhdxBlockPartiallyPresent;
    default: return kVhdxBlockUnknown;
    }
}

// A block that would reach past the largest file offset cannot be in any file: its entry is damaged, and an offset
// inside it would wrap when computed.
bool fitsInFile(uint64_t start, uint32_t blockSize)
{
    constexpr uint64_t kFileOffsetLimit = uint64_t(INT64_MAX) + 1;
    // Subtracts from the constant because start + blockSize is the sum that could wrap.
    return start <= kFileOffsetLimit - blockSize;
}

} // namespace

int vhdxVirtualOffsetToFile(const std::wstring& path, uint64_t virtualOffset, VhdxOffsetInfo& info)
{
    info = VhdxOffsetInfo{};
    Vhdx file(path);
    if (!file.open(0))
        return file.openResult();
    uint64_t entry = 0;
    // The size test comes first, so an offset in the unused tail of the last block is refused even
    // though that block has an entry.
    if (virtualOffset >= file.virtualSize() || !file.payloadEntry(virtualOffset / file.blockSize(), entry))
        return kVhdxBlockNotPresent;
    if (vhdxEntryHasData(entry) && !fitsInFile(vhdxEntryFileOffset(entry), file.blockSize()))
        return kVhdxError;
    info.virtualOffset = virtualOffset;
    info.found = 1;
    info.blockState = reportedState(entry);
    info.blockSize = file.blockSize();
    if (vhdxEntryHasData(entry)) {
        info.blockFileOffset = vhdxEntryFileOffset(entry);
        // Block and file data run in step, so the distance into the block is the same on both
        // sides.
        info.fileOffset = info.blockFileOffset + virtualOffset % file.blockSize();
    }
    return kVhdxSuccess;
}

int vhdxFileOffsetToVirtual(const std::wstring& path, uint64_t fileOffset, VhdxOffsetInfo& info)
{
    info = VhdxOffsetInfo{};
    Vhdx file(path);
    if (!file.open(0))
        return file.openResult();
    for (uint64_t block = 0; block < file.blocksInTable(); ++block) {
        uint64_t entry = 0;
        if (!file.payloadEntry(block, entry) || !vhdxEntryHasData(entry) ||
            !fitsInFile(vhdxEntryFileOffset(entry), file.blockSize()))
            continue;
        uint64_t start = vhdxEntryFileOffset(entry);
        if (fileOffset >= start && fileOffset - start < file.blockSize()) {
            info.fileOffset = fileOffset;
            // If block 3 of 32 MiB blocks has its data at 100 MiB, file offset 101 MiB is 1 MiB
            // into it and gives virtual offset 97 MiB.
            info.virtualOffset = block * file.blockSize() + (fileOffset - start);
            info.found = 1;
            info.blockState = reportedState(entry);
            info.blockSize = file.blockSize();
            info.blockFileOffset = start;
            return kVhdxSuccess;
        }
    }
    return kVhdxBlockNotPresent;
}

std::string vhdxResultToString(int32_t result)
{
    switch (result) {
    case 0: return "Success";
    case 1: return "Error";
    case 2: return "NotSupported";
    case 3: return "BlockNotPresent";
    default: return "<Unknown " + std::to_string(result) + ">";
    }
}

std::string vhdxBlockStateToString(int32_t state)
{
    static const char* const kNames[] = {"NotPresent",   "Undefined",        "Zero",   "Unmapped",
                                         "FullyPresent", "PartiallyPresent", "Unknown"};
    if (state >= 0 && state <= 6)
        return kNames[state];
    return "<Unknown " + std::to_string(state) + ">";
}
