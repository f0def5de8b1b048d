#include "hostagents/zurozira/jobs/backup/prepare_for_mev_snapshot.h"

PrepareForMevSnapshot::PrepareForMevSnapshot(BackupController& controller)
    : EngineDialogueState(
          controller, {"PrepareForMevSnapshot", "Preparing for MEV snapshot", "backup-prepare", "backup-freeze", 5013})
{}
