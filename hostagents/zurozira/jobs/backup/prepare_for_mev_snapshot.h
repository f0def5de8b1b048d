#pragma once
// Runs the application script's 'init' (unless super-scripts replace it), has every service prepare its staging
// volumes and then its applications, answers "backup-prepare" and waits for "backup-freeze". That request brings
// the SAP credentials and, per staging component, the change-log and index file lists, the filer path and the
// ACL-copy, restarted-job and full-backup flags, which go to the staging volume records of that component.
#include "hostagents/zurozira/jobs/backup/engine_dialogue_state.h"

class PrepareForMevSnapshot : public EngineDialogueState {
public:
    static constexpr int kErrorWrongRequest = 5013;

    explicit PrepareForMevSnapshot(BackupController& controller);

    int runInitScript();
    int prepareStagingVolumes();
    int prepareApplications();

protected:
    int runSteps() override;
    int readRequest(XmlCommand& request) override;

private:
    // Writes one "appcomponents" entry into the staging volume records whose uuid is its "compuuid".
    void applyComponent(const XmlCommand& entry);
};
