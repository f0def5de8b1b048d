#pragma once
// The activity-monitor service as the change tracker calls it (its RPC procedures ListFiles and ListBitmaps in one
// listing, CopyBitmap, StopTracking). The service's state lives in the platform root's activity_monitor/ folder,
// written by tests:
//   tracked.txt   one line per tracked file: its Windows path, then a tab and the file name of each of its
//                 bitmaps in that folder ("D:\vm\disk.vhdx\t1.bitmap\t2.bitmap")
//   <bitmap>      one bitmap file as the service streams it: a 512-byte header (header size u16 at 4 = 512, block
//                 size u32 at 56, file-size-changed byte at 62, untracked-changes byte at 63, tracked file size u64
//                 at 72, bitmap id u64 at 80, creation FILETIME u64 at 88), then one bit per block from byte 512
// A bitmap file that is short (under 512 bytes), names another folder, or whose header size is not 512 or block size
// is 0 is no bitmap: it is left out of the listing and cannot be copied. Without the folder the service is not
// running: every call answers RPC_S_SERVER_UNAVAILABLE.
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

struct MonitoredBitmap {
    uint32_t size = 0; // the whole bitmap file, header and bits
    uint64_t creationTime = 0;
    uint64_t bitmapId = 0;
};

struct MonitoredFile {
    std::wstring path;
    std::vector<MonitoredBitmap> bitmaps; // in the order tracked.txt lists them
};

// Every tracked file with its bitmaps. 0, or RPC_S_SERVER_UNAVAILABLE. Fault point "ListFiles".
uint32_t activityMonitorListFiles(std::vector<MonitoredFile>& files);
// The whole bitmap file of that id. 0, ERROR_NOT_FOUND or RPC_S_SERVER_UNAVAILABLE. Fault point "CopyBitmap".
uint32_t activityMonitorCopyBitmap(uint64_t bitmapId, std::vector<uint8_t>& bytes);
// Forgets the file (its path compared with only A to Z folded). 0, ERROR_NOT_FOUND when it is not tracked, or
// RPC_S_SERVER_UNAVAILABLE; a failed write of tracked.txt answers the write's error. Fault point "StopTracking".
uint32_t activityMonitorStopTracking(const std::wstring& path);

} // namespace platform
