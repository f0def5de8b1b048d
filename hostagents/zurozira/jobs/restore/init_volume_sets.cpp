#include "hostagents/zurozira/jobs/restore/init_volume_sets.h"

InitVolumeSets::InitVolumeSets(RestoreController& controller) : RestoreState(controller, "InitVolumeSets") {}
