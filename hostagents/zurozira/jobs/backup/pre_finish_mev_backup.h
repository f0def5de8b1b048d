#pragma once
// Cleans up after the snapshot, answers "backup-cleanup" and waits for "backup-finish". A wrong
// request is answered with a failed "backup-cleanup", the element the appliance expects from this state.
// The state's own steps come with the work they do; the dialogue is the shared one.
#include "hostagents/zurozira/jobs/backup/engine_dialogue_state.h"

class PreFinishMevBackup : public EngineDialogueState {
public:
    explicit PreFinishMevBackup(BackupController& controller);
};
