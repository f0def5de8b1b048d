/*
 * Decides for one virtual machine whether RCT is used, from the configuration setting and, on a
 * cache miss, a Hyper-V query. The caller passes in the cache, and useRctForVm holds its mutex
 * from the look-up through the query to the removal of old records. Two simultaneous decisions for
 * one key therefore make one query, and the second finds the record of the first.
 */
#include "hostagents/zurozira/vss/backup/hyperv_rct_decision.h"

#include "hostagents/platform/clock.h"
#include "hostagents/zurozira/constants/config_key_ids.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/hyperv/hyperv_management_service.h"
#include "rux/common/utils/string_utils.h"

#include <atomic>

HyperVRctDecisionCache& HyperVRctDecisionCache::instance()
{
    static std::atomic<HyperVRctDecisionCache*> cache{nullptr};
    static std::mutex creation;
    // Acquire pairs with the release store below, so a thread that sees the pointer also sees the
    // finished object without taking the mutex.
    HyperVRctDecisionCache* existing = cache.load(std::memory_order_acquire);
    if (existing)
        return *existing;
    std::lock_guard<std::mutex> lock(creation);
    existing = cache.load(std::memory_order_relaxed);
    if (!existing) {
        existing = new HyperVRctDecisionCache;
        cache.store(existing, std::memory_order_release);
    }
    return *existing;
}

bool useRctForVm(HyperVRctDecisionCache& cache, const std::string& jobName, const std::string& vmName,
                 const std::string& vmPath, bool* supported)
{
    const std::string value = ConnectorConfig::instance()->getValue(kConfigHyperVRCT);
    if (equalsNoCase(value, "never"))
        return false;

    std::lock_guard<std::mutex> lock(cache.mutex);
    bool canUseRct;
    const HyperVRctDecisionCache::Key key{jobName, vmName, vmPath};
    auto found = cache.decisions.find(key);
    if (found != cache.decisions.end()) {
        canUseRct = found->second.supported;
    } else {
        canUseRct = HypervManagementService::create()->getCheckpointType(vmName, vmPath) == 0;
        cache.decisions[key] = HyperVRctDecisionCache::Record{canUseRct, platform::unixSeconds()};
    }
    // The look-up comes first: a stale record still answers the decision that finds it.
    const int64_t oldest = platform::unixSeconds() - kRctDecisionLifetimeSeconds;
    // The comparison is strict: a record made at 1000 is kept at 2800 and removed at 2801.
    for (auto it = cache.decisions.begin(); it != cache.decisions.end();)
        it = it->second.recordedAt < oldest ? cache.decisions.erase(it) : std::next(it);

    if (supported)
        *supported = canUseRct;
    return equalsNoCase(value, "always") || canUseRct;
}
