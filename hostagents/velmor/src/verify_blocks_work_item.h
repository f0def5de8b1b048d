#pragma once
// Reads one copied range back from source and target and compares: in full with the verify option, else, for an
// incremental copy, by sampling the 64 KiB blocks the create-file step chose. A sampled difference makes the
// file's next backup a low-splash one and ends the engine with exit code 40; a full-verification difference is
// counted and left to the file's analyzer item. A read error, or a target shorter than the source inside the
// range, ends the engine with 65.
#include "hostagents/velmor/src/verify_work_item.h"

#include <cstdint>
#include <memory>

class AlignedBuffer;
class File;

class VerifyBlocksWorkItem : public VerifyWorkItem {
public:
    VerifyBlocksWorkItem(std::shared_ptr<WorkItemData> data, uint64_t offset, uint64_t length);
    ~VerifyBlocksWorkItem() override;

    void execute() override;

    uint64_t offset() const { return offset_; }
    uint64_t length() const { return length_; }

private:
    void verifyRandom(File& source, File& target);
    void verifyFull(File& source, File& target);
    // After the first difference found by sampling: the next backup must copy the whole file.
    void markForLowSplash();
    // Reads count bytes at the file's position: the bytes read, or a read failure raised with exit code 65 (the
    // full verification's warning names the error too).
    uint32_t readRange(File& file, bool isSource, uint8_t* buffer, uint64_t count, uint64_t position,
                       bool withErrorText);
    // Counts a difference; the first of the file dumps its changed extents (and, sampling, marks it).
    void countDifference(bool sampled);

    uint64_t offset_;
    uint64_t length_;
    std::unique_ptr<AlignedBuffer> sourceBuffer_;
    std::unique_ptr<AlignedBuffer> targetBuffer_;
};
