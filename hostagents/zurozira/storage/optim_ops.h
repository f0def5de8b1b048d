#pragma once
// The storage-management state that tells the appliance which Optim masking sets this host has: the ".txt" files
// of <install>\scripts\optim, by name without the extension. It runs nothing.
#include "hostagents/zurozira/storage/storage_mgmt_state.h"

#include <string>

class OptimOps : public StorageMgmtState {
public:
    explicit OptimOps(StorageMgmtController& controller);

    // The listing is its own reply: failed with the code only when the reply could not be sent.
    ExecutionResult execute() override;
    // Sends "value" "OK" with one "entry" per masking set in ascending byte order, or "failed" with a "message"
    // when the folder is missing (or is no folder) or holds no set; 0 when the reply went.
    int sendOptimScripts();

    // <install>\scripts\optim.
    static std::string optimFolder();

protected:
    int step() override { return sendOptimScripts(); }
};
