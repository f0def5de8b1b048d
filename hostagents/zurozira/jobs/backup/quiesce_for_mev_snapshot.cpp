#include "hostagents/zurozira/jobs/backup/quiesce_for_mev_snapshot.h"

QuiesceForMevSnapshot::QuiesceForMevSnapshot(BackupController& controller)
    : EngineDialogueState(
          controller, {"QuiesceForMevSnapshot", "Quiesce for MEV snapshot", "backup-freeze", "backup-unfreeze", 5014})
{}
