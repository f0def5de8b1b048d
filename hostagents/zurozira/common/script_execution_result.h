#pragma once
// The outcome of one script run: its exit code, or why it did not run to its end.
#include <cstdint>
#include <string>

class ScriptExecutionResult {
public:
    static constexpr int32_t kFailedToStart = 161;
    static constexpr int32_t kNotStarted = 162;
    static constexpr int32_t kTimedOut = 164;

    virtual ~ScriptExecutionResult() = default;

    // Why a run did not end normally; left as it was by a normal end.
    std::string message;
    int32_t exitCode = 0;
};
