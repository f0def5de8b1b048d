#pragma once
// The default block copier: a plain loop on the calling worker thread that reads a piece of at most 512 KiB and
// writes it (or, in low splash, compares it with the target and writes it only when it differs).
#include "hostagents/velmor/src/aligned_buffer.h"
#include "hostagents/velmor/src/copy_blocks_impl.h"

#include <cstdint>
#include <memory>

class CopyBlocksImplSimple : public CopyBlocksImpl {
public:
    static constexpr size_t kPieceSize = 512 * 1024;

    CopyBlocksImplSimple(std::shared_ptr<WorkItemData> data, uint64_t offset, uint64_t length);

    void CopyLowSplash(File& source, File& target, uint64_t offset, uint64_t length) override;

protected:
    void copyFullBuffered(File& source, File& target, uint64_t offset, uint64_t length, bool countExamined) override;

private:
    // Made at their first use, as large as the first range asks (up to a piece): most copies go through the kernel
    // and need neither, and a small file's copy needs no piece of 512 KiB.
    AlignedBuffer& buffer(std::unique_ptr<AlignedBuffer>& slot, uint64_t length);

    std::unique_ptr<AlignedBuffer> sourceBuffer_;
    std::unique_ptr<AlignedBuffer> targetBuffer_;
};
