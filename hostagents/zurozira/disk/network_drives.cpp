// The drive letters that users of the host have mapped to network shares.
#include "hostagents/platform/registry_calls.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/platform/wmi_types.h"
#include "hostagents/zurozira/common/bstr_text.h"
#include "hostagents/zurozira/common/wmi_enumerator.h"
#include "hostagents/zurozira/common/wmi_instance.h"
#include "hostagents/zurozira/common/wmi_requestor.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "rux/common/utils/encoding.h"

#include <cctype>

namespace {

// Instance enumerations of WMI are tried this many times more after a failure.
constexpr int kNetworkDrivesEnumerationRetries = 4;
// Registry key names have at most 255 characters, so 256 leaves room for the terminating null.
constexpr uint32_t kUserKeyNameLength = 256;

// A failed connection or enumeration leaves the set as it was; the registry pass that follows does
// not depend on it.
void addMappedLogicalDisks(std::set<std::string>& drives)
{
    WmiRequestor requestor("root\\cimv2", "", "");
    if (!requestor.connect()) {
        LOG_WARN("Failed to connect to WMI namespace. Networked drives cannot be retrieved\n");
        return;
    }
    std::shared_ptr<WmiEnumerator> enumerator =
        requestor.enumerateInstances("Win32_MappedLogicalDisk", kNetworkDrivesEnumerationRetries);
    if (!enumerator)
        return;
    while (std::shared_ptr<WmiInstance> instance = enumerator->next(platform::WBEM_INFINITE)) {
        // A Name without a text form would otherwise end the whole operation (and the thread that asked); one odd
        // instance must not hide the other mapped drives.
        try {
            std::string name = instance->getStringProperty("Name");
            if (!name.empty())
                drives.insert(name);
        } catch (const ComError& error) {
            LOG_WARN("getAllUsersNetworkDrives - skipping a Win32_MappedLogicalDisk whose Name is not text: %s\n",
                     error.what());
        }
    }
}

// Each subkey of a user's "Network" key is named after the mapped letter, so a subkey "z" is added
// as "Z:".
void addUserNetworkKeys(const std::wstring& userKey, std::set<std::string>& drives)
{
    std::wstring path = userKey + L"\\Network";
    platform::HKEY network = nullptr;
    uint32_t result = platform::regOpenKeyExW(platform::RegistryRoot::Users, path, 0, platform::KEY_READ, &network);
    if (result != 0) {
        // A user who has no "Network" key is an ordinary case and is passed over without a
        // warning.
        if (result != platform::ERROR_FILE_NOT_FOUND) {
            SystemError error(static_cast<int32_t>(result));
            LOG_WARN("getAllUsersNetworkDrives - RegOpenKeyEx(HKEY_USERS, %s) failed: %s\n", wideToUtf8(path), error);
        }
        return;
    }
    for (uint32_t index = 0;; ++index) {
        wchar_t name[kUserKeyNameLength];
        // The length goes in as the buffer's capacity and comes back as the name's length, so it
        // has to be set again for each key.
        uint32_t length = kUserKeyNameLength;
        result = platform::regEnumKeyExW(network, index, name, &length);
        if (result != 0)
            break;
        std::string drive = wideToAnsiString(std::wstring(name, length)) + ":";
        // Upper case lets the set merge letters that differ only in case. The cast to unsigned
        // char is needed because toupper is undefined for negative char values.
        for (auto& c : drive)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        drives.insert(drive);
    }
    // The loop ends only on a nonzero result, and ERROR_NO_MORE_ITEMS is its normal end. After
    // another code the drives read so far stay in the set.
    if (result != platform::ERROR_NO_MORE_ITEMS) {
        SystemError error(static_cast<int32_t>(result));
        LOG_WARN("getAllUsersNetworkDrives - RegEnumKeyEx(HKEY_USERS, %s) failed: %s\n", wideToUtf8(path), error);
    }
    platform::regCloseKey(network);
}

} // namespace

// Merges two sources, and the set drops a drive that both report. A failure in either is logged
// and not returned, so an empty or short answer does not prove that nothing more is mapped.
std::set<std::string> OsdepVdsManager::getAllUsersNetworkDrives()
{
    std::set<std::string> drives;
    addMappedLogicalDisks(drives);

    platform::HKEY users = nullptr;
    // The empty subkey name opens HKEY_USERS itself, whose subkeys are the user profiles loaded at
    // the moment.
    uint32_t result = platform::regOpenKeyExW(platform::RegistryRoot::Users, L"", 0, platform::KEY_READ, &users);
    if (result == 0) {
        for (uint32_t index = 0;; ++index) {
            wchar_t name[kUserKeyNameLength];
            uint32_t length = kUserKeyNameLength;
            result = platform::regEnumKeyExW(users, index, name, &length);
            if (result != 0)
                break;
            addUserNetworkKeys(std::wstring(name, length), drives);
        }
        platform::regCloseKey(users);
    }
    // The result is either the failure of the open or the code that ended the loop, so this one
    // test covers both.
    if (result != platform::ERROR_NO_MORE_ITEMS) {
        SystemError error(static_cast<int32_t>(result));
        LOG_WARN("getAllUsersNetworkDrives - RegEnumKeyEx(HKEY_USERS) failed: %s\n", error);
    }
    return drives;
}
