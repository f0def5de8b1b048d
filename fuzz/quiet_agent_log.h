#pragma once
// The agent's code as the targets run it: on a platform root of the target's own, its log lines thrown away, since
// on every input they would drown the fuzzer's own report. Once per process.
#include "fuzz/fuzz_support.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

#include <cstdio>

namespace fuzz {

inline void quietAgentLog()
{
    static const bool done = [] {
        privatePlatformRoot();
        static FILE* sink = std::fopen("/dev/null", "w");
        TalvoroLogger::instance()->setStream(sink);
        return true;
    }();
    (void)done;
}

} // namespace fuzz
