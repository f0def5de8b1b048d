/*
 * Keeps the fixed table that gives a counter id its name and says whether the reply carries it,
 * and turns an array of counters into the reply's "stat" elements. Rows are found by their id
 * field and not by their position, because the ids have a gap after 54. The same id then indexes
 * the caller's counter array, so table and counters must agree on the numbering.
 */
#include "hostagents/zurozira/jobs/backup/backup_statistics.h"

#include "hostagents/zurozira/common/number_to_string.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

#include <algorithm>
#include <iterator>

namespace {

// Short form for the flag column below. A row with 0 can still be looked up by id but stays out of
// the reply.
constexpr uint64_t R = BackupStatistic::kReported;

// clang-format off
const BackupStatistic kStatistics[] = {
    {0, "statManagedDataInBytes", 0},
    {1, "statNumberOfVolumes", R},
    {2, "statDedupTranTimeElapsed", 0},
    {3, "statDedupTranTimeRunnable", 0},
    {4, "statDedupTranTimeRunning", 0},
    {5, "statDedupSizeObject", 0},
    {6, "statLocalBytesWrittenPreCompress", 0},
    {7, "statLocalBytesWrittenPostCompress", 0},
    {8, "statRemoteBytesWrittenPreCompress", 0},
    {9, "statRemoteBytesWrittenPostCompress", 0},
    {10, "statDedupBytesOverWireData", 0},
    {11, "statDedupBytesOverWireTotal", 0},
    {12, "statDedupDiffFromCommonBase", 0},
    {13, "statDedupBytesRestored", 0},
    {14, "statDedupSpaceReclaimed", 0},
    {15, "statDedupSizeSwept", 0},
    {16, "statBytesCopied", R},
    {17, "statTimeSpentReading", R},
    {18, "statTimeSpentWriting", R},
    {19, "statApplicationFreezeTime", R},
    {20, "statVmSnapshotTime", 0},
    {21, "statVmSnapshotRetries", 0},
    {22, "statVolumesDeleted", 0},
    {23, "statEsxBusRescans", 0},
    {24, "statEsxBusRescanTime", 0},
    {25, "statVmSnapshotRevertTime", 0},
    {26, "statFilesMarked", 0},
    {27, "statFoldersMarked", 0},
    {28, "statBytesMarked", 0},
    {29, "statRestorePostCompressBytes", 0},
    {30, "statLocalBytesRead", 0},
    {31, "statRemoteBytesRead", 0},
    {32, "statDedupDupsFound", 0},
    {33, "statDedupDirectHashesFound", 0},
    {34, "statDedupBytesEliminated", 0},
    {35, "statDedupActualUncompressedBytes", 0},
    {36, "statDedupEstimatedBytes", 0},
    {37, "statDeviceSize", R},
    {38, "statAllocatedDeviceSize", R},
    {39, "statApplicationReservedSize", R},
    {40, "statApplicationSize", R},
    {41, "statSnapData", 0},
    {42, "statDedupIndexLeafDiskRead", 0},
    {43, "statDedupIndexLeafDiskReadTime", 0},
    {44, "statDedupAccelLeafRead", 0},
    {45, "statDedupAccelLeafReadTime", 0},
    {46, "statRemoteTimeElapsed", 0},
    {47, "statRemoteTimeRunnable", 0},
    {48, "statRemoteTimeRunning", 0},
    {49, "statDataSentOverNetwork", 0},
    {50, "statRemoteDataBytesWritten", 0},
    {51, "statSnapshotPhaseDuration", 0},
    {52, "statLocalReadWaitTime", 0},
    {53, "statRemoteWriteWaitTime", 0},
    {54, "statBandwidthSendWaitTime", 0},
    {57, "statOstrelleUncompressedData", 0},
    {58, "statPrepareDisksTotalTime", 0},
    {59, "statRemoveDisksTotalTime", 0},
};
// clang-format on

} // namespace

// The pointer leads into the constant table, so it stays valid for the whole run and must not be
// freed.
const BackupStatistic* findBackupStatistic(int32_t id)
{
    auto found = std::find_if(std::begin(kStatistics), std::end(kStatistics),
                              [id](const BackupStatistic& row) { return row.id == id; });
    return found == std::end(kStatistics) ? nullptr : found;
}

// Counters are read just for rows marked kReported. The highest marked id is 40, so the array
// needs at least 41 entries; marking a later row raises that need.
std::vector<std::unique_ptr<XmlCommand>> reportedStatElements(const uint64_t* counters, const char* who)
{
    std::vector<std::unique_ptr<XmlCommand>> stats;
    // Walking the ids instead of the rows keeps the output in ascending id order however the table
    // is sorted. Ids 58 and 59 lie past the limit, so marking those rows would not be enough to
    // report them.
    for (int32_t id = 0; id < kReportedStatisticIdLimit; ++id) {
        const BackupStatistic* row = findBackupStatistic(id);
        // The null test has to come first: ids 55 and 56 are visited but have no row to read flags
        // from.
        if (row == nullptr || (row->flags & BackupStatistic::kReported) == 0)
            continue;
        if (row->name == nullptr) {
            LOG_WARN("%s: Cannot find stat name for %d, skipping", who, id);
            continue;
        }
        auto stat = std::make_unique<XmlCommand>("stat");
        stat->setAttribute("name", row->name);
        stat->setAttribute("value", uint64ToString(counters[id]));
        stat->setAttribute("index", intToString(id));
        stats.push_back(std::move(stat));
    }
    return stats;
}
