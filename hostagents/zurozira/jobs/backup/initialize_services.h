#pragma once
// Hands the job's applications to every backup service for the snapshot. It holds no dialogue with the appliance:
// its phase is done, or failed, when execute returns. Its own steps come with the work they do.
#include "hostagents/zurozira/jobs/backup/backup_state.h"

class InitializeServices : public BackupState {
public:
    explicit InitializeServices(BackupController& controller) : BackupState(controller) {}

    ExecutionResult execute() override;
};
