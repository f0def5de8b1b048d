/*
 * Hands out one process-wide map under one lock and, under each map's own lock, one lasting entry
 * per source file.
 */
#include "hostagents/velmor/src/hardlink_map.h"

namespace {

std::mutex mapMutex;
std::shared_ptr<HardlinkMap> currentMap;

} // namespace

std::shared_ptr<HardlinkMap> HardlinkMap::instance()
{
    std::lock_guard<std::mutex> guard(mapMutex);
    if (!currentMap)
        currentMap = std::make_shared<HardlinkMap>();
    return currentMap;
}

// Callers still holding the old pointer keep that map and its entries alive.
void HardlinkMap::discard()
{
    std::lock_guard<std::mutex> guard(mapMutex);
    currentMap.reset();
}

HardlinkEntry& HardlinkMap::findOrInsert(const FileIdentity& source)
{
    std::lock_guard<std::mutex> guard(mutex_);
    // A new identity gets a null pointer here, which marks it as lacking its entry.
    auto& entry = entries_[source];
    if (!entry) {
        entry = std::make_unique<HardlinkEntry>();
        entry->source = source;
    }
    return *entry;
}

size_t HardlinkMap::size()
{
    std::lock_guard<std::mutex> guard(mutex_);
    return entries_.size();
}
