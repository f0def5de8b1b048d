#pragma once
// The first item of every regular file the engine copies: makes sure the target exists with the right size,
// prepares sparse and compressed targets, and decides how the content is copied (in full, incrementally over the
// change tracker's bitmap or over change-tracking extents, or low splash), recording it in the file's record.
#include "hostagents/velmor/src/work_item.h"

#include <cstdint>
#include <set>
#include <string>

class File;

class CreateFileWorkItem : public WorkItem {
public:
    static constexpr int kCreateRetries = 30;
    static constexpr int64_t kCreateRetryMs = 500;

    using WorkItem::WorkItem;

    void execute() override;

    // Why change tracking did not serve the file; empty when it did or was not asked.
    const std::string& copyModeReason() const { return copyModeReason_; }

private:
    // Opens the new target, waiting out a name that another entry still holds.
    // True when it made the file (false when it opened an existing stream of the name).
    bool createTarget(File& target, uint32_t flags);
    // Whether change tracking was expected to serve the file; a reliable bitmap is stored in the record.
    bool chooseBitmapCopy();
    // A virtual disk with a change-tracking entry: attaches source and target and records the changed extents, so
    // that the file's items copy only those through the attached disks. True when it was tried for the file.
    bool chooseRctCopy();
    // Zeroes the target's first 4096 virtual bytes (in the file of its chain that holds them) while it is attached,
    // keeping the source's bytes for that place to be written back afterwards.
    bool hideTargetVhdxPartitions();
    void chooseCopyMode(bool expected);
    void makeRandomVerifySample();

    std::string copyModeReason_;
};

// Up to count distinct block numbers in [0, last] (at most 4 x count draws), plus 0 and last.
std::set<uint64_t> makeRandomBlockSample(uint32_t count, uint64_t last, uint32_t seed);
// The target names the folder-point stream that is reused when it exists.
bool isFolderPointStream(const std::wstring& path);
