/*
 * Keeps one map per thread behind a thread-local pointer, made on first request and freed at
 * thread end.
 */
#include "hostagents/zurozira/sqlserver/recovery_model_cache.h"

#include <memory>

namespace {

thread_local std::unique_ptr<RecoveryModelCache> threadCache;

} // namespace

void enableRecoveryModelCache()
{
    if (!threadCache)
        threadCache = std::make_unique<RecoveryModelCache>();
}

RecoveryModelCache* recoveryModelCache() { return threadCache.get(); }
