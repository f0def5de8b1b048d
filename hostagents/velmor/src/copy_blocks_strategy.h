#pragma once
// How a copy-blocks item moves its byte range: in full, over the file's changes (incremental), or reading the target
// too and writing only the pieces that differ (low splash). The item opens both sides, makes a strategy for the
// range and calls exactly one of the three.
#include <cstdint>
#include <memory>

class File;
class WorkItemData;

class CopyBlocksStrategy {
public:
    virtual ~CopyBlocksStrategy() = default;
    // Copies [offset, offset + length) to the same place of the target. With countExamined every byte read adds to
    // the job's examined bytes.
    virtual void CopyFull(File& source, File& target, uint64_t offset, uint64_t length, bool countExamined) = 0;
    // The changed parts of the strategy's own range; offset and length only tell which range logs a shrunken file.
    virtual void CopyIncremental(File& source, File& target, uint64_t offset, uint64_t length) = 0;
    virtual void CopyLowSplash(File& source, File& target, uint64_t offset, uint64_t length) = 0;
};

// The copier that the options' copy strategy names, for one range of one file.
std::unique_ptr<CopyBlocksStrategy> createCopyBlocksStrategy(std::shared_ptr<WorkItemData> data, uint64_t offset,
                                                             uint64_t length);
