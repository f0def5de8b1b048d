#pragma once
// The default block copier: a plain loop on the calling worker thread that reads a piece of at most 512 KiB and
// writes it (or, in low splash, compares it with the target and writes it only when it differs).
#include "hostagents/velmor/src/aligned_buffer.h"
#include "hostagents/velmor/src/copy_blocks_impl.h"

class CopyBlocksImplSimple : public CopyBlocksImpl {
public:
    static constexpr size_t kPieceSize = 512 * 1024;

    CopyBlocksImplSimple(std::shared_ptr<WorkItemData> data, uint64_t offset, uint64_t length);

    void CopyLowSplash(File& source, File& target, uint64_t offset, uint64_t length) override;

protected:
    void copyFullBuffered(File& source, File& target, uint64_t offset, uint64_t length, bool countExamined) override;

private:
    AlignedBuffer sourceBuffer_;
    AlignedBuffer targetBuffer_;
};
