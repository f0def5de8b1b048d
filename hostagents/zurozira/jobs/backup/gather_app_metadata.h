#pragma once
// Gathers the backup's metadata and answers "backup-finish"; it waits for nothing more.
// The state's own steps come with the work they do; the dialogue is the shared one.
#include "hostagents/zurozira/jobs/backup/engine_dialogue_state.h"

class GatherAppMetadata : public EngineDialogueState {
public:
    explicit GatherAppMetadata(BackupController& controller);
};
