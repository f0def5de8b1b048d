#include "hostagents/zurozira/jobs/backup/post_commit_mev_snapshot.h"

PostCommitMevSnapshot::PostCommitMevSnapshot(BackupController& controller)
    : EngineDialogueState(controller, {"PostCommitMevSnapshot", "Post commit MEV snapshot", "backup-unfreeze",
                                       "backup-cleanup", 5015, nullptr, false, false})
{}
