#pragma once
// The names of a backup's statistics counters, by counter id, and which of them this agent totals and reports in
// the "backup-finish" reply. Every backup service keeps its counters under the same ids.
#include <cstdint>

struct BackupStatistic {
    static constexpr uint64_t kReported = 1;

    int32_t id;
    const char* name;
    // Bit 0 (kReported): totalled over the services and written to the reply.
    uint64_t flags;
};

// The row of the id; null for an id without one (55, 56 and anything past 59).
const BackupStatistic* findBackupStatistic(int32_t id);

// The ids that the reply visits, from 0 up to this one excluded.
constexpr int32_t kReportedStatisticIdLimit = 58;
