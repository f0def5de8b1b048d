/*
 * Copies the stored job name as terminated text, whatever the channel or level.
 */
#include "hostagents/zurozira/core/job_name_log_header.h"

#include <cstdio>

void JobNameLogHeader::writeHeader(int, int, char* buffer, size_t size)
{
    if (size > 0)
        std::snprintf(buffer, size, "%s", jobName_.c_str());
}
