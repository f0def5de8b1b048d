#pragma once
// Which connector backs up a Hyper-V virtual machine: the change-tracking (RCT) one or the VSS one. Both ask
// useRctForVm, so every machine is taken by exactly one of them. The Hyper-V query behind the "auto" setting is
// slow, so its answers are kept for 30 minutes per (job, machine) in one process-wide cache.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <tuple>

class HyperVRctDecisionCache {
public:
    // The process-wide cache, created at the first call and never destroyed.
    static HyperVRctDecisionCache& instance();

    struct Record {
        bool supported;
        int64_t recordedAt; // seconds since 1970
    };
    // (job name, machine name, machine path), compared exactly.
    using Key = std::tuple<std::string, std::string, std::string>;

    // Held for a whole decision, the Hyper-V query of a miss included.
    std::mutex mutex;
    std::map<Key, Record> decisions;
};

// A record older than this many seconds is removed by the next decision.
inline constexpr int64_t kRctDecisionLifetimeSeconds = 1800;

// True when the machine is to be backed up through RCT, false when the VSS connector may take it. HyperVRCT
// "never" (any case) answers false without a query and leaves `supported` alone; otherwise `supported` (when given)
// receives whether the machine can take production checkpoints, and the answer is true for "always" (any case),
// else that same value.
bool useRctForVm(HyperVRctDecisionCache& cache, const std::string& jobName, const std::string& vmName,
                 const std::string& vmPath, bool* supported = nullptr);
