#pragma once
// The ten procedures of the activity monitor's interface, as the server of activity_monitor_server.h calls them:
// the server keeps the connections, their enumeration cursors and the pipe's framing; whoever implements this
// answers the calls. The activity monitor service implements it with its bitmap store, tracked-file list and
// driver port; folderStateProcedures() answers from the folder state of activity_monitor.h (the stand-in
// zur-activity-monitor and the tests of the service's clients use it). Calls come on the connections' threads,
// several at once: an implementation guards its own state.
#include "hostagents/platform/activity_monitor_wire.h"
#include "hostagents/platform/guid.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform {

// One entry of a ListFiles cursor.
struct ListedFile {
    std::wstring path;
    GUID volumeGuid{};
    uint64_t fileId = 0;
};

// One entry of a ListBitmaps cursor.
struct ListedBitmap {
    activity_monitor_wire::BitmapInfo info;
    std::wstring path;
};

// CopyBitmap's pipe: pieces of at most activity_monitor_wire::kMaxPieceBytes bytes in order, then one empty piece.
using BytePipePush = std::function<void(const uint8_t* bytes, uint32_t count)>;

class ActivityMonitorProcedures {
public:
    virtual ~ActivityMonitorProcedures() = default;

    virtual uint32_t ping() { return 0; }
    // The snapshot a new ListFiles cursor walks: 0, or the status the call answers without a cursor.
    virtual uint32_t listFiles(std::vector<ListedFile>& files) = 0;
    // The snapshot a new ListBitmaps cursor walks, the file's bitmaps in order; none for a file not tracked.
    virtual uint32_t listBitmaps(const GUID& volumeGuid, uint64_t fileId, std::vector<ListedBitmap>& bitmaps) = 0;
    // 0 after the pieces and the empty one went through the pipe; ERROR_NOT_FOUND (nothing pushed) for an unknown id.
    virtual uint32_t copyBitmap(uint64_t bitmapId, const BytePipePush& push) = 0;
    virtual uint32_t startTracking(const std::wstring& path, uint32_t blockSize,
                                   activity_monitor_wire::BitmapInfo& info) = 0;
    virtual uint32_t startTracking2(const std::wstring& path, const GUID& volumeGuid, uint64_t fileId,
                                    uint64_t fileSize, uint32_t blockSize, activity_monitor_wire::BitmapInfo& info) = 0;
    virtual uint32_t stopTracking(const std::wstring& path) = 0;
    virtual uint32_t deleteBitmap(uint64_t bitmapId) = 0;
    virtual uint32_t synchronize(uint64_t fileTime) = 0;
    virtual uint32_t dumpDriverInfo() = 0;
};

// The procedures over the folder state (activity_monitor.h), one call at a time.
ActivityMonitorProcedures& folderStateProcedures();

} // namespace platform
