#pragma once
// What a finished copy tells its job beside its result: its events (the report of the files it skipped among
// them) and its warning. Every job that runs the copy engine, backup or restore, hands both on to its reply, so
// that a file the copy could not take or write back is never passed over in silence.
#include "hostagents/zurozira/common/agent_event.h"

#include <string>

class VolumeSyncer;

struct CopyOutcome {
    AgentEventList events;
    std::string warning;
};

// The copy's events (none for a syncer that keeps none) and the warning of its result.
CopyOutcome copyOutcome(VolumeSyncer& syncer);

// Adds the copy's events to the job's service and sets its warning there (a service of the job: anything with
// addEvents and setWarningMsg).
template <typename Service>
void handCopyOutcomeTo(Service& service, VolumeSyncer& syncer)
{
    const CopyOutcome outcome = copyOutcome(syncer);
    service.addEvents(outcome.events);
    if (!outcome.warning.empty())
        service.setWarningMsg(outcome.warning);
}
