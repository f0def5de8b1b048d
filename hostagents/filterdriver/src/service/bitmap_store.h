#pragma once
// The catalogue of the change bitmaps on disk, by tracked file (volume GUID and FileId), each file's bitmaps in the
// order they were added. One lock, the cache lock, guards it all.
#include "hostagents/filterdriver/src/service/bitmap_file.h"
#include "hostagents/platform/guid.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ebr {

class BitmapData {
public:
    GUID VolumeGuid{};
    uint64_t FileId = 0;
    uint64_t BitmapId = 0;
    std::wstring Path;
    uint64_t VerifiedTime = 0;
    std::shared_ptr<BitmapRecord> Record; // set while the bitmap is loaded
    bool Discarded = false;
};

// bitmapCacheLock: guards the catalogue and every field of every BitmapData.
std::recursive_mutex& BitmapCacheLock();

// Adds a bitmap that is not loaded; one with the same volume, FileId and BitmapId already known is logged and left.
void AddBitmap(const GUID& volumeGuid, uint64_t fileId, uint64_t bitmapId, const std::wstring& path);

// The file's bitmaps in their order (copies of the shared entries; empty when the file has none).
std::vector<std::shared_ptr<BitmapData>> BitmapsOfFile(const GUID& volumeGuid, uint64_t fileId);

// Forgets every bitmap (the catalogue as at program start), for tests.
void ClearBitmapCacheForTesting();

} // namespace ebr
