#include "hostagents/platform/nt_status.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/last_error.h"

#include <cstring>
#include <cwchar>

namespace platform {

namespace {

constexpr uint32_t kNtStatusErrorModNotFound = 126;
constexpr uint32_t kNtStatusErrorProcNotFound = 127;

struct StatusRow {
    uint32_t status;
    uint32_t win32;
};

// The NT status values that the calls of this layer produce, with the Win32 codes Windows maps them to.
constexpr StatusRow kStatusTable[] = {
    {0x00000000, 0},    // STATUS_SUCCESS
    {0x00000103, 997},  // STATUS_PENDING -> ERROR_IO_PENDING
    {0x80000005, 234},  // STATUS_BUFFER_OVERFLOW -> ERROR_MORE_DATA
    {0x80000006, 18},   // STATUS_NO_MORE_FILES
    {0x8000001A, 259},  // STATUS_NO_MORE_ENTRIES -> ERROR_NO_MORE_ITEMS
    {0xC0000001, 31},   // STATUS_UNSUCCESSFUL -> ERROR_GEN_FAILURE
    {0xC0000002, 1},    // STATUS_NOT_IMPLEMENTED -> ERROR_INVALID_FUNCTION
    {0xC0000003, 87},   // STATUS_INVALID_INFO_CLASS -> ERROR_INVALID_PARAMETER
    {0xC0000004, 24},   // STATUS_INFO_LENGTH_MISMATCH -> ERROR_BAD_LENGTH
    {0xC0000005, 998},  // STATUS_ACCESS_VIOLATION -> ERROR_NOACCESS
    {0xC0000008, 6},    // STATUS_INVALID_HANDLE
    {0xC000000D, 87},   // STATUS_INVALID_PARAMETER
    {0xC000000F, 2},    // STATUS_NO_SUCH_FILE -> ERROR_FILE_NOT_FOUND
    {0xC0000010, 1},    // STATUS_INVALID_DEVICE_REQUEST -> ERROR_INVALID_FUNCTION
    {0xC0000011, 38},   // STATUS_END_OF_FILE -> ERROR_HANDLE_EOF
    {0xC0000017, 8},    // STATUS_NO_MEMORY -> ERROR_NOT_ENOUGH_MEMORY
    {0xC0000022, 5},    // STATUS_ACCESS_DENIED
    {0xC0000023, 122},  // STATUS_BUFFER_TOO_SMALL -> ERROR_INSUFFICIENT_BUFFER
    {0xC0000033, 123},  // STATUS_OBJECT_NAME_INVALID -> ERROR_INVALID_NAME
    {0xC0000034, 2},    // STATUS_OBJECT_NAME_NOT_FOUND -> ERROR_FILE_NOT_FOUND
    {0xC0000035, 183},  // STATUS_OBJECT_NAME_COLLISION -> ERROR_ALREADY_EXISTS
    {0xC0000039, 161},  // STATUS_OBJECT_PATH_INVALID -> ERROR_BAD_PATHNAME
    {0xC000003A, 3},    // STATUS_OBJECT_PATH_NOT_FOUND
    {0xC0000043, 32},   // STATUS_SHARING_VIOLATION
    {0xC0000056, 5},    // STATUS_DELETE_PENDING -> ERROR_ACCESS_DENIED
    {0xC0000061, 1314}, // STATUS_PRIVILEGE_NOT_HELD
    {0xC000006D, 1326}, // STATUS_LOGON_FAILURE
    {0xC000007F, 112},  // STATUS_DISK_FULL
    {0xC000009A, 1450}, // STATUS_INSUFFICIENT_RESOURCES -> ERROR_NO_SYSTEM_RESOURCES
    {0xC00000A3, 21},   // STATUS_DEVICE_NOT_READY -> ERROR_NOT_READY
    {0xC00000B5, 121},  // STATUS_IO_TIMEOUT -> ERROR_SEM_TIMEOUT
    {0xC00000BA, 5},    // STATUS_FILE_IS_A_DIRECTORY -> ERROR_ACCESS_DENIED
    {0xC00000BB, 50},   // STATUS_NOT_SUPPORTED
    {0xC0000101, 145},  // STATUS_DIRECTORY_NOT_EMPTY -> ERROR_DIR_NOT_EMPTY
    {0xC0000103, 267},  // STATUS_NOT_A_DIRECTORY -> ERROR_DIRECTORY
    {0xC0000106, 206},  // STATUS_NAME_TOO_LONG -> ERROR_FILENAME_EXCED_RANGE
    {0xC0000120, 995},  // STATUS_CANCELLED -> ERROR_OPERATION_ABORTED
    {0xC0000185, 1117}, // STATUS_IO_DEVICE_ERROR
    {0xC0000225, 1168}, // STATUS_NOT_FOUND
};

} // namespace

uint32_t rtlNtStatusToDosError(uint32_t status)
{
    // A COM result of the Win32 facility carries its Win32 code in the low word.
    if ((status & 0xFFFF0000u) == 0x80070000u)
        return status & 0xFFFFu;
    for (const StatusRow& row : kStatusTable)
        if (row.status == status)
            return row.win32;
    return kErrorMrMidNotFound;
}

NtStatusToDosErrorFn findNtStatusToDosError(const wchar_t* moduleName, const char* functionName)
{
    if (auto fault = injectedFault("GetModuleHandleW")) {
        setLastError(*fault);
        return nullptr;
    }
    if (!moduleName || ::wcscasecmp(moduleName, L"ntdll.dll") != 0) {
        setLastError(kNtStatusErrorModNotFound);
        return nullptr;
    }
    if (auto fault = injectedFault("GetProcAddress")) {
        setLastError(*fault);
        return nullptr;
    }
    if (!functionName || std::strcmp(functionName, "RtlNtStatusToDosError") != 0) {
        setLastError(kNtStatusErrorProcNotFound);
        return nullptr;
    }
    return &rtlNtStatusToDosError;
}

} // namespace platform
