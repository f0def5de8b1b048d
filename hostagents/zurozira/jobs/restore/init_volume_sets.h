#pragma once
// Phase 3: rebuilds the backup's volume sets from the request's metadata, receives the configuration files,
// answers restore-init and waits for restore-prepare.
#include "hostagents/zurozira/jobs/restore/restore_state.h"

class InitVolumeSets : public RestoreState {
public:
    explicit InitVolumeSets(RestoreController& controller);
};
