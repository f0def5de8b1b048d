#pragma once
// The activity-monitor service as the change tracker calls it (its RPC procedures ListFiles and ListBitmaps in one
// listing, CopyBitmap, StartTracking, DeleteBitmap, StopTracking). The service's state lives in the platform root's activity_monitor/ folder,
// written by tests:
//   tracked.txt   one line per tracked file: its Windows path, then a tab and the file name of each of its
//                 bitmaps in that folder ("D:\vm\disk.vhdx\t1.bitmap\t2.bitmap")
//   <bitmap>      one bitmap file as the service streams it: a 512-byte header (header size u16 at 4 = 512, block
//                 size u32 at 56, file-size-changed byte at 62, untracked-changes byte at 63, tracked file size u64
//                 at 72, bitmap id u64 at 80, creation FILETIME u64 at 88), then one bit per block from byte 512;
//                 StartTracking also writes "EBRb" at 0, the volume GUID at 8, the file id u64 at 24 and the number
//                 of bytes of bits u32 at 64
// A bitmap file that is short (under 512 bytes), names another folder, or whose header size is not 512 or block size
// is 0 is no bitmap: it is left out of the listing and cannot be copied. Without the folder the service is not
// running: every call answers RPC_S_SERVER_UNAVAILABLE.
#include "hostagents/platform/guid.h"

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

// What StartTracking hands back of the new bitmap.
struct StartedBitmap {
    uint32_t size = 0; // the whole bitmap file, header and bits
    uint64_t creationTime = 0;
    uint64_t bitmapId = 0;
    uint32_t blockSize = 0;
    GUID volumeGuid{};
    uint64_t fileId = 0; // the file's inode
};

// Starts a new bitmap of the file (also of a file already tracked, which then has one more): a bitmap file of the
// header and one zero bit per block, named after its id, added to the file's tracked.txt line (a new line for a
// file not yet tracked). Ids and creation times grow with every bitmap. 0; ERROR_FILE_NOT_FOUND for a path that is
// no regular file of a volume; ERROR_INVALID_PARAMETER for a block size of 0 or a file under 4,096 bytes, which
// the driver does not track; RPC_S_SERVER_UNAVAILABLE. Fault point "StartTracking".
uint32_t activityMonitorStartTracking(const std::wstring& path, uint32_t blockSize, StartedBitmap& started);
// Deletes one bitmap: its file and its name on its tracked.txt line (the file stays tracked). 0, ERROR_NOT_FOUND or
// RPC_S_SERVER_UNAVAILABLE. Fault point "DeleteBitmap".
uint32_t activityMonitorDeleteBitmap(uint64_t bitmapId);

} // namespace platform
