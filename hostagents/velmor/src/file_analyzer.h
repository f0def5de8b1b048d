#pragma once
// Decides, for one source entry and the target entry at the same place, which work items make the target equal to
// the source: loads and compares both entries' metadata, chooses the items (delete, create, copy in ranges, verify,
// link, metadata update, special kinds), wires their dependencies and recurses into the source's named streams. It
// keeps no state between calls except the process's hard-link map, so many producer threads may call it at once.
#include "hostagents/velmor/src/ignored_error_record.h"
#include "hostagents/velmor/src/work_item.h"

#include <cstdint>
#include <string>
#include <vector>

class FileMetadata;
class WorkBatch;
class WorkQueue;

// Caller's flags of one analysis.
enum AnalyzeFlags : uint32_t {
    // Copy or update even when nothing differs.
    AnalyzeForce = 1,
    // The target is known not to exist: it is neither loaded nor opened.
    AnalyzeTargetAbsent = 2,
    // First visit of a directory, before its children: its metadata update waits for the closing visit.
    AnalyzeDirOpen = 4,
    // Closing visit of a directory, after its children: metadata only.
    AnalyzeDirClose = 8,
    // The entry is a named data stream: "<file>:<stream>".
    AnalyzeStream = 16,
};

// What the analysis found for the entry itself.
enum ChangeKind : int32_t {
    NoChange = 0,
    TargetCreated = 1,
    MetadataChanged = 2,
    ContentChanged = 3,
    EntryDeleted = 4,
};

// The outcome of one entry: code 0 success, -1 success with the target known absent, above 0 the failure's exit
// code with the path and "<operation>(<system error text>)".
using EntryResult = IgnoredErrorRecord;

class FileAnalyzer {
public:
    // Fills items (cleared first). The metadata records may already hold the type from a listing; they come back
    // loaded as far as the analysis needed.
    static EntryResult analyze(WorkItemList& items, const std::wstring& sourcePath, const std::wstring& targetPath,
                               FileMetadata& source, FileMetadata& target, int32_t& changeKind, uint32_t flags);
    // analyze, then every item depends on every id of dependencies and the items are queued in order (items that
    // only follow one another as one chain, gathered into the batch when one is given and the file is small); their
    // ids are appended to output (which may be the dependency list itself). Code 46 when the queue refused an item.
    static EntryResult analyzeAndQueue(WorkQueue& queue, const std::vector<uint64_t>& dependencies,
                                       std::vector<uint64_t>& output, const std::wstring& sourcePath,
                                       const std::wstring& targetPath, FileMetadata& source, FileMetadata& target,
                                       int32_t& changeKind, uint32_t flags, WorkBatch* batch = nullptr);
    // One DeleteWorkItem for the path.
    static void makeDelete(WorkItemList& items, const std::wstring& targetPath);
    // makeDelete and queue it; false when the queue refused it.
    static bool deleteAndQueue(WorkQueue& queue, std::vector<uint64_t>& output, const std::wstring& targetPath);
};
