/*
 * Checks a reason's range before it indexes the file or directory counters, which add atomically.
 */
#include "hostagents/velmor/src/velmor_statistics.h"

void VelmorStatistics::countMetadataReason(bool directory, int reason)
{
    if (reason < 0 || reason >= kReasonCount)
        return;
    (directory ? directoryMetadataReasons : fileMetadataReasons)[reason].fetch_add(1, std::memory_order_relaxed);
}
