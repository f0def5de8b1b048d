#include "hostagents/velmor/src/producer_operations.h"

#include "hostagents/velmor/src/file_metadata.h"
#include "hostagents/velmor/src/velmor_options.h"

OpTimer sourceMetadataTimer()
{
    VelmorTiming& timing = VelmorOptions::instance()->statistics.sourceStats;
    return OpTimer(&timing.count, &timing.microseconds);
}

OpTimer targetMetadataTimer()
{
    VelmorTiming& timing = VelmorOptions::instance()->statistics.targetStats;
    return OpTimer(&timing.count, &timing.microseconds);
}

bool loadMetadata(FileMetadata& metadata, File& file, OpTimer& timer)
{
    return metadata.loadAll(file, LoadMode::MustExist, timer);
}
