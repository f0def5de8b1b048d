#pragma once
// The change tracker over the activity-monitor service's interface (one binding per operation). The cache of
// tracked files is filled once per tracker; later changes reach it only through this tracker's own calls. A tracker
// holds no binding and no state shared with others, so a task may make one for itself and drop it afterwards.
#include "hostagents/zurozira/jobs/aux/file_change_tracker.h"

#include "hostagents/platform/activity_monitor_client.h"

#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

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
    uint64_t startTrackingById(const std::wstring& path, const GUID& volumeGuid, const std::string& volumeSignature,
                               uint64_t fileId, uint64_t fileSize, uint32_t blockSize) override;
    std::string getVolumeSignature(const GUID& volumeGuid) override;
    bool initialize(const std::wstring& bitmapDirectory) override;
    bool writeRemoteBitmap(const std::wstring& directory, const std::string& node, const std::wstring& path,
                           const std::string& bitmapText) override;
    bool writeEmptyRemoteBitmap(const std::wstring& directory, const std::string& node,
                                const std::wstring& path) override;

    // ORs into the fetched bitmap the other nodes' bitmaps that initialize found for its volume and file; false
    // when one of them is missing, unreadable or cannot be merged, and the result is then not to be trusted.
    bool mergeRemoteBitmaps(ChangeBitmap& bitmap);
    // "<node>.<volume GUID>.<file id in hex>.bitmap", split from the right so that a node name may hold dots; false
    // for a name of fewer than four pieces.
    static bool parseRemoteBitmapName(const std::wstring& path, std::string& node, GUID& volumeGuid, uint64_t& fileId);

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

    // The remote bitmaps of one file: its volume GUID's bytes, then its file id.
    using RemoteKey = std::pair<std::array<uint8_t, 16>, uint64_t>;

    Bitmaps bitmapsOf(const std::wstring& path);
    // The cached volume GUID and file id of a tracked path.
    bool cachedIdentity(const std::wstring& path, GUID& volumeGuid, uint64_t& fileId);
    // The outcome of a start-tracking call: its failure logged, or its bitmap noted in a loaded cache under the
    // volume and file id given. The bitmap id, 0 on failure.
    // The volume of this host whose mounted-device data is the signature's bytes, into volumeGuid (left as it is
    // when no volume carries it); false, logged, when the signature is no hexadecimal text or the mounted devices
    // cannot be read.
    static bool resolveVolumeSignature(const std::string& signature, GUID& volumeGuid);
    uint64_t recordStart(const std::wstring& path, uint32_t status, const platform::BitmapInfo& info,
                         const GUID& volumeGuid, uint64_t fileId);
    void removeBitmapEntry(const std::wstring& path, uint64_t bitmapId);
    void listTrackedFiles(platform::ActivityMonitorClient& client);

    std::atomic<bool> loaded_{false};
    std::atomic<bool> serviceAvailable_{true};
    std::mutex lock_;
    std::map<std::wstring, TrackedFile, PathLess> trackedFiles_;
    std::vector<BlockSizeRange> blockSizeRanges_;
    std::wstring bitmapDirectory_;
    std::map<RemoteKey, std::vector<std::string>> remoteBitmaps_;
};
