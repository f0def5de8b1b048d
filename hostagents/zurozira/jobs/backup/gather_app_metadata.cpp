#include "hostagents/zurozira/jobs/backup/gather_app_metadata.h"

GatherAppMetadata::GatherAppMetadata(BackupController& controller)
    : EngineDialogueState(controller, {"GatherAppMetadata", "Saving application metadata", "backup-finish", nullptr, 0})
{}
