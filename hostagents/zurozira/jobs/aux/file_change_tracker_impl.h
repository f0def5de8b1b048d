#pragma once
// The change tracker over the activity-monitor service's interface (one binding per operation). The cache of
// tracked files is filled once per tracker; later changes reach it only through this tracker's own calls. A tracker
// holds no binding and no state shared with others, so a task may make one for itself and drop it afterwards.
#include "hostagents/zurozira/jobs/aux/file_change_tracker.h"

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace platform {
class ActivityMonitorClient;
}

class FileChangeTrackerImpl : public FileChangeTracker {
public:
    bool queryTrackedFiles() override;
    bool isTracked(const std::wstring& path) override;
    bool selectBitmap(const std::wstring& path, BitmapEntry& entry, int64_t lastBackupTime,
                      const char*& reason) override;
    std::shared_ptr<ChangeBitmap> getChangedBlocks(const std::wstring& path, const BitmapEntry& entry) override;
    bool stopTracking(const std::wstring& path) override;
    uint64_t startTracking(const std::wstring& path, GUID* volumeGuid, uint64_t* fileId, uint64_t* fileSize,
                           uint32_t* blockSize) override;
    bool deleteBitmaps(const std::wstring& path, int index) override;
    bool synchronizeBitmaps(uint64_t fileTime) override;
    std::wstring getVolumeGuid(const std::wstring& path) override;

    // The block size for the file by the BlockSizesForCBT ranges (read once per tracker; a setting without any
    // range is read again at every call); fileSize is the file's size, 0 when it cannot be read. Throws
    // std::bad_cast for a number that does not parse.
    uint32_t chooseBlockSize(const std::wstring& path, uint64_t& fileSize);

private:
    struct PathLess {
        bool operator()(const std::wstring& a, const std::wstring& b) const;
    };
    // A file's bitmaps, oldest first; of two with the same creation time the first listed stays.
    using Bitmaps = std::map<uint64_t, BitmapEntry>;
    struct TrackedFile {
        GUID volumeGuid{};
        uint64_t fileId = 0;
        Bitmaps bitmaps;
    };
    struct BlockSizeRange {
        uint64_t lowerBound = 0;
        uint64_t upperBound = 0; // 0: none
        uint32_t blockSize = 0;
    };

    Bitmaps bitmapsOf(const std::wstring& path);
    void removeBitmapEntry(const std::wstring& path, uint64_t bitmapId);
    void listTrackedFiles(platform::ActivityMonitorClient& client);

    std::atomic<bool> loaded_{false};
    std::atomic<bool> serviceAvailable_{true};
    std::mutex lock_;
    std::map<std::wstring, TrackedFile, PathLess> trackedFiles_;
    std::vector<BlockSizeRange> blockSizeRanges_;
};
