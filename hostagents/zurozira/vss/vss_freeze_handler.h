#pragma once
// What the agent's own VSS provider calls at the commit point of a snapshot set: the in-band backup handler that
// registered for the set. The writers stay frozen while freeze() runs.
class VssFreezeHandler {
public:
    virtual ~VssFreezeHandler() = default;

    // Tells the handler's job that the commit point is reached and waits (at most 20 seconds) for it to ask for the
    // thaw: 0 when it asked in time, anything else when it did not.
    virtual int freeze() = 0;
};
