#include "hostagents/filterdriver/src/service/bitmap_store.h"

#include "hostagents/filterdriver/src/service/cbt_folders.h"
#include "hostagents/filterdriver/src/service/service_log.h"

#include <cstring>
#include <map>

namespace ebr {

namespace {

// Keys in the order of the GUID's 16 bytes as unsigned bytes (memory order), then the FileId.
struct BitmapKey {
    GUID volumeGuid;
    uint64_t fileId;

    bool operator<(const BitmapKey& other) const
    {
        int order = std::memcmp(&volumeGuid, &other.volumeGuid, sizeof(GUID));
        return order != 0 ? order < 0 : fileId < other.fileId;
    }
};

using BitmapCache = std::map<BitmapKey, std::vector<std::shared_ptr<BitmapData>>>;

BitmapCache& bitmapCache()
{
    static BitmapCache cache;
    return cache;
}

} // namespace

std::recursive_mutex& BitmapCacheLock()
{
    // Made on first use, which the language makes safe between threads.
    static std::recursive_mutex lock;
    return lock;
}

void AddBitmap(const GUID& volumeGuid, uint64_t fileId, uint64_t bitmapId, const std::wstring& path)
{
    std::lock_guard<std::recursive_mutex> lock(BitmapCacheLock());
    auto& bitmaps = bitmapCache()[BitmapKey{volumeGuid, fileId}];
    for (const auto& known : bitmaps) {
        if (known->BitmapId == bitmapId) {
            LogMessage(kBitmapError,
                       "Bitmap for Volume %s, FileId 0x%016I64x, BitmapId 0x%016I64x is already in the cache\n",
                       GuidToString(volumeGuid), fileId, bitmapId);
            return;
        }
    }
    auto data = std::make_shared<BitmapData>();
    data->VolumeGuid = volumeGuid;
    data->FileId = fileId;
    data->BitmapId = bitmapId;
    data->Path = path;
    bitmaps.push_back(std::move(data));
}

std::vector<std::shared_ptr<BitmapData>> BitmapsOfFile(const GUID& volumeGuid, uint64_t fileId)
{
    std::lock_guard<std::recursive_mutex> lock(BitmapCacheLock());
    auto it = bitmapCache().find(BitmapKey{volumeGuid, fileId});
    return it == bitmapCache().end() ? std::vector<std::shared_ptr<BitmapData>>() : it->second;
}

void ClearBitmapCacheForTesting()
{
    std::lock_guard<std::recursive_mutex> lock(BitmapCacheLock());
    bitmapCache().clear();
}

} // namespace ebr
