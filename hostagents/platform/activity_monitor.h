#pragma once
// The activity-monitor service's state, as its procedures read and change it (the server of
// activity_monitor_server.h answers the change tracker's calls with these). The state lives in the platform root's
// activity_monitor/ folder:
//   tracked.txt   one line per tracked file: its Windows path, then a tab and the file name of each of its
//                 bitmaps in that folder ("D:\vm\disk.vhdx\t1.bitmap\t2.bitmap")
//   <bitmap>      one bitmap file: a 512-byte header (magic "EBRb" at 0, header size u16 at 4 = 512, version u16
//                 at 6 = 22, volume GUID at 8, file id u64 at 24, block size u32 at 56, file-size-changed byte at 62,
//                 untracked-changes byte at 63, bitmap size u32 at 64 (bytes of bits), tracked file size u64 at 72,
//                 bitmap id u64 at 80, creation FILETIME u64 at 88), then one bit per block from byte 512
// A bitmap file that is short (under 512 bytes), names another folder, or whose header size is not 512 or block size
// is 0 is no bitmap: it is left out of the listing and cannot be copied. Without the folder the service is not
// running: every call answers RPC_S_SERVER_UNAVAILABLE.
//
// No file-system driver records writes here: a new bitmap has no bit set until something sets it, and the
// synchronisation with the driver has nothing to wait for.
#include "hostagents/platform/activity_monitor_wire.h"
#include "hostagents/platform/guid.h"

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

using activity_monitor_wire::BitmapInfo;

struct MonitoredBitmap {
    uint32_t size = 0; // the whole bitmap file, header and bits
    uint64_t creationTime = 0;
    uint64_t bitmapId = 0;
    uint32_t blockSize = 0;
    std::string fileName; // in activity_monitor/
};

struct MonitoredFile {
    std::wstring path;
    GUID volumeGuid{}; // from its first bitmap's header; zero without one
    uint64_t fileId = 0;
    std::vector<MonitoredBitmap> bitmaps; // in the order tracked.txt lists them
};

// Every tracked file with its bitmaps. 0, or RPC_S_SERVER_UNAVAILABLE. Fault point "ListFiles".
uint32_t activityMonitorListFiles(std::vector<MonitoredFile>& files);
// The bitmap of that id as CopyBitmap streams it: header and BitmapSize bytes of bits (no more than the file
// holds). 0, ERROR_NOT_FOUND or RPC_S_SERVER_UNAVAILABLE. Fault point "CopyBitmap".
uint32_t activityMonitorCopyBitmap(uint64_t bitmapId, std::vector<uint8_t>& bytes);
// Forgets the file (its path compared with only A to Z folded) and deletes its bitmaps. 0, ERROR_FILE_NOT_FOUND
// when it is not tracked, or RPC_S_SERVER_UNAVAILABLE; a failed write of tracked.txt answers the write's error.
// Fault point "StopTracking".
uint32_t activityMonitorStopTracking(const std::wstring& path);
// A new bitmap for the file (its file id, size and volume GUID found here), as activityMonitorStartTracking2.
// The errors of finding them are the status. Fault point "StartTracking".
uint32_t activityMonitorStartTracking(const std::wstring& path, uint32_t blockSize, BitmapInfo& info);
// A new bitmap of 512 + ceil(ceil(fileSize / blockSize) / 8) bytes, all bits clear, listed after the file's others
// (the file added to tracked.txt when it was not tracked). ERROR_INSUFFICIENT_BUFFER for a file under 4,096 bytes,
// ERROR_INVALID_PARAMETER for block size 0, 1 when the bitmap cannot be made. info is filled only on success.
// Fault point "StartTracking2".
uint32_t activityMonitorStartTracking2(const std::wstring& path, const GUID& volumeGuid, uint64_t fileId,
                                       uint64_t fileSize, uint32_t blockSize, BitmapInfo& info);
// Deletes that bitmap's file and its name in tracked.txt; 0 also for an unknown id. Fault point "DeleteBitmap".
uint32_t activityMonitorDeleteBitmap(uint64_t bitmapId);

} // namespace platform
