#pragma once
// The system's identity as the reactor library's uname gives it on Windows: five fixed fields of 257 characters.
#include <cstddef>
#include <string>

namespace platform {

struct SystemIdentity {
    static constexpr size_t kFieldSize = 257;
    char sysname[kFieldSize] = {};
    char nodename[kFieldSize] = {};
    char release[kFieldSize] = {};
    char version[kFieldSize] = {};
    char machine[kFieldSize] = {};
};

// Puts the text into a field, cut at 256 characters and terminated.
void setIdentityField(char (&field)[SystemIdentity::kFieldSize], const std::string& text);

// "Win32"; the NetBIOS computer name; "Windows NT <major>.<minor>" and "Build <build>" (with the service pack after
// a blank) of the host's version; the processor's architecture as the kernel names it ("x86_64"). 0, or -1 with
// the last error set when the kernel cannot be asked.
int systemIdentity(SystemIdentity& identity);

} // namespace platform
