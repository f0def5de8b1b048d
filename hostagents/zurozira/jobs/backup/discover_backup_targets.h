#pragma once
// Identifies the job's backup targets (the volume sets) and answers the appliance's "backup-start"
// request, then waits for "backup-prepare".
// The state's own steps come with the work they do; the dialogue is the shared one.
#include "hostagents/zurozira/jobs/backup/engine_dialogue_state.h"

class DiscoverBackupTargets : public EngineDialogueState {
public:
    explicit DiscoverBackupTargets(BackupController& controller);
};
