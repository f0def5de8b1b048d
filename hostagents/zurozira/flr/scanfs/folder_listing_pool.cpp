#include "hostagents/zurozira/flr/scanfs/folder_listing_pool.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/handle.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/thread_start.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

#include <algorithm>
#include <new>

FolderListingPool::FolderListingPool(size_t threads, size_t budget)
    : budget_(std::max<size_t>(budget, 1)), batch_(std::clamp<size_t>(budget / 64, 1, 256))
{
    // Room for every thread first: a thread started and then lost to a failed push_back could never be joined.
    threads_.reserve(threads);
    for (size_t i = 0; i < threads; ++i) {
        std::thread thread;
        if (!platform::startThread(thread, [this] { work(); }, "FolderListingPool")) {
            SystemError failure;
            LOG_WARN("No thread could be started to list folders ahead of the walk (%u of %u run): %s\n",
                     static_cast<unsigned>(i), static_cast<unsigned>(threads), failure);
            break;
        }
        threads_.push_back(std::move(thread));
    }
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
    {
        std::lock_guard<std::mutex> hold(mutex_);
        folders_.push_back(std::move(folder));
    }
    // Each folder added may be started by a thread that waits: told only when the folder was the very next to
    // start, a burst of subfolders could go to the threads already awake while the others slept.
    listable_.notify_one();
}

bool FolderListingPool::empty()
{
    std::lock_guard<std::mutex> hold(mutex_);
    return folders_.empty();
}

size_t FolderListingPool::mostHeld()
{
    std::lock_guard<std::mutex> hold(mutex_);
    return mostHeld_;
}

FolderListingPool::Listing FolderListingPool::take()
{
    std::shared_ptr<Folder> first;
    bool roomCame = false;
    bool frontWaits = false;
    {
        std::unique_lock<std::mutex> hold(mutex_);
        // A folder no thread has started is not waited for: the walk lists it itself.
        listed_.wait(hold, [&] { return !folders_.front()->started || folders_.front()->done; });
        first = std::move(folders_.front());
        folders_.pop_front();
        if (first->started)
            --started_;
        roomCame = free(first->reserved);
        frontWaits = started_ == 0 && !folders_.empty();
    }
    // The threads wait for room in the budget, or for the first folder, which they start whatever the budget
    // holds; waking them all at every folder taken cost more than the listings.
    if (roomCame)
        listable_.notify_all();
    else if (frontWaits)
        listable_.notify_one();
    if (first->started && !first->leftToWalk)
        return std::move(first->listing);
    Listing listing;
    list(first->pattern, listing, nullptr);
    return listing;
}

bool FolderListingPool::free(size_t entries)
{
    const bool wasShort = held_ + batch_ > budget_;
    held_ -= entries;
    return wasShort && held_ + batch_ <= budget_;
}

bool FolderListingPool::reserve(Folder& folder)
{
    std::lock_guard<std::mutex> hold(mutex_);
    // The folder the walk waits for grows past the budget: no other can free room before it is taken.
    if (folders_.front().get() != &folder && held_ + batch_ > budget_)
        return false;
    held_ += batch_;
    folder.reserved += batch_;
    mostHeld_ = std::max(mostHeld_, held_);
    return true;
}

bool FolderListingPool::list(const std::wstring& pattern, Listing& listing, Folder* ahead)
{
    platform::FindData data;
    platform::HANDLE search = platform::findFirstFileExW(pattern, data, false);
    if (search == platform::INVALID_HANDLE_VALUE) {
        listing.error = platform::getLastError();
        listing.firstFailed = true;
        return true;
    }
    struct SearchCloser {
        platform::HANDLE search;
        ~SearchCloser() { platform::findClose(search); }
    } closer{search};
    size_t room = ahead ? batch_ : 0; // the first batch came with the folder's start
    do {
        if (ahead && room == 0) {
            if (!reserve(*ahead))
                return false;
            room = batch_;
        }
        listing.entries.push_back(std::move(data));
        if (ahead)
            --room;
    } while (platform::findNextFileW(search, data));
    const uint32_t error = platform::getLastError();
    listing.error = error == platform::ERROR_NO_MORE_FILES ? 0 : error;
    return true;
}

void FolderListingPool::listAhead(const std::shared_ptr<Folder>& folder)
{
    Listing listing;
    bool whole = false;
    bool failed = false;
    try {
        // Stands for an allocation that fails on the pool's thread.
        if (platform::injectedFault("FolderListingPool::listAhead"))
            throw std::bad_alloc();
        whole = list(folder->pattern, listing, folder.get());
    } catch (...) {
        // A thread of the pool has no caller to take the failure: the walk meets it, if at all, listing the folder.
        failed = true;
    }
    bool roomCame = false;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        // What the listing did not fill of its last batch, or all of it when the walk lists the folder instead.
        const size_t freed = whole ? folder->reserved - listing.entries.size() : folder->reserved;
        roomCame = free(freed);
        folder->reserved -= freed;
        if (whole)
            folder->listing = std::move(listing);
        folder->leftToWalk = !whole;
        folder->done = true;
        if (folder == folders_.front())
            listed_.notify_one();
    }
    if (roomCame)
        listable_.notify_all();
    if (failed)
        LOG_WARN("Listing %W ahead of the walk failed: it is listed by the walk itself\n", folder->pattern);
}

void FolderListingPool::work()
{
    std::unique_lock<std::mutex> hold(mutex_);
    for (;;) {
        // The folder the walk comes to next is started whatever the budget holds; any other once it has room.
        listable_.wait(hold, [&] {
            return stopping_ || (started_ < folders_.size() && (started_ == 0 || held_ + batch_ <= budget_));
        });
        if (stopping_)
            return;
        std::shared_ptr<Folder> next = folders_[started_++];
        next->started = true;
        // Its first batch is taken with the start, under the same look at the budget: threads that each saw room
        // and took it only at their first entry found it gone, and gave up listings they had made.
        held_ += batch_;
        next->reserved = batch_;
        mostHeld_ = std::max(mostHeld_, held_);
        hold.unlock();
        listAhead(next);
        hold.lock();
    }
}
