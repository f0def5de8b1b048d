#include "hostagents/velmor/src/producer_operations.h"

#include "hostagents/velmor/src/file_metadata.h"
#include "hostagents/velmor/src/velmor_options.h"

OpTimer sourceMetadataTimer() { return VelmorOptions::instance()->statistics.sourceStats.timer(); }

OpTimer targetMetadataTimer() { return VelmorOptions::instance()->statistics.targetStats.timer(); }

bool loadMetadata(FileMetadata& metadata, File& file, OpTimer& timer)
{
    return metadata.loadAll(file, LoadMode::MustExist, timer);
}
