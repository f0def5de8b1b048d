#pragma once
// After "backup-unfreeze" it thaws the applications through the services (unless an out-of-band job with
// "uselvmcbt" did so right after the snapshot) and, for an in-band job without super-scripts, runs the
// application script's 'thaw'; answers "backup-unfreeze" and waits for "backup-cleanup". Its replies carry no
// events: they go with the next reply.
#include "hostagents/zurozira/jobs/backup/engine_dialogue_state.h"

class PostCommitMevSnapshot : public EngineDialogueState {
public:
    static constexpr int kErrorWrongRequest = 5015;

    explicit PostCommitMevSnapshot(BackupController& controller);

    int runThawScript();
    int unfreezeApplications();

protected:
    int runSteps() override;
};
