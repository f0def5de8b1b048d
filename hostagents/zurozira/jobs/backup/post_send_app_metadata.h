#pragma once
// The services' step after the metadata went to the appliance. Every service is called even when one refuses:
// the wait's failure, else the last refusal, fails the phase.
#include "hostagents/zurozira/jobs/backup/backup_state.h"

class PostSendAppMetadata : public BackupState {
public:
    explicit PostSendAppMetadata(BackupController& controller) : BackupState(controller) {}

    ExecutionResult execute() override;
};
