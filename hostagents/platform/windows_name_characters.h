#pragma once
// The characters that no Windows name holds, and where the private-use range carries them: the one definition of
// the set for every reader of names (host_names.h for the host's file systems, the catalog scanner's NTFS reader).
#include <cstdint>

namespace platform {

// A character Windows text cannot hold in a name is carried as kNameEscapeBase + its value (WSL's and Cygwin's
// convention); so is each byte of a host name that is not UTF-8.
inline constexpr uint32_t kNameEscapeBase = 0xF000;

// Control characters 1-31 and " * : < > ? \ |. Not NUL and not "/": no name of any file system holds those.
constexpr bool isForbiddenInWindowsName(uint32_t c)
{
    switch (c) {
    case '"':
    case '*':
    case ':':
    case '<':
    case '>':
    case '?':
    case '\\':
    case '|':
        return true;
    default:
        return c >= 1 && c <= 31;
    }
}

} // namespace platform
