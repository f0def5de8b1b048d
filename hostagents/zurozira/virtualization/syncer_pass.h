#pragma once
// One look at syncers that copy side by side, as the services that watch them once a second take it.
#include "hostagents/zurozira/session/execution_result.h"

#include <memory>
#include <vector>

class VolumeSyncer;

struct SyncerPass {
    int code = 0;           // the first failed syncer's code (-1 when it named none), else 0
    bool running = false;   // whether a syncer read without failure is still copying
    ExecutionResult failed; // the failed syncer's result
};

// Reads the syncers in order up to the first failed one, and gives the step's result their average progress (a
// finished syncer counting 100), and their average bytes copied and duration when any bytes were copied.
SyncerPass readSyncerPass(const std::vector<VolumeSyncer*>& syncers, ExecutionResult& result);

template <typename Syncer>
SyncerPass readSyncerPass(const std::vector<std::unique_ptr<Syncer>>& syncers, ExecutionResult& result)
{
    std::vector<VolumeSyncer*> pointers;
    for (const std::unique_ptr<Syncer>& syncer : syncers)
        pointers.push_back(syncer.get());
    return readSyncerPass(pointers, result);
}
