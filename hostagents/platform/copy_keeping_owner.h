#pragma once
// Copies one regular file (Windows path text) so that the copy grants no more than its source: the copy gets the
// source's owner and group and the source's mode limited by a mask. The copy appears whole or not at all (a
// temporary file beside the target, renamed over it), and it is never readable by anyone beyond the mask in between.
#include <cstdint>
#include <string>

namespace platform {

// False with the reason in `error` when the source is no regular file (a link is not followed), the target folder
// cannot take the copy, or the owner, group or mode cannot be given.
bool copyFileKeepingOwner(const std::string& from, const std::string& to, uint32_t modeMask, std::string& error);

} // namespace platform
