/*
 * Maps stream offsets to volume offsets through runs keyed by their start.
 */
#include "hostagents/zurozira/flr/scanfs/file_data_map.h"

void FileDataMap::insert(uint64_t streamOffset, uint64_t length, uint64_t volumeOffset)
{
    runs_[streamOffset] = DataRun{streamOffset, length, volumeOffset};
}

bool FileDataMap::lookup(uint64_t offset, uint64_t& volumeOffset, uint64_t& bytesLeft) const
{
    auto next = runs_.upper_bound(offset);
    if (next == runs_.begin())
        return false;
    const DataRun& run = std::prev(next)->second;
    const uint64_t into = offset - run.streamOffset;
    // With one run at 0 of length 100, offset 99 leaves 1 byte; offset 100 finds the same run but
    // lies past its end.
    if (into >= run.length)
        return false;
    volumeOffset = run.volumeOffset + into;
    bytesLeft = run.length - into;
    return true;
}
