#pragma once
// The links of one source file met during a run: the first link's target and the items later links must wait for.
// One map per process, emptied by the work runner at the start of each run. A file is named by its file system
// and its file id together: two file systems of one source tree (a volume mounted inside it) reuse each other's ids.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// A file: its file system's volume serial number and its file id there.
struct FileIdentity {
    uint32_t volume = 0;
    uint64_t fileId = ~uint64_t{0};

    bool operator<(const FileIdentity& other) const
    {
        return volume != other.volume ? volume < other.volume : fileId < other.fileId;
    }
    bool operator==(const FileIdentity& other) const { return volume == other.volume && fileId == other.fileId; }
};

struct HardlinkEntry {
    std::wstring targetPath;
    FileIdentity source;
    // The target file at the first link, when that target existed.
    FileIdentity target;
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

    // The entry of a source file, inserted when new; it lives as long as the map.
    HardlinkEntry& findOrInsert(const FileIdentity& source);
    size_t size();

private:
    std::mutex mutex_;
    std::map<FileIdentity, std::unique_ptr<HardlinkEntry>> entries_;
};
