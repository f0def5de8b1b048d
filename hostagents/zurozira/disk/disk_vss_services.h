#pragma once
// What the disk manager answers the VSS requestor: the volume of a file, the system volume and bringing a volume
// online through the process-wide manager; whether a path lies on a cluster-shared volume as the platform says.
#include "hostagents/zurozira/vss/vss_disk_services.h"

#include <memory>

std::shared_ptr<VssDiskServices> diskManagerVssServices();
