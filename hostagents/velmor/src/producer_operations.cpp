/*
 * Hands out timers bound to the counters of the statistics in VelmorOptions, and loads file
 * metadata in the mode that demands an existing file.
 */
#include "hostagents/velmor/src/producer_operations.h"

#include "hostagents/velmor/src/file_metadata.h"
#include "hostagents/velmor/src/velmor_options.h"

OpTimer sourceMetadataTimer() { return VelmorOptions::instance()->statistics.sourceStats.timer(); }

OpTimer targetMetadataTimer() { return VelmorOptions::instance()->statistics.targetStats.timer(); }

namespace {
// The timer is given the addresses of both counters, so the statistics must outlive it.
OpTimer timerOf(VelmorTiming& timing) { return OpTimer(&timing.count, &timing.microseconds); }
} // namespace

OpTimer targetOpenTimer() { return timerOf(VelmorOptions::instance()->statistics.targetOpens); }

OpTimer sourceReadTimer() { return timerOf(VelmorOptions::instance()->statistics.sourceReads); }

OpTimer targetReadTimer() { return timerOf(VelmorOptions::instance()->statistics.targetReads); }

bool loadMetadata(FileMetadata& metadata, File& file, OpTimer& timer)
{
    return metadata.loadAll(file, LoadMode::MustExist, timer);
}
