/*
 * Builds the log prefix for one line.
 */
#include "hostagents/zurozira/syncers/velmor_header_modifier.h"

#include "hostagents/zurozira/common/child_process_runner.h"

#include <cstdio>

void VelmorHeaderModifier::writeHeader(int, int level, char* buffer, size_t size)
{
    if (size == 0)
        return;
    buffer[0] = '\0';
    if (level != LogLevel::PASS)
        return;
    // An id of 0 means not yet known, so the runner is asked again on the next PASS line.
    if (childPid_ == 0 && runner_)
        childPid_ = static_cast<uint32_t>(runner_->getChildPid());
    if (childPid_ != 0)
        std::snprintf(buffer, size, "VL%d:", static_cast<int>(childPid_));
}
