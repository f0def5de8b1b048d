#include "hostagents/zurozira/jobs/backup/pre_finish_mev_backup.h"

PreFinishMevBackup::PreFinishMevBackup(BackupController& controller)
    : EngineDialogueState(controller, {"PreFinishMevBackup", "Pre finish MEV backup", "backup-cleanup", "backup-finish",
                                       5016, "backup-cleanup"})
{}
