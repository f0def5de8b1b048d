/*
 * Collects version facts, registry facts and privileges into one process-wide state.
 * initWindowsPlatform holds the lock, fills a local PlatformState step by step and copies it to
 * the global at the end; the registry and privilege steps throw on failure, which discards the
 * local one. Readers get a reference to the global and take no lock, so set-up has to be finished
 * before other threads read it.
 */
#include "hostagents/velmor/win/platform_state.h"

#include "hostagents/platform/last_error.h"
#include "hostagents/platform/os_version.h"
#include "hostagents/platform/process_token.h"
#include "hostagents/platform/registry_calls.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/velmor/win/win32_throw.h"

#include <mutex>
#include <string>
#include <vector>

namespace {

PlatformState gState;
// Guards set-up and reset; the accessors and clearPrivilegesEnabled touch gState without it.
std::mutex gInitLock;

constexpr const wchar_t* kKernelKey = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\kernel";
constexpr const wchar_t* kFileSystemKey = L"SYSTEM\\CurrentControlSet\\Control\\FileSystem";

// Closes a registry key however the step ends.
struct KeyCloser {
    platform::HKEY key = nullptr;
    ~KeyCloser()
    {
        if (key)
            platform::regCloseKey(key);
    }
};

// A 4-byte value; the registry's error code, 0 on success.
uint32_t readDword(platform::HKEY key, const wchar_t* name, uint32_t& value)
{
    uint8_t data[4] = {};
    uint32_t size = sizeof data;
    uint32_t rc = platform::regQueryValueExW(key, name, nullptr, data, &size);
    // A shorter value is read with success and a smaller size; unchecked, its missing bytes would
    // count as zeros.
    if (rc == 0 && size != sizeof data)
        rc = platform::ERROR_INVALID_DATA; // not a REG_DWORD
    // Lowest byte first: 01 00 00 00 gives 1. The casts come before the shifts so that a high last
    // byte does not shift into an int's sign bit. The value is assigned after a failure too, so
    // callers look at the returned code first.
    value = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
            static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
    return rc;
}

void readRegistryFacts(PlatformState& state)
{
    {
        KeyCloser kernel;
        uint32_t rc = platform::regOpenKeyExW(platform::RegistryRoot::LocalMachine, kKernelKey, 0,
                                              platform::KEY_QUERY_VALUE, &kernel.key);
        // An absent key counts as case-insensitive names, but a key that exists without the value
        // makes the step below throw.
        if (rc == platform::ERROR_FILE_NOT_FOUND || rc == platform::ERROR_PATH_NOT_FOUND) {
            state.objectNamesCaseInsensitive = true;
        } else if (rc != 0) {
            VL_THROW(2, failedFor(rc, "RegOpenKeyEx", kKernelKey));
        } else {
            uint32_t value = 0;
            if (uint32_t err = readDword(kernel.key, L"obcaseinsensitive", value))
                VL_THROW(2, failedFor(err, "RegQueryValueEx", L"obcaseinsensitive"));
            state.objectNamesCaseInsensitive = value != 0;
        }
    }
    KeyCloser fileSystem;
    uint32_t rc = platform::regOpenKeyExW(platform::RegistryRoot::LocalMachine, kFileSystemKey, 0,
                                          platform::KEY_QUERY_VALUE, &fileSystem.key);
    if (rc != 0)
        VL_THROW(2, failedFor(rc, "RegOpenKeyEx", kFileSystemKey));
    uint32_t value = 0;
    uint32_t err = readDword(fileSystem.key, L"NtfsDisableLastAccessUpdate", value);
    // Here an absent value is normal and means that updates are on. The value is a "disable"
    // switch, so it is inverted: 0 gives true, 1 gives false.
    if (err == platform::ERROR_FILE_NOT_FOUND)
        state.lastAccessUpdates = true;
    else if (err != 0)
        VL_THROW(2, failedFor(err, "RegQueryValueEx", L"NtfsDisableLastAccessUpdate"));
    else
        state.lastAccessUpdates = value == 0;
}

void enablePrivileges()
{
    if (!platform::openProcessToken())
        VL_THROW(1, failedCall(platform::getLastError(), "OpenProcessToken"));
    const std::vector<std::string> privileges = {"SeRestorePrivilege", "SeBackupPrivilege", "SeSecurityPrivilege",
                                                 "SeTakeOwnershipPrivilege", "SeManageVolumePrivilege"};
    for (const auto& name : privileges) {
        // Looking the names up first makes an unknown one fail under this call's name, before the
        // token is changed.
        if (!platform::lookupPrivilegeValue(name))
            VL_THROW(1, failedCall(platform::getLastError(), "LookupPrivilegeValue"));
    }
    // No other call may come between this one and the check of the last error below: a partial
    // grant is told only there.
    if (!platform::adjustTokenPrivileges(privileges))
        VL_THROW(1, failedCall(platform::getLastError(), "AdjustTokenPrivileges"));
    // The call succeeds when only some were granted; the copy needs them all. The message keeps the call's name as
    // the engine has always spelled it here, so that searches of old logs still find it.
    if (platform::getLastError() == platform::ERROR_NOT_ALL_ASSIGNED)
        VL_THROW(1, failedCall(platform::ERROR_NOT_ALL_ASSIGNED, "AdjustTokenPrivilges"));
}

} // namespace

const PlatformState& platformState() { return gState; }

// After set-up the flag stays cleared until a reset, because later calls of initWindowsPlatform
// return early.
void clearPrivilegesEnabled() { gState.privilegesEnabled = false; }

PlatformState& platformStateForTesting() { return gState; }

void resetPlatformStateForTesting()
{
    std::lock_guard<std::mutex> hold(gInitLock);
    gState = PlatformState();
}

void initWindowsPlatform()
{
    std::lock_guard<std::mutex> hold(gInitLock);
    if (gState.initialised)
        return;
    // Built aside and published whole, so that a failed step leaves nothing half set.
    PlatformState state;
    platform::OsVersion version = platform::osVersion();
    // 6.0 gives false here but true for vistaOrLater; 6.1 and 10.0 give true for both.
    bool sevenOrLater = version.major > 6 || (version.major == 6 && version.minor > 0);
    state.largeFetch = sevenOrLater;
    state.emptyShortNameAllowed = sevenOrLater;
    state.vistaOrLater = version.major >= 6;
    // The platform layer offers every optional entry point.
    state.symbolicLinksAvailable = true;
    state.finalPathNameAvailable = true;
    state.setFileInformationAvailable = true;
    readRegistryFacts(state);
    enablePrivileges();
    state.privilegesEnabled = true;
    state.initialised = true;
    gState = state;
}
