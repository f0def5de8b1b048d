#pragma once
// The copy's root takes the source root's owner, group, mode, ACLs, extended attributes, attribute bits and times,
// as every folder below it takes its source's. It differs from those folders in what may happen to it: it is never
// deleted or made anew (it holds the whole copy, and the engine's own data folder), its metadata is read through a
// handle (no listing names a volume's or a share's root), and a source root that does not let its metadata be read
// (a share's root may not) leaves the target root as it is, which the log says.
#include "hostagents/velmor/src/ignored_error_record.h"

#include <cstdint>
#include <string>
#include <vector>

class WorkQueue;

// Queues the target root's metadata update when it differs from the source root's, or in any case with force (its
// own entries changed, so its times are about to move); the update runs after the dependencies. 0 when it is
// queued, not needed, or the source root cannot be read; 29 with the failure when the target root cannot be read;
// 46 when the queue refused the item.
int32_t queueTargetRootUpdate(WorkQueue& queue, const std::wstring& sourceRoot, const std::wstring& targetRoot,
                              const std::vector<uint64_t>& dependencies, bool force, IgnoredErrorRecord& failure);
