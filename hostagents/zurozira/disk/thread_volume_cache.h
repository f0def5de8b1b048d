#pragma once
// The per-thread memo of volume answers that a VSS discovery pass keeps, so that the many questions it asks about
// the same paths are answered once: the path's mount point, its file-system properties with the volume text, and
// its size and free bytes, and its LUN extents. The memo exists only while a ThreadVolumeCacheScope lives on the thread.
#include "hostagents/zurozira/disk/records/fs_prop.h"
#include "hostagents/zurozira/disk/records/lun_extent.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct VolumeCacheEntry {
    FsProp fsProp;
    bool hasFsProp = false; // set once getFSProp has stored its answer
    std::string volume;     // the volume text getFSProp reports
    uint64_t size = 0;      // 0: not stored
    uint64_t freeBytes = 0;
    std::string mountPoint;            // empty: not stored
    std::vector<LunExtent> lunExtents; // empty: not stored
};

using ThreadVolumeCache = std::map<std::string, VolumeCacheEntry>;

// The calling thread's memo; null while no discovery pass runs on it.
ThreadVolumeCache* threadVolumeCache();

// Creates the calling thread's memo, empty, when it has none, and deletes it with all its entries when the scope
// that created it ends (a scope opened inside another leaves the outer one's memo alone). A thread that exits
// deletes its memo too.
class ThreadVolumeCacheScope {
public:
    ThreadVolumeCacheScope();
    ~ThreadVolumeCacheScope();
    ThreadVolumeCacheScope(const ThreadVolumeCacheScope&) = delete;
    ThreadVolumeCacheScope& operator=(const ThreadVolumeCacheScope&) = delete;

private:
    bool created_ = false;
};
