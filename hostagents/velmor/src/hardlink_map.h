#pragma once
// The links of one source file met during a run: the first link's target and the items later links must wait for.
// One map per process, emptied by the work runner at the start of each run.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct HardlinkEntry {
    std::wstring targetPath;
    uint64_t sourceFileId = ~uint64_t{0};
    uint64_t targetFileId = ~uint64_t{0};
    uint32_t linkCount = 0;
    std::vector<uint64_t> ids;
    // Held while the analyzer works on any link of the file.
    std::mutex lock;
};

class HardlinkMap {
public:
    // The current map, created on first use.
    static std::shared_ptr<HardlinkMap> instance();
    // Drops the current map; the next instance() starts an empty one.
    static void discard();

    // The entry of a source file id, inserted when new; it lives as long as the map.
    HardlinkEntry& findOrInsert(uint64_t sourceFileId);
    size_t size();

private:
    std::mutex mutex_;
    std::map<uint64_t, std::unique_ptr<HardlinkEntry>> entries_;
};
