#include "hostagents/zurozira/flr/scanfs/filesystem_scanner.h"

#include "hostagents/platform/last_error.h"
#include "hostagents/platform/process_token.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "rux/common/utils/encoding.h"
#include "rux/common/utils/string_utils.h"

namespace {

constexpr size_t kUserNameChars = 512;

// Why the account lacks the privilege, in the words that help its administrator: the built-in Administrator is
// filtered by Admin Approval mode, any other account may not be an administrator at all.
void logMissingBackupPrivilege()
{
    std::wstring user;
    if (!platform::getUserNameExSamCompatible(kUserNameChars, user)) {
        LOG_WARN("Insufficient privileges. GetUserNameEx failed: %s.\n", SystemError());
        return;
    }
    const std::string name = wideToUtf8(user);
    if (endsWithNoCase(name, "\\Administrator"))
        LOG_WARN("Insufficient privileges. Disable Admin Approval mode for the built-in Administrator account in the "
                 "Windows Group Policy.\n");
    else
        LOG_WARN("Insufficient privileges. Please ensure user %s is a local administrator on this VM and Admin "
                 "Approval Mode is disabled for all administrators in the Windows Group Policy.\n",
                 name);
}

} // namespace

bool enableBackupPrivilege()
{
    if (!platform::openProcessToken()) {
        LOG_WARN("OpenProcessToken failed: %s\n", SystemError());
        return false;
    }
    // The token stands for the process here: there is no handle to close on any path.
    const std::vector<std::string> privileges{"SeBackupPrivilege"};
    for (const std::string& name : privileges) {
        if (!platform::lookupPrivilegeValue(name)) {
            SystemError error;
            LOG_WARN("LookupPrivilegeValue(%s) failed: %s\n", name, error);
            return false;
        }
    }
    if (!platform::adjustTokenPrivileges(privileges)) {
        LOG_WARN("AdjustTokenPrivileges failed: %s\n", SystemError());
        return false;
    }
    if (platform::getLastError() != platform::ERROR_NOT_ALL_ASSIGNED)
        return true;
    logMissingBackupPrivilege();
    return false;
}
