#pragma once
// The process-wide registry of running children. Every driver of a ChildProcess enters it before the start and
// removes it after the child has ended, so that shut-down can end whatever is still running.
//
// The registry shares ownership of what it needs to end a child (RunningChild), never of the ChildProcess itself:
// an owner may be destroyed while its entry is still registered, and ending that entry stays safe.
#include "hostagents/zurozira/common/child_process.h"

#include <memory>
#include <set>

using RunningChildren = std::set<std::shared_ptr<RunningChild>>;

void registerRunningChild(const ChildProcess& child);
void unregisterRunningChild(const ChildProcess& child);
// Empties the registry and hands its former members to the caller.
RunningChildren resetRunningChildren();
// Shut-down: empties the registry and ends every child still running in it, each with its process group.
// Returns how many members it ended or found already ended; failures are logged by RunningChild::terminate.
size_t endRunningChildren();
// How many children are registered.
size_t runningChildCount();

// Registers a child for the life of a scope, also when the scope is left by an exception.
class RunningChildRegistration {
public:
    explicit RunningChildRegistration(const ChildProcess& child) : child_(child) { registerRunningChild(child_); }
    ~RunningChildRegistration() { unregisterRunningChild(child_); }
    RunningChildRegistration(const RunningChildRegistration&) = delete;
    RunningChildRegistration& operator=(const RunningChildRegistration&) = delete;

private:
    const ChildProcess& child_;
};
