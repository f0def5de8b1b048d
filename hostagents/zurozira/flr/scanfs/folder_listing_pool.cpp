#include "hostagents/zurozira/flr/scanfs/folder_listing_pool.h"

#include "hostagents/platform/handle.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/win32_errors.h"

#include <algorithm>

FolderListingPool::FolderListingPool(size_t threads, size_t ahead) : ahead_(std::max<size_t>(ahead, 1))
{
    for (size_t i = 0; i < std::max<size_t>(threads, 1); ++i)
        threads_.emplace_back([this] { work(); });
}

FolderListingPool::~FolderListingPool()
{
    {
        std::lock_guard<std::mutex> hold(mutex_);
        stopping_ = true;
    }
    listable_.notify_all();
    for (std::thread& thread : threads_)
        thread.join();
}

size_t FolderListingPool::threadsFor(size_t processors)
{
    // Listings wait for the disk when the tree is cold: twice the processors, at least four, keep it busy.
    return std::clamp<size_t>(2 * processors, 4, 16);
}

void FolderListingPool::add(std::wstring pattern)
{
    auto folder = std::make_shared<Folder>();
    folder->pattern = std::move(pattern);
    bool reachable = false;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        folders_.push_back(std::move(folder));
        reachable = folders_.size() <= ahead_;
    }
    if (reachable)
        listable_.notify_one();
}

bool FolderListingPool::empty()
{
    std::lock_guard<std::mutex> hold(mutex_);
    return folders_.empty();
}

FolderListingPool::Listing FolderListingPool::take()
{
    std::shared_ptr<Folder> first;
    bool reachable = false;
    {
        std::unique_lock<std::mutex> hold(mutex_);
        listed_.wait(hold, [&] { return folders_.front()->done; });
        first = std::move(folders_.front());
        folders_.pop_front();
        reachable = folders_.size() >= ahead_ && !folders_[ahead_ - 1]->started;
    }
    // The window moved on: the folder that came within it may be listed.
    if (reachable)
        listable_.notify_one();
    return std::move(first->listing);
}

void FolderListingPool::list(const std::wstring& pattern, Listing& listing)
{
    platform::FindData data;
    platform::HANDLE search = platform::findFirstFileExW(pattern, data, false);
    if (search == platform::INVALID_HANDLE_VALUE) {
        listing.error = platform::getLastError();
        listing.firstFailed = true;
        return;
    }
    do
        listing.entries.push_back(std::move(data));
    while (platform::findNextFileW(search, data));
    const uint32_t error = platform::getLastError();
    listing.error = error == platform::ERROR_NO_MORE_FILES ? 0 : error;
    platform::findClose(search);
}

void FolderListingPool::work()
{
    std::unique_lock<std::mutex> hold(mutex_);
    for (;;) {
        std::shared_ptr<Folder> next;
        listable_.wait(hold, [&] {
            if (stopping_)
                return true;
            const size_t window = std::min(ahead_, folders_.size());
            for (size_t i = 0; i < window && !next; ++i)
                if (!folders_[i]->started)
                    next = folders_[i];
            return next != nullptr;
        });
        if (stopping_)
            return;
        next->started = true;
        hold.unlock();
        Listing listing;
        list(next->pattern, listing);
        hold.lock();
        next->listing = std::move(listing);
        next->done = true;
        // Only the first folder's listing lets the walk go on.
        if (next == folders_.front())
            listed_.notify_one();
    }
}
