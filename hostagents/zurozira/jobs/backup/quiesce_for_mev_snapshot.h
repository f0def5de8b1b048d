#pragma once
// Freezes the applications, takes the snapshot and copies the data, answers "backup-freeze" and
// waits for "backup-unfreeze".
// The state's own steps come with the work they do; the dialogue is the shared one.
#include "hostagents/zurozira/jobs/backup/engine_dialogue_state.h"

class QuiesceForMevSnapshot : public EngineDialogueState {
public:
    explicit QuiesceForMevSnapshot(BackupController& controller);
};
