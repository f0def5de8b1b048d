#include "hostagents/zurozira/jobs/backup/discover_backup_targets.h"

DiscoverBackupTargets::DiscoverBackupTargets(BackupController& controller)
    : EngineDialogueState(controller, {"DiscoverBackupTargets", "Discovering the backup targets", "backup-start",
                                       "backup-prepare", 5012})
{}
