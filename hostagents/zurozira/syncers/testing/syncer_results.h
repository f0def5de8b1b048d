#pragma once
// The results a copy syncer answers its poller, for tests that script syncers: running with a percentage (and
// figures), finished, or failed with a code (and a message).
#include "hostagents/zurozira/session/execution_result.h"

#include <cstdint>
#include <string>

namespace syncers_testing {

inline ExecutionResult running(int32_t progress, uint64_t bytes = 0, double duration = 0)
{
    ExecutionResult result;
    result.setProgress(progress);
    if (bytes != 0)
        result.setDataCopied(bytes, duration);
    return result;
}

inline ExecutionResult finished(uint64_t bytes = 0, double duration = 0)
{
    ExecutionResult result(ExecutionResult::kStatusSuccess, 0);
    if (bytes != 0)
        result.setDataCopied(bytes, duration);
    return result;
}

inline ExecutionResult failed(int32_t code, const std::string& message = "")
{
    ExecutionResult result(ExecutionResult::kStatusFailed, code);
    result.getMessage() = message;
    return result;
}

} // namespace syncers_testing
