#pragma once
// What every work item of one file shares: the paths and metadata that the analyzer found, pools of open files that
// later items of the file reuse instead of reopening, the file's failed mark, the content copy's state and a map of
// the blocks the copy wrote.
#include "hostagents/velmor/src/atomic_bitmap.h"
#include "hostagents/velmor/src/changed_blocks.h"
#include "hostagents/velmor/src/extents.h"
#include "hostagents/velmor/src/file_metadata.h"

#include <boost/container/small_vector.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class File;
class WorkItemData;
struct RctDiskEntry;

// A pooled File borrowed by an item; when the lease goes, the File returns to the end of its pool. One item holds it:
// a lease is moved, never shared.
class FileLease {
public:
    FileLease() = default;
    FileLease(std::shared_ptr<WorkItemData> owner, int pool, std::shared_ptr<File> file);
    FileLease(FileLease&& other) noexcept = default;
    FileLease& operator=(FileLease&& other) noexcept;
    FileLease(const FileLease&) = delete;
    FileLease& operator=(const FileLease&) = delete;
    ~FileLease() { giveBack(); }

    File* operator->() const { return file_.get(); }
    File& operator*() const { return *file_; }
    File* get() const { return file_.get(); }
    int pool() const { return pool_; }

private:
    void giveBack() noexcept;

    std::shared_ptr<WorkItemData> owner_;
    std::shared_ptr<File> file_;
    int pool_ = -1;
};

class WorkItemData : public std::enable_shared_from_this<WorkItemData> {
public:
    static constexpr int kSourcePool = 0;
    static constexpr int kTargetPool = 1;
    static constexpr int kBlockTargetPool = 2;
    static constexpr uint64_t kRandomVerifyBlockSize = 65536;

    // The analyzer's two Files start the source and target pools; the target existed when its File is open.
    WorkItemData(std::wstring sourcePath, std::wstring targetPath, std::shared_ptr<File> sourceFile,
                 std::shared_ptr<File> targetFile, const FileMetadata& sourceMetadata,
                 const FileMetadata& targetMetadata);
    ~WorkItemData();
    WorkItemData(const WorkItemData&) = delete;
    WorkItemData& operator=(const WorkItemData&) = delete;

    FileLease leaseSourceFile();
    FileLease leaseTargetFile();
    FileLease leaseBlockTargetFile();
    // Empties the pools; a pooled File closes when its last holder lets go.
    void closeAllFiles();
    void closeTargetFiles();
    size_t pooledFileCount(int pool);

    void initBlockMap(uint64_t blockCount);
    void markBlocks(uint64_t first, uint64_t count);
    bool isBlockMarked(uint64_t block);
    bool hasBlockMap();

    void setRandomVerifyBlocks(std::set<uint64_t> blocks) { randomVerifyBlocks = std::move(blocks); }

    // Takes the kind, shares the bitmap and moves the extents in.
    void setChangedBlocks(ChangedBlocks changes);
    std::shared_ptr<ChangeBitmap> getChangeBitmap() const { return changedBlocks.bitmap; }
    // The virtual size of the file's change-tracking entry; 0 without one.
    uint64_t rctVirtualSize() const;

    // The record for a failure report: " WorkItemData:\n  source: ..." (several lines).
    std::string dump() const;

    std::wstring sourcePath;
    std::wstring targetPath;
    std::wstring thirdPath;
    FileMetadata sourceMetadata;
    FileMetadata targetMetadata;
    // Copy-blocks items of the file not yet finished; the analyzer sets the number of ranges when it splits a copy.
    std::atomic<int32_t> pendingCopyItems{1};
    uint64_t sourceSize;
    bool existed;
    // The analysis found the target other than the source: in content, or in metadata beyond extended attributes
    // that the target carries in addition. A restore makes such a target the backup's in full; one it updates
    // although it found it equal (a folder's closing visit, for its times) keeps what it carries beyond the backup.
    bool targetDiffered = false;
    int32_t copyMethod = 0; // 0 full, 1 low splash, 2 incremental
    // The source's allocated ranges of a sparse file, ascending.
    ExtentList allocatedRanges;
    // The file's Hyper-V change-tracking entry (found through the source path when the job has such a table);
    // null otherwise. Valid for the life of the process's table.
    const RctDiskEntry* rctInfo = nullptr;
    // Set while the attached virtual disks are read and written in place of the two files.
    bool useAlternatePaths = false;
    std::string alternateSourcePath;
    std::string alternateTargetPath;
    std::wstring virtualDiskPath;
    std::vector<uint8_t> virtualDiskData;
    // One bit per VHDX block of the target disk known to be allocated.
    AtomicBitmap vhdxAllocationMap;
    // What an incremental copy copies. Written by the create-file item only, before any copy item of the file runs.
    ChangedBlocks changedBlocks;
    // Target blocks unmapped before a change-tracking copy of a virtual disk.
    ExtentList unmapExtents;
    std::atomic<uint64_t> bytesCopied{0};
    std::atomic<uint64_t> bytesSkipped{0};
    // Source and target disagreed in length during the copy.
    std::atomic<bool> shortRead{false};
    std::atomic<int32_t> verifyDifferenceCount{0};
    std::set<uint64_t> randomVerifyBlocks;
    // An earlier item of the file failed: later items of the file are skipped. Set once, never cleared.
    std::atomic<bool> failed{false};
    // The first source read error that the copy skipped; set once, from 0.
    std::atomic<int32_t> firstReadError{0};

private:
    friend class FileLease;
    FileLease lease(int pool);
    void giveBack(int pool, std::shared_ptr<File> file);
    // A file's items rarely hold more than two of one pool at once: those two are kept in place, where a pool that
    // grew on the heap cost every file three allocations.
    using FilePool = boost::container::small_vector<std::shared_ptr<File>, 2>;
    FilePool& poolOf(int pool);

    std::mutex poolLock_;
    FilePool pools_[3];
    std::mutex blockMapLock_;
    std::vector<uint8_t> blockMap_;
};
