#pragma once
// Whether volumes.xml may have changed, without a path lookup: every path the copy engine maps asks, thousands of
// times a second. An inotify watch on the platform root's folder sees every change made through that folder (a
// write in place, a rename over it, its removal, the root moved or removed) at the moment the change is made.
#include <cstdint>
#include <string>

namespace platform {

// A number that stays the same while volumes.xml under the root is surely unchanged and moves on with every event
// that may change it. 0 when no watch can be kept (no root folder yet, no inotify): the caller compares the file's
// status instead. Taken before the file is read, it vouches for what the read saw.
uint64_t volumesFileGeneration(const std::string& root);

} // namespace platform
