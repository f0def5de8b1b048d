/*
 * Finds a message text by library name and id with a linear search through a static table. The
 * result points at a string literal, so it stays valid for the whole run and must not be freed. A
 * miss gives null and sets no last error; that is left to the caller.
 */
#include "hostagents/platform/module_messages.h"

#include <iterator>

namespace platform {

namespace {

// The id is the whole 32-bit code, unsigned: a caller holding it as a signed value, such as
// -2147212536, has to convert it to 0x80042308 to find it. A text split over several literals is
// joined into one, so the line break belongs to the last piece only.
struct MessageEntry {
    uint32_t id;
    const char* text;
};

// vsstrace.dll: the shadow-copy service's failures, as its event texts describe them.
const MessageEntry vssTraceMessages[] = {
    {0x80042301, "A function call was made when the object was in an incorrect state for that function.\r\n"},
    {0x80042302, "A volume shadow copy service component encountered an unexpected error.\r\n"},
    {0x80042304, "The volume shadow copy provider is not registered in the system.\r\n"},
    {0x80042306, "The shadow copy provider had an error.\r\n"},
    {0x80042308, "The specified object was not found.\r\n"},
    {0x8004230C, "Shadow copying the specified volume is not supported.\r\n"},
    {0x8004230E, "The given shadow copy provider does not support shadow copying the specified volume.\r\n"},
    {0x8004230F, "The shadow copy provider had an unexpected error while trying to process the specified "
                 "operation.\r\n"},
    {0x80042311, "The given XML document is not valid. It is either incorrectly formed or it does not match the "
                 "schema.\r\n"},
    {0x80042312, "The maximum number of shadow copies for the volume has been reached.\r\n"},
    {0x80042313, "The system was unable to flush I/O writes.\r\n"},
    {0x80042314, "The system was unable to hold I/O writes.\r\n"},
    {0x80042316, "Another shadow copy creation is already in progress.\r\n"},
    {0x80042317, "The specified volume has already reached its maximum number of shadow copies.\r\n"},
    {0x80042318, "An error was detected in the Volume Shadow Copy Service writer infrastructure.\r\n"},
    {0x80042319, "A writer did not respond to a GatherWriterStatus call.\r\n"},
    {0x8004231F, "Insufficient storage is available to create either the shadow copy storage file or other "
                 "shadow copy data.\r\n"},
    {0x8004232F, "The requested operation is not supported.\r\n"},
    {0x800423F0, "The shadow copy set contains a writer component that is inconsistent.\r\n"},
    {0x800423F1, "The writer ran out of memory or other system resources.\r\n"},
    {0x800423F2, "The writer operation failed because of a time-out between the freeze and thaw events.\r\n"},
    {0x800423F3, "The writer failed due to an error that would likely not occur if the entire operation were "
                 "retried.\r\n"},
    {0x800423F4, "The writer experienced a non-transient error.\r\n"},
};

} // namespace

// The comparison is exact, so "VssTrace.dll" finds nothing; formatModuleMessageA passes the module
// table's own lower-case name.
const char* moduleMessageText(const std::wstring& lowerFileName, uint32_t messageId)
{
    if (lowerFileName != L"vsstrace.dll")
        return nullptr;
    // The first match wins: 0x80042308 stops at the fifth row, and an id entered twice would give
    // its earlier text.
    for (const MessageEntry& entry : vssTraceMessages)
        if (entry.id == messageId)
            return entry.text;
    // An unknown id looks the same to the caller as an unknown library; formatModuleMessageA
    // reports both as 317.
    return nullptr;
}

} // namespace platform
