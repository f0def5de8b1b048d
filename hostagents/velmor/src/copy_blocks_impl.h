#pragma once
// What the block copiers share: the incremental copy over the file's changed extents or change bitmap (each changed
// run one CopyFull), the forced allocation of VHDX blocks before a write of zeros, the skipping of unreadable
// ranges of a live source, and the counting.
#include "hostagents/velmor/src/copy_blocks_strategy.h"

#include <cstdint>
#include <memory>
#include <string>

struct VelmorStatistics;

class CopyBlocksImpl : public CopyBlocksStrategy {
public:
    CopyBlocksImpl(std::shared_ptr<WorkItemData> data, uint64_t offset, uint64_t length);

    void CopyIncremental(File& source, File& target, uint64_t offset, uint64_t length) override;

    // Before a write of length bytes of buffer at offset (the target's position) to an attached virtual disk: a
    // block not yet known to be allocated that would receive only zeros is first written with 0xFF bytes, so that
    // the disk allocates it; the position is moved back. True when it wrote.
    bool forceBlockAllocation(File& target, uint64_t offset, const uint8_t* buffer, uint64_t length);
    // A failed source read of a live copy with a lock violation or a corrupt file is skipped; the first of a file
    // is logged and remembered.
    bool skipReadError(int32_t error, uint64_t offset, uint64_t length);
    static bool isAllZero(const uint8_t* bytes, uint64_t count);
    // "<operation> of <count> bytes at offset <offset>".
    static std::string formatIoRequest(const char* operation, uint64_t count, uint64_t offset);

protected:
    std::shared_ptr<WorkItemData> data_;
    uint64_t offset_;
    uint64_t length_;
    VelmorStatistics* statistics_;

private:
    void copyChangedExtents(File& source, File& target);
    void copyChangedBitmap(File& source, File& target, uint64_t offset, uint64_t length);
};
