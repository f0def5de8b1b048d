#pragma once
// The characters a Windows file name cannot hold, and how Windows text carries them all the same: each as the
// private-use character U+F000 plus its value (the convention of WSL and Cygwin), so that a name written on a file
// system that allows them (a backslash, a line break, a colon) stays one name, reversibly.
#include <cstdint>

namespace platform {

inline constexpr uint32_t kNameEscapeBase = 0xF000;

// Control characters 1 to 31 and " * : < > ? \ |. NUL and "/" are not among them: no file system's name holds
// them, and their private-use characters are never escapes (a name holding U+F000 or U+F02F keeps it).
constexpr bool isForbiddenInWindowsName(uint32_t c)
{
    return (c >= 1 && c <= 31) || c == '"' || c == '*' || c == ':' || c == '<' || c == '>' || c == '?' || c == '\\' ||
           c == '|';
}

} // namespace platform
