#pragma once
// Prepares the staging volumes and the applications, answers "backup-prepare" and waits for
// "backup-freeze".
// The state's own steps come with the work they do; the dialogue is the shared one.
#include "hostagents/zurozira/jobs/backup/engine_dialogue_state.h"

class PrepareForMevSnapshot : public EngineDialogueState {
public:
    explicit PrepareForMevSnapshot(BackupController& controller);
};
