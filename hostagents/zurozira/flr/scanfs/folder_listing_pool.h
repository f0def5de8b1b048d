#pragma once
// Lists folders ahead of a walk that takes their entries in order. The folders the walk has found but not reached
// yet are listed on threads of the pool's own, a few at a time, while the walk goes through the listings before
// them; each listing comes back whole, as findFirstFileExW and findNextFileW read it, in the order its folder was
// added. So the walk delivers what a walk of one thread delivers, in the same order, at the pace of several: a
// listing's cost is mostly the status and xattrs of each entry, and those of different folders are read at once.
#include "hostagents/platform/file_system.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class FolderListingPool {
public:
    struct Listing {
        std::vector<platform::FindData> entries;
        // 0 when the folder was listed to its end; else the Win32 code of the call that failed (FindFirstFile's when
        // firstFailed, then with no entry: ERROR_FILE_NOT_FOUND for a folder that lists nothing at all).
        uint32_t error = 0;
        bool firstFailed = false;
    };

    // The entries held ahead of the walk at most, by default: some megabytes, where whole folders of any size would
    // be without bound.
    static constexpr size_t kEntriesHeldAhead = 32768;

    // threads: how many folders are listed at once (fewer, down to none, when threads cannot start: the walk then
    // lists them itself); budget: how many entries the listings ahead of the walk hold at most. The folder the walk
    // waits for is listed whole however large it is; a folder that outgrows the budget before it is the next to be
    // taken is dropped by its thread and listed by the walk when it comes to it.
    explicit FolderListingPool(size_t threads, size_t budget = kEntriesHeldAhead);
    // Lets the listings in progress end (what is not taken is dropped) and joins the threads.
    ~FolderListingPool();
    FolderListingPool(const FolderListingPool&) = delete;
    FolderListingPool& operator=(const FolderListingPool&) = delete;

    // Adds a folder, by the pattern findFirstFileExW takes ("<folder>\*"), after every folder added before.
    void add(std::wstring pattern);
    // Whether every folder added has been taken.
    bool empty();
    // The listing of the first folder added and not taken yet; waits for it. Not called when empty.
    Listing take();

    // The most entries the listings ahead of the walk held at once: the budget and the folder the walk waits for.
    size_t mostHeld();

    // Threads for a walk on a host of this many processors: enough to keep a disk busy when the listings wait for it.
    static size_t threadsFor(size_t processors);

private:
    struct Folder {
        std::wstring pattern;
        bool started = false; // by a pool thread
        bool done = false;
        bool leftToWalk = false; // its thread gave it up: the walk lists it
        size_t reserved = 0;     // entries of the budget it holds
        Listing listing;
    };

    // Lists the pattern into the listing; for a folder listed ahead, each batch of entries takes its room in the
    // budget first, and false comes back when there is none.
    bool list(const std::wstring& pattern, Listing& listing, Folder* ahead);
    bool reserve(Folder& folder);
    // Gives back room in the budget (under the lock): whether a thread waiting for room can start now.
    bool free(size_t entries);
    void listAhead(const std::shared_ptr<Folder>& folder);
    void work();

    const size_t budget_;
    // The budget is taken this many entries at a time, so that the threads do not take the lock for each entry.
    const size_t batch_;
    std::mutex mutex_;
    // A folder to list was added or room in the budget came free (the threads wait for it); a listing ended (the
    // walk waits for it).
    std::condition_variable listable_;
    std::condition_variable listed_;
    // In the order added; the first started_ were started by the pool's threads, in that order.
    std::deque<std::shared_ptr<Folder>> folders_;
    size_t started_ = 0;
    size_t held_ = 0; // entries reserved by the folders in folders_
    size_t mostHeld_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};
