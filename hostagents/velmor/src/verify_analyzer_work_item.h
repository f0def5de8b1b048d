#pragma once
// Runs after all verification items of a file. When they counted a difference, it compares the whole file block
// by block (the change bitmap's grain, else 4,096 bytes) to log where the differences are, at most 100, and then
// ends the engine with exit code 40 whatever it found.
#include "hostagents/velmor/src/verify_work_item.h"

#include <memory>

class AlignedBuffer;
class File;

class VerifyAnalyzerWorkItem : public VerifyWorkItem {
public:
    static constexpr uint64_t kMaxReportedDifferences = 100;

    explicit VerifyAnalyzerWorkItem(std::shared_ptr<WorkItemData> data);
    ~VerifyAnalyzerWorkItem() override;

    void execute() override;

private:
    // Never fails on a read problem: it logs and stops.
    void analyzeDifferences(File& source, File& target);

    std::unique_ptr<AlignedBuffer> sourceBuffer_;
    std::unique_ptr<AlignedBuffer> targetBuffer_;
};
