#pragma once
// Unfreezes the applications, answers "backup-unfreeze" and waits for "backup-cleanup". Its replies
// carry no events: they go with the next reply.
// The state's own steps come with the work they do; the dialogue is the shared one.
#include "hostagents/zurozira/jobs/backup/engine_dialogue_state.h"

class PostCommitMevSnapshot : public EngineDialogueState {
public:
    explicit PostCommitMevSnapshot(BackupController& controller);
};
