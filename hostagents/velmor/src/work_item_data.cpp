#include "hostagents/velmor/src/work_item_data.h"

#include "hostagents/platform/wide_text.h"
#include "hostagents/velmor/src/file.h"
#include "hostagents/velmor/src/rct.h"
#include "hostagents/velmor/src/velmor_options.h"
#include "hostagents/velmor/src/virtual_disk_attachment.h"

// The lease returns the File to its pool when it goes or is moved over. It holds the data alive, so a lease may
// outlive the item that took it.
FileLease::FileLease(std::shared_ptr<WorkItemData> owner, int pool, std::shared_ptr<File> file)
    : owner_(std::move(owner)), file_(std::move(file)), pool_(pool)
{}

FileLease& FileLease::operator=(FileLease&& other) noexcept
{
    if (this != &other) {
        giveBack();
        owner_ = std::move(other.owner_);
        file_ = std::move(other.file_);
        pool_ = other.pool_;
    }
    return *this;
}

void FileLease::giveBack() noexcept
{
    if (owner_ && file_)
        owner_->giveBack(pool_, std::move(file_));
    owner_.reset();
    file_.reset();
}

WorkItemData::WorkItemData(std::wstring source, std::wstring target, std::shared_ptr<File> sourceFile,
                           std::shared_ptr<File> targetFile, const FileMetadata& sourceMeta,
                           const FileMetadata& targetMeta)
    : sourcePath(std::move(source)), targetPath(std::move(target)), sourceMetadata(sourceMeta),
      targetMetadata(targetMeta), sourceSize(sourceMeta.size), existed(targetFile && targetFile->isOpen())
{
    // Only a job with change-tracking ids has a table to look in.
    if (!VelmorOptions::instance()->rctIds.empty())
        rctInfo = Rct::instance()->find(sourcePath);
    if (sourceFile)
        pools_[kSourcePool].push_back(std::move(sourceFile));
    if (targetFile)
        pools_[kTargetPool].push_back(std::move(targetFile));
}

WorkItemData::~WorkItemData()
{
    // A file whose metadata item never ran (an earlier item failed or was skipped) must not leave its virtual disks
    // attached nor its target's first block hidden.
    releaseVirtualDisks(*this);
}

WorkItemData::FilePool& WorkItemData::poolOf(int pool) { return pools_[pool]; }

FileLease WorkItemData::lease(int pool)
{
    std::shared_ptr<File> file;
    {
        std::lock_guard<std::mutex> guard(poolLock_);
        auto& files = poolOf(pool);
        if (!files.empty()) {
            file = std::move(files.back());
            files.pop_back();
        }
    }
    if (!file) {
        std::wstring path;
        if (useAlternatePaths)
            path = platform::fromUtf8(pool == kSourcePool ? alternateSourcePath : alternateTargetPath);
        else
            path = pool == kSourcePool ? sourcePath : targetPath;
        file = std::make_shared<File>(std::move(path));
    }
    return FileLease(shared_from_this(), pool, std::move(file));
}

void WorkItemData::giveBack(int pool, std::shared_ptr<File> file)
{
    std::lock_guard<std::mutex> guard(poolLock_);
    poolOf(pool).push_back(std::move(file));
}

FileLease WorkItemData::leaseSourceFile() { return lease(kSourcePool); }
FileLease WorkItemData::leaseTargetFile() { return lease(kTargetPool); }
FileLease WorkItemData::leaseBlockTargetFile() { return lease(kBlockTargetPool); }

void WorkItemData::closeAllFiles()
{
    FilePool released[3]; // closed once the lock is let go
    std::lock_guard<std::mutex> guard(poolLock_);
    for (int pool = 0; pool < 3; ++pool)
        released[pool].swap(pools_[pool]);
}

void WorkItemData::closeTargetFiles()
{
    std::lock_guard<std::mutex> guard(poolLock_);
    pools_[kTargetPool].clear();
    pools_[kBlockTargetPool].clear();
}

size_t WorkItemData::pooledFileCount(int pool)
{
    std::lock_guard<std::mutex> guard(poolLock_);
    return poolOf(pool).size();
}

void WorkItemData::initBlockMap(uint64_t blockCount)
{
    std::lock_guard<std::mutex> guard(blockMapLock_);
    blockMap_.assign((blockCount + 7) / 8, 0);
}

void WorkItemData::markBlocks(uint64_t first, uint64_t count)
{
    std::lock_guard<std::mutex> guard(blockMapLock_);
    for (uint64_t block = first; block < first + count && block / 8 < blockMap_.size(); ++block)
        blockMap_[block / 8] |= static_cast<uint8_t>(1u << (block % 8));
}

bool WorkItemData::isBlockMarked(uint64_t block)
{
    std::lock_guard<std::mutex> guard(blockMapLock_);
    return block / 8 < blockMap_.size() && (blockMap_[block / 8] & (1u << (block % 8))) != 0;
}

bool WorkItemData::hasBlockMap()
{
    std::lock_guard<std::mutex> guard(blockMapLock_);
    return !blockMap_.empty();
}

void WorkItemData::setChangedBlocks(ChangedBlocks changes)
{
    changedBlocks.kind = changes.kind;
    changedBlocks.bitmap = std::move(changes.bitmap);
    changedBlocks.extents = std::move(changes.extents);
}

uint64_t WorkItemData::rctVirtualSize() const { return rctInfo ? rctInfo->virtualSize : 0; }

std::string WorkItemData::dump() const
{
    return " WorkItemData:\n  source: " + platform::toUtf8(sourcePath) + "\n   metadata: " + sourceMetadata.toString() +
           "\n  target: " + platform::toUtf8(targetPath) + "\n   existed: " + (existed ? "true" : "false") +
           "\n   metadata: " + targetMetadata.toString() + "\n";
}
