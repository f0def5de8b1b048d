#include "hostagents/zurozira/jobs/restore/prepare_volume_sets.h"

PrepareVolumeSets::PrepareVolumeSets(RestoreController& controller) : RestoreState(controller, "PrepareVolumeSets") {}
