#pragma once
// The hooks the agent puts into the C runtime at the very start of its start-up, before it starts any thread:
// files opened through the C runtime are never inherited by the child processes the agent starts.
#include <cstdint>

// 0 once every stream-opening function of the C runtime opens close-on-exec; otherwise a non-zero code (the
// functions stay as they were).
int32_t PatchFopen();
// The stat family needs no hook on Windows 6.0 and later: 0 without doing anything. Before 6.0 the replacements
// built on file attributes would be needed, and this build has none: 1.
int32_t PatchStat();
