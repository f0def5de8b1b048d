#pragma once
// What resilient change tracking of Hyper-V tells the copy of a virtual machine's disks: for every disk of the
// chains of a reference point, its change-tracking id, virtual size, block size and place in its chain of
// differencing disks, and the byte ranges that the changes Hyper-V reports do not cover (ranges of child disks that
// were merged away, ranges the source has and its staged copy lacks, ranges the staged copy must unmap).
//
// The table is filled once at option time and only read afterwards. Between jobs it is kept in the data
// directory: "rct-data" (one line per disk: path|rctId|virtualSize|parentPath|childPath), "extents-N" files that keep
// the ranges of vanished child disks until a job succeeds, and "<job>.extents" dumps for diagnosis.
#include "hostagents/velmor/src/file_set.h"
#include "hostagents/zurozira/hyperv/extent.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

struct RctDiskEntry {
    std::string rctId;
    uint64_t virtualSize = 0;
    uint32_t blockSize = 0;
    std::wstring parentPath;
    // The next newer disk of the chain that is also listed; empty for the newest.
    std::wstring childPath;
    std::vector<Extent> mergeExtents;
    std::vector<Extent> newAllocations;
    std::vector<Extent> unmappedBlocks;
    std::vector<Extent> sourceAllocated;
    std::vector<Extent> targetAllocated;
};

using RctTable = std::map<std::wstring, RctDiskEntry, PathLessNoCase>;

class Rct {
public:
    // Created on first use and kept for the life of the process.
    static Rct* instance();

    // The reference point "<InstanceID>,<VM id>": fills the table from WMI and the disks' files, then finds the
    // ranges of vanished children and the allocation differences; true only when all of it succeeded.
    bool loadRctIds(const std::string& referencePoint);
    // The entry of a disk (a long-path prefix is ignored), or null. Valid for the life of the table.
    const RctDiskEntry* find(const std::wstring& path);
    // Where the staged copy of a disk's parent lies (see the definition for the rules); empty when unknown.
    std::wstring getTargetParentPath(const std::wstring& path);

    bool detectChildChanges();
    bool checkForBlockAllocation();
    // The table that the previous successful job saved; an absent file is an empty table.
    bool loadPreviousRctData(RctTable& previous);
    // After a successful job: "rct-data" rewritten, the "extents-" files deleted.
    bool saveRctData();
    // Keeps the newest dumps: always the newest, then while fewer than 30 and less than 100 MiB together.
    void pruneExtentsDumps();
    // Appends one titled block to the job's dump file (nothing without a job name).
    void saveExtentsDump(const std::wstring& diskPath, const std::string& title, const std::vector<Extent>& extents);

    const RctTable& entries() const { return table_; }
    // Empties the table (a new load starts from nothing).
    void clear();
    // Puts one disk's entry in the table as a load would.
    void addEntryForTesting(const std::wstring& path, RctDiskEntry entry);

private:
    Rct() = default;
    // One chain, from its newest disk towards the base; false when a disk cannot be read.
    bool addChain(const std::wstring& newest, const std::string& rctId);

    std::mutex mutex_;
    RctTable table_;
};

// Adds the allocated ranges of a disk that vanished since the previous job: from its staged copy (then kept in the
// next free "extents-N" file), or, when the copy is gone, from the "extents-N" file that names it.
bool getExtentsFromFile(const std::wstring& diskPath, std::vector<Extent>& extents);

// The parts of a's ranges that no range of b covers. Both lists ascending and without overlaps; a zero-length range
// strictly inside a range of the other list is outside that contract and throws std::logic_error.
std::vector<Extent> subtractExtents(const std::vector<Extent>& a, const std::vector<Extent>& b);
