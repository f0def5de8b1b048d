#pragma once
// The names of a backup's statistics counters, by counter id, and which of them this agent totals and reports in
// the "backup-finish" reply. Every backup service keeps its counters under the same ids.
#include <cstdint>
#include <memory>
#include <vector>

class XmlCommand;

struct BackupStatistic {
    static constexpr uint64_t kReported = 1;

    int32_t id;
    const char* name;
    // Bit 0 (kReported): totalled over the services and written to the reply.
    uint64_t flags;
};

// The row of the id; null for an id without one (55, 56 and anything past 59).
const BackupStatistic* findBackupStatistic(int32_t id);

// The counter of the bytes a service copied, the one a restore totals.
constexpr int32_t kStatBytesCopied = 16;

// The ids that the reply visits, from 0 up to this one excluded.
constexpr int32_t kReportedStatisticIdLimit = 58;

// One "stat" element per reported statistic that has a name, in ascending id: "name", "value" (the counter of that
// id) and "index". A reported id without a name is logged ("<who>: Cannot find stat name for %d, skipping") and
// left out.
std::vector<std::unique_ptr<XmlCommand>> reportedStatElements(const uint64_t* counters, const char* who);
