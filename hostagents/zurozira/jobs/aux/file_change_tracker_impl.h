#pragma once
// The change tracker over the activity-monitor service's calls (platform/activity_monitor.h). The cache of tracked
// files is filled once per tracker; later changes reach it only through this tracker's own calls.
#include "hostagents/zurozira/jobs/aux/file_change_tracker.h"

#include <atomic>
#include <map>
#include <mutex>
#include <string>

class FileChangeTrackerImpl : public FileChangeTracker {
public:
    bool queryTrackedFiles() override;
    bool isTracked(const std::wstring& path) override;
    bool selectBitmap(const std::wstring& path, BitmapEntry& entry, int64_t lastBackupTime,
                      const char*& reason) override;
    std::shared_ptr<ChangeBitmap> getChangedBlocks(const std::wstring& path, const BitmapEntry& entry) override;
    bool stopTracking(const std::wstring& path) override;
    uint64_t startTracking(const std::wstring& path, GUID& volumeGuid, uint64_t& fileId, uint64_t& fileSize,
                           uint32_t& blockSize) override;
    bool deleteBitmaps(const std::wstring& path, int index) override;
    std::wstring getVolumeGuid(const std::wstring& path) override;

private:
    struct PathLess {
        bool operator()(const std::wstring& a, const std::wstring& b) const;
    };
    // A file's bitmaps, oldest first; of two with the same creation time the first listed stays.
    using Bitmaps = std::map<uint64_t, BitmapEntry>;

    Bitmaps bitmapsOf(const std::wstring& path);

    std::atomic<bool> loaded_{false};
    std::atomic<bool> serviceAvailable_{true};
    std::mutex lock_;
    std::map<std::wstring, Bitmaps, PathLess> trackedFiles_;
};
