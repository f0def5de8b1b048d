#pragma once
// Where the bytes of an NTFS stream lie on its volume: its runs, each a stretch of the stream mapped onto a stretch
// of the volume, ordered by their offset in the stream.
#include <cstdint>
#include <map>

struct DataRun {
    uint64_t streamOffset = 0;
    uint64_t length = 0;
    uint64_t volumeOffset = 0;
};

class FileDataMap {
public:
    // Adds (or replaces) the run that starts at streamOffset.
    void insert(uint64_t streamOffset, uint64_t length, uint64_t volumeOffset);
    // The volume offset of the stream's byte at offset and how many bytes of its run follow from there; false when
    // no run holds that byte.
    bool lookup(uint64_t offset, uint64_t& volumeOffset, uint64_t& bytesLeft) const;

    bool empty() const { return runs_.empty(); }
    void clear() { runs_.clear(); }
    const std::map<uint64_t, DataRun>& runs() const { return runs_; }

private:
    std::map<uint64_t, DataRun> runs_;
};
