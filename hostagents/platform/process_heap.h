#pragma once
// How the process heap keeps the blocks of a program whose many threads each make and free large buffers, a folder
// at a time (a folder's listing, its directory stream). Windows serves blocks that large apart from the small ones;
// the C library keeps them among the small blocks of each thread's arena, where a freed buffer's room is nibbled by
// small allocations that outlive it, so that every arena grows with the work done instead of with what is in use
// (a walk of a million names held a few MiB and kept hundreds).
#include <cstddef>

namespace platform {

// Blocks of this size and more, from this call on, are mapped on their own and given back to the system when freed.
constexpr size_t kSeparateBlockBytes = 32 * 1024;
void keepLargeBlocksApart();

} // namespace platform
