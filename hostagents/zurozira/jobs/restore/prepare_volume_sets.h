#pragma once
// Phase 4: maps and scans the LUNs the appliance presents, answers restore-prepare and takes the request that says
// what the job does.
#include "hostagents/zurozira/jobs/restore/restore_state.h"

class PrepareVolumeSets : public RestoreState {
public:
    explicit PrepareVolumeSets(RestoreController& controller);
};
