#pragma once
// One fault-injection point: "call X fails with code C on use N". A test sets faults directly; a whole-program
// test writes them to the file "faults.txt" under the platform root, one per line: "<call> <code> [<use>]",
// where <use> counts from 1 and is omitted (or 0) for every use. A line may end with the object the call works on
// ("<call> <code> <use> <object>", the object being the Linux path of a file): that fault hits only calls on it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Counts one use of the named call and returns the code it must fail with, if a fault is set for this use. Asked
// on every file call: the name is not copied unless a fault is set.
std::optional<uint32_t> injectedFault(std::string_view call);

// The same for a call on one object (a file's Linux path), by the faults.txt lines that name that object; each
// object counts its own uses.
std::optional<uint32_t> injectedFaultOn(const std::string& call, const std::string& object);

// Whether any fault is set for the call (on any use or object), without counting a use: for a call that does the
// work of the named one another way and must fail where it would.
bool faultSetFor(const std::string& call);

// For a call that fails as the machine would: when a fault is set for this use, sets the thread's last error to its
// code and errno to the matching value, and returns true.
bool failsByFault(const std::string& call);

// The fault set for a COM-style call, as the HRESULT the call returns: S_OK (0) when none is set.
inline int32_t fault(const char* call)
{
    if (std::optional<uint32_t> code = injectedFault(call))
        return static_cast<int32_t>(*code);
    return 0;
}
// The same, or nothing when none is set.
inline std::optional<int32_t> faultOf(const char* call)
{
    if (std::optional<uint32_t> code = injectedFault(call))
        return static_cast<int32_t>(*code);
    return std::nullopt;
}

// Test interface: set or clear faults in the process.
void setFault(const std::string& call, uint32_t code, unsigned use = 0);
void clearFaults();

} // namespace platform
