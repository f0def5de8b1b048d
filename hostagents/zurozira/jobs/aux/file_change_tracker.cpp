#include "hostagents/zurozira/jobs/aux/file_change_tracker.h"

#include "hostagents/platform/files.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/jobs/aux/file_change_tracker_impl.h"
#include "rux/common/utils/encoding.h"

#include <mutex>

namespace {

std::mutex gTrackerLock;
std::unique_ptr<FileChangeTracker> gTracker;

} // namespace

FileChangeTracker& getFileChangeTracker()
{
    std::lock_guard<std::mutex> hold(gTrackerLock);
    if (!gTracker)
        gTracker = std::make_unique<FileChangeTrackerImpl>();
    return *gTracker;
}

void setFileChangeTracker(std::unique_ptr<FileChangeTracker> tracker)
{
    std::lock_guard<std::mutex> hold(gTrackerLock);
    gTracker = std::move(tracker);
}

uint64_t getFileSizeByName(const std::wstring& path)
{
    platform::FileStatus status;
    if (!platform::files().getStatus(wideToUtf8(path), status) || status.isDirectory)
        return 0;
    return status.size;
}

bool FileChangeTracker::initialize(const std::wstring& bitmapDirectory)
{
    LOG_INFO("Initializing FileChangeTracker with bitmap directory %W\n", bitmapDirectory);
    std::vector<platform::FolderEntry> entries;
    if (!platform::files().listFolder(wideToUtf8(bitmapDirectory), entries)) {
        LOG_WARN("FileChangeTracker: Remote bitmap directory %W does not exist\n", bitmapDirectory);
        return false;
    }
    bitmapDirectory_ = bitmapDirectory;
    remoteBitmaps_.clear();
    for (const platform::FolderEntry& entry : entries) {
        if (entry.isRegular)
            remoteBitmaps_.push_back(entry.name);
    }
    return true;
}
