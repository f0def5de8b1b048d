#pragma once
// After "backup-cleanup" it runs the application script's 'fini' and has every service clean up after the
// snapshot, answers "backup-cleanup" and waits for "backup-finish" (whose reply is the next state's). A cleanup
// that could not delete some temporary snapshots (kAlertSnapshotsNotDeleted) is no failure: the reply is "OK"
// with an alert, and the job goes on. A wrong request is answered with a failed "backup-cleanup", the element the
// appliance expects from this state.
#include "hostagents/zurozira/jobs/backup/engine_dialogue_state.h"

class PreFinishMevBackup : public EngineDialogueState {
public:
    static constexpr int kErrorWrongRequest = 5016;
    static constexpr int kAlertSnapshotsNotDeleted = 5092;
    // The option that tells a service's cleanup it follows a successful copy.
    static constexpr int32_t kAfterSuccess = 0;

    explicit PreFinishMevBackup(BackupController& controller);

    int runFiniScript();
    int cleanupPostSnapshot();

protected:
    int runSteps() override;
    void addReplyContent(XmlCommand& reply, int code) override;

private:
    bool alert_ = false;
};
