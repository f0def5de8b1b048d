#include "hostagents/zurozira/syncers/copy_outcome.h"

#include "hostagents/zurozira/syncers/smart_volume_syncer.h"

CopyOutcome copyOutcome(VolumeSyncer& syncer)
{
    CopyOutcome outcome;
    if (auto* smart = dynamic_cast<SmartVolumeSyncer*>(&syncer))
        for (const SyncerEvent& event : smart->getEvents())
            outcome.events.push_back(AgentEvent{event.type, event.id, event.text});
    outcome.warning = syncer.getExecutionResult().getWarning();
    return outcome;
}
