#pragma once
// The cleanup after a failed phase: every service unfreezes what it still holds frozen and cleans up with its
// failure option. Every service is called even when one refuses, so that as much as possible is undone.
#include "hostagents/zurozira/jobs/backup/backup_state.h"

class CleanupMappedVolumes : public BackupState {
public:
    // The option that tells a service's cleanup it follows a failure.
    static constexpr int32_t kAfterFailure = 1;

    explicit CleanupMappedVolumes(BackupController& controller) : BackupState(controller) {}

    ExecutionResult execute() override;
};
