#pragma once
// Symbolic names of the codes that the operating system and its services return: Win32 and Windows-sockets codes,
// and the COM result codes of the shadow-copy, virtual-disk, iSCSI-initiator and WMI interfaces. Failure messages
// print them after "failed: ", so a code without a name still gives readable text.
#include <cstdint>
#include <span>
#include <string>

struct ErrorNameEntry {
    uint32_t code;
    const char* name;
};

// The name of a Win32 error code (ERROR_ and WSAE names only), or the code in decimal ("%u").
std::string windowsErrorName(uint32_t code);

// The name of a result code of that family; for a code the family does not name, the whole message line of a
// SystemError made from the code (its normalised system text and name, or its hexadecimal value).
std::string vssErrorName(int32_t hr);
std::string vdsErrorName(int32_t hr);
std::string iscsiErrorName(int32_t hr);
std::string wbemErrorName(int32_t hr);

// The tables behind the functions above, sorted by code; exposed so that their coverage can be checked.
std::span<const ErrorNameEntry> windowsErrorNameEntries();
std::span<const ErrorNameEntry> vssErrorNameEntries();
std::span<const ErrorNameEntry> vdsErrorNameEntries();
std::span<const ErrorNameEntry> iscsiErrorNameEntries();
std::span<const ErrorNameEntry> wbemErrorNameEntries();

// Binary search in a table sorted by code; nullptr when the code has no entry.
const char* findErrorName(std::span<const ErrorNameEntry> table, uint32_t code);
