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

    // threads: how many folders are listed at once; ahead: how many added folders at most are listed before the
    // walk takes them (a bound on the listings held).
    FolderListingPool(size_t threads, size_t ahead);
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

    // Threads for a walk on a host of this many processors: enough to keep a disk busy when the listings wait for it.
    static size_t threadsFor(size_t processors);

private:
    struct Folder {
        std::wstring pattern;
        bool started = false;
        bool done = false;
        Listing listing;
    };

    static void list(const std::wstring& pattern, Listing& listing);
    void work();

    const size_t ahead_;
    std::mutex mutex_;
    // A folder to list came within reach (the threads wait for it); a listing ended (the walk waits for it).
    std::condition_variable listable_;
    std::condition_variable listed_;
    // In the order added; the first ahead_ are listed.
    std::deque<std::shared_ptr<Folder>> folders_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};
