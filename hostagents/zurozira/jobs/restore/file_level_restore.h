#pragma once
// Phase 6: file-level restore: browsing the mounted image and recovering files from it.
#include "hostagents/zurozira/jobs/restore/restore_state.h"

class FileLevelRestore : public RestoreState {
public:
    explicit FileLevelRestore(RestoreController& controller);

    // Runs for a file restore and a recover-files job only.
    ExecutionResult newResult() override;
};
