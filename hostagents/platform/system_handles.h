#pragma once
// The kernel's table of every process's handles and the objects behind them, as the open-file search asks for them:
// NtQuerySystemInformation (extended handle information), NtQueryObject (name and type of an object), the Toolhelp
// process snapshot, OpenProcess and DuplicateHandle into this process. `systemHandles()` is the real one over /proc
// unless a test installed another with `setSystemHandles`; the free functions below go through it.
#include "hostagents/platform/handle.h"
#include "hostagents/platform/nt_status.h"

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

constexpr uint32_t kSystemExtendedHandleInformation = 64;
constexpr uint32_t kObjectNameInformation = 1;
constexpr uint32_t kObjectTypeInformation = 2;

constexpr uint32_t PROCESS_DUP_HANDLE = 0x0040;
constexpr uint32_t FILE_READ_DATA = 0x0001;
constexpr uint32_t FILE_WRITE_DATA = 0x0002;
constexpr uint32_t FILE_GENERIC_READ = 0x00120089;
constexpr uint32_t FILE_GENERIC_WRITE = 0x00120116;

// One handle of one process. The type index stands for a type name that NtQueryObject gives for the object.
struct SystemHandleEntry {
    uint32_t processId = 0;
    uint64_t handleValue = 0;
    uint32_t grantedAccess = 0;
    uint16_t objectTypeIndex = 0;
};

struct ProcessEntry {
    uint32_t processId = 0;
    std::wstring exeFile; // as the snapshot shows it: "lsass.exe"
};

class SystemHandles {
public:
    virtual ~SystemHandles() = default;
    // Every handle of every process, grouped by process. An NT status.
    virtual uint32_t queryHandles(std::vector<SystemHandleEntry>& entries) = 0;
    // The object's name (for a file \Device\HarddiskVolumeN\dir\file) or its type name ("File"). An NT status.
    virtual uint32_t queryObjectName(HANDLE object, std::wstring& name) = 0;
    virtual uint32_t queryObjectTypeName(HANDLE object, std::wstring& typeName) = 0;
    // The running processes with their executable names; false with the last error when no snapshot can be taken.
    virtual bool processSnapshot(std::vector<ProcessEntry>& processes) = 0;
    // A handle to the process (PROCESS_DUP_HANDLE), null with the last error.
    virtual HANDLE openProcess(uint32_t processId) = 0;
    // A copy in this process, with the same access and not inherited, of a handle of the process.
    virtual bool duplicateHandle(HANDLE process, uint64_t handleValue, HANDLE& duplicate) = 0;
    virtual bool closeHandle(HANDLE handle) = 0;
};

SystemHandles& systemHandles();
// Installs a replacement (nullptr restores the real one). The caller keeps ownership and must outlive its use.
void setSystemHandles(SystemHandles* replacement);

// NtQuerySystemInformation for kSystemExtendedHandleInformation (other classes STATUS_INVALID_INFO_CLASS).
uint32_t ntQuerySystemInformation(uint32_t informationClass, std::vector<SystemHandleEntry>& entries);
// NtQueryObject for kObjectNameInformation and kObjectTypeInformation (other classes STATUS_INVALID_INFO_CLASS).
uint32_t ntQueryObject(HANDLE object, uint32_t informationClass, std::wstring& text);

// CreateToolhelp32Snapshot with Process32FirstW / Process32NextW. Fault point "CreateToolhelp32Snapshot".
bool createProcessSnapshot(std::vector<ProcessEntry>& processes);
// OpenProcess(PROCESS_DUP_HANDLE, FALSE, id). Fault point "OpenProcess".
HANDLE openProcess(uint32_t access, uint32_t processId);
// DuplicateHandle(process, value, GetCurrentProcess(), &duplicate, 0, FALSE, DUPLICATE_SAME_ACCESS). Fault point
// "DuplicateHandle".
bool duplicateHandleFromProcess(HANDLE process, uint64_t handleValue, HANDLE& duplicate);
// CloseHandle on a handle that these calls gave.
bool closeSystemHandle(HANDLE handle);

} // namespace platform
