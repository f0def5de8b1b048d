#pragma once
// The copy job's counters: filled by every engine thread at once (atomic adds), printed by the job's statistics
// block and progress lines. One record per process, kept by the options.
#include "hostagents/velmor/src/op_timer.h"

#include <atomic>
#include <cstdint>

// A time total in microseconds and how many operations it covers.
struct VelmorTiming {
    std::atomic<uint64_t> microseconds{0};
    std::atomic<uint64_t> count{0};

    void add(uint64_t elapsedMicroseconds)
    {
        microseconds.fetch_add(elapsedMicroseconds, std::memory_order_relaxed);
        count.fetch_add(1, std::memory_order_relaxed);
    }
    // A timer whose stop adds one operation and its duration here.
    OpTimer timer() { return OpTimer(&count, &microseconds); }
};

struct VelmorStatistics {
    // Reasons a metadata update names: 0 to 27 are counted, 0 to 19 have a line of their own in the statistics
    // block (20 to 27 are the newer kinds such as creation time, short name and security).
    static constexpr int kReasonCount = 28;
    static constexpr int kPrintedReasonCount = 20;

    std::atomic<uint64_t> createdDirectories{0};
    std::atomic<uint64_t> copiedFiles{0};
    std::atomic<uint64_t> deletedFiles{0};
    std::atomic<uint64_t> deletedDirectories{0};
    std::atomic<uint64_t> examinedFiles{0};
    std::atomic<uint64_t> examinedDirectories{0};
    std::atomic<uint64_t> hardlinkedFiles{0};
    std::atomic<uint64_t> renamedEntries{0};
    std::atomic<uint64_t> metadataUpdatedFiles{0};
    std::atomic<uint64_t> metadataUpdatedDirectories{0};
    std::atomic<uint64_t> aclCopiedFiles{0};
    std::atomic<uint64_t> aclCopiedDirectories{0};

    std::atomic<uint64_t> fileMetadataReasons[kReasonCount] = {};
    std::atomic<uint64_t> directoryMetadataReasons[kReasonCount] = {};

    std::atomic<uint64_t> examinedBytes{0};
    std::atomic<uint64_t> copiedBytes{0};
    std::atomic<uint64_t> verifiedBytes{0};
    // Bytes not written because the target already held the same data.
    std::atomic<uint64_t> lowSplashIgnoredBytes{0};
    std::atomic<uint64_t> excludedFiles{0};
    std::atomic<uint64_t> prunedFiles{0};
    // Entries the job went on without because a path is longer than Windows takes (ERROR_FILENAME_EXCED_RANGE):
    // no later run copies them either, so a copy with any is incomplete.
    std::atomic<uint64_t> entriesPastPathLimit{0};
    // Entries left out or emptied after a failure the job tolerates, each named by a "SkippedFile:" line.
    std::atomic<uint64_t> skippedFiles{0};
    // The progress line's 100 %.
    std::atomic<uint64_t> expectedBytes{0};
    std::atomic<uint64_t> sourceUsedBytes{0};
    std::atomic<uint64_t> ntfsDedupFiles{0};
    // Bytes written only to make a VHDX allocate its blocks.
    std::atomic<uint64_t> vhdxAllocationBytes{0};
    std::atomic<uint64_t> sourceTotal{0};
    std::atomic<uint64_t> sourceUsed{0};
    std::atomic<uint64_t> targetTotal{0};
    std::atomic<uint64_t> targetUsed{0};

    VelmorTiming sourceReads;
    VelmorTiming targetReads;
    VelmorTiming targetWrites;
    VelmorTiming sourceEnumerations;
    VelmorTiming targetEnumerations;
    VelmorTiming sourceStats;
    VelmorTiming targetStats;
    VelmorTiming sourceOpens;
    VelmorTiming targetOpens;
    VelmorTiming aclCopies;
    VelmorTiming streamCopies;

    // Counts one update of a file's or a directory's metadata for a reason; a reason outside 0 to 27 counts
    // nowhere (the update itself is still counted by the caller).
    void countMetadataReason(bool directory, int reason);
};
