#pragma once
// Phase 5: prepares the applications for the restore or mount.
#include "hostagents/zurozira/jobs/restore/restore_state.h"

class PrepareAppsForRestore : public RestoreState {
public:
    explicit PrepareAppsForRestore(RestoreController& controller);
};
