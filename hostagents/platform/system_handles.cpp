/*
 * Passes each query to one SystemHandles object, either the installed replacement or a real one
 * built on first use. The query functions first ask for an injected fault, then reject requests
 * outside the offered subset, and only then reach the object. The two Nt functions return their
 * status directly, while the others report through the last error.
 */
#include "hostagents/platform/system_handles.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/system_handles_impl.h"

#include <atomic>

namespace platform {

namespace {

// Atomic, so a swap needs no lock, but it does not keep the object alive: a call already running
// on the old replacement still uses it.
std::atomic<SystemHandles*> replacement{nullptr};

} // namespace

SystemHandles& systemHandles()
{
    static SystemHandlesImpl real;
    SystemHandles* installed = replacement.load();
    return installed ? *installed : real;
}

void setSystemHandles(SystemHandles* handles) { replacement.store(handles); }

uint32_t ntQuerySystemInformation(uint32_t informationClass, std::vector<SystemHandleEntry>& entries)
{
    // The fault value is returned as it is, so a test must inject an NT status here, not a Win32
    // error.
    if (auto fault = injectedFault("NtQuerySystemInformation"))
        return *fault;
    if (informationClass != kSystemExtendedHandleInformation)
        return STATUS_INVALID_INFO_CLASS;
    return systemHandles().queryHandles(entries);
}

uint32_t ntQueryObject(HANDLE object, uint32_t informationClass, std::wstring& text)
{
    if (auto fault = injectedFault("NtQueryObject"))
        return *fault;
    if (informationClass == kObjectNameInformation)
        return systemHandles().queryObjectName(object, text);
    if (informationClass == kObjectTypeInformation)
        return systemHandles().queryObjectTypeName(object, text);
    return STATUS_INVALID_INFO_CLASS;
}

bool createProcessSnapshot(std::vector<ProcessEntry>& processes)
{
    if (auto fault = injectedFault("CreateToolhelp32Snapshot")) {
        setLastError(*fault);
        return false;
    }
    return systemHandles().processSnapshot(processes);
}

HANDLE openProcess(uint32_t access, uint32_t processId)
{
    if (auto fault = injectedFault("OpenProcess")) {
        setLastError(*fault);
        return nullptr;
    }
    // Tests one bit, so a wider mask that includes PROCESS_DUP_HANDLE passes too; the other rights
    // are dropped, as the object takes no mask.
    if (!(access & PROCESS_DUP_HANDLE)) {
        setLastError(5); // only handle duplication is offered here
        return nullptr;
    }
    return systemHandles().openProcess(processId);
}

bool duplicateHandleFromProcess(HANDLE process, uint64_t handleValue, HANDLE& duplicate)
{
    if (auto fault = injectedFault("DuplicateHandle")) {
        setLastError(*fault);
        return false;
    }
    return systemHandles().duplicateHandle(process, handleValue, duplicate);
}

bool closeSystemHandle(HANDLE handle) { return systemHandles().closeHandle(handle); }

} // namespace platform
