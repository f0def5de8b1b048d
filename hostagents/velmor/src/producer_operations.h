#pragma once
// Small steps that several producers and work items share: the timers of metadata lookups, opens and reads, and
// the full metadata load of an open file.
#include "hostagents/velmor/src/op_timer.h"

class File;
class FileMetadata;

// Timers whose stop adds the elapsed time and one operation to the statistics' source, respectively target,
// metadata lookups.
OpTimer sourceMetadataTimer();
OpTimer targetMetadataTimer();
// Timers of the statistics' target opens and source and target reads.
OpTimer targetOpenTimer();
OpTimer sourceReadTimer();
OpTimer targetReadTimer();
// FileMetadata::loadAll of an open file, every failure raised.
bool loadMetadata(FileMetadata& metadata, File& file, OpTimer& timer);
