/*
 * Answers Windows token questions from the Linux account of the process. processTokenUser turns
 * the effective uid into a SID string and lookupAccountSid reads that string back into a user and
 * a domain name, so the two must agree on its form. getUserNameExSamCompatible goes another way,
 * through the environment of the calling thread's token. Failures leave their code in the last
 * error, and output strings are written only on success.
 */
#include "hostagents/platform/process_token.h"

#include "hostagents/platform/accounts.h"
#include "hostagents/platform/computer_name.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/win32_errors.h"

#include <algorithm>
#include <pwd.h>
#include <unistd.h>

namespace platform {
namespace {

constexpr const char* kSystemSid = "S-1-5-18";
constexpr const char* kUserSidPrefix = "S-1-5-21-0-0-0-"; // followed by the Linux uid

// True means the caller must fail at once; the last error already holds the injected code.
bool tokenFaulted(const char* call)
{
    if (auto code = injectedFault(call)) {
        setLastError(*code);
        return true;
    }
    return false;
}

} // namespace

bool openProcessToken() { return !tokenFaulted("OpenProcessToken"); }

bool processTokenUser(std::string& sid)
{
    if (tokenFaulted("GetTokenInformation"))
        return false;
    // The effective uid decides, so a process that changed it is named by the account it now acts
    // as; uid 1000 gives S-1-5-21-0-0-0-1000.
    uid_t uid = ::geteuid();
    sid = uid == 0 ? kSystemSid : kUserSidPrefix + std::to_string(uid);
    return true;
}

bool lookupAccountSid(const std::string& sid, size_t nameSize, size_t domainSize, std::string& name,
                      std::string& domain)
{
    if (tokenFaulted("LookupAccountSid"))
        return false;
    std::string foundName, foundDomain;
    if (sid == kSystemSid) {
        foundName = "SYSTEM";
        foundDomain = "NT AUTHORITY";
    } else if (sid.rfind(kUserSidPrefix, 0) == 0) {
        uid_t uid = static_cast<uid_t>(std::stoul(sid.substr(std::char_traits<char>::length(kUserSidPrefix))));
        passwd entry{};
        passwd* result = nullptr;
        char buffer[4096];
        // An unknown uid comes back as 0 with a null result, so both are tested. entry.pw_name
        // points into buffer and is copied before that goes out of scope.
        if (::getpwuid_r(uid, &entry, buffer, sizeof(buffer), &result) != 0 || !result) {
            setLastError(1332); // ERROR_NONE_MAPPED
            return false;
        }
        foundName = entry.pw_name;
        if (!computerNameNetBios(foundDomain))
            foundDomain = "WORKGROUP";
    } else {
        setLastError(1332);
        return false;
    }
    // Each size must leave room for the terminator: SYSTEM needs 7 characters and NT AUTHORITY 13.
    if (foundName.size() + 1 > nameSize || foundDomain.size() + 1 > domainSize) {
        setLastError(ERROR_INSUFFICIENT_BUFFER);
        return false;
    }
    name = foundName;
    domain = foundDomain;
    return true;
}

bool lookupPrivilegeValue(const std::string& name)
{
    if (tokenFaulted("LookupPrivilegeValue"))
        return false;
    static const char* const known[] = {"SeRestorePrivilege",      "SeBackupPrivilege",
                                        "SeDebugPrivilege",        "SeTakeOwnershipPrivilege",
                                        "SeSecurityPrivilege",     "SeShutdownPrivilege",
                                        "SeManageVolumePrivilege", "SeImpersonatePrivilege",
                                        "SeTcbPrivilege",          "SeAssignPrimaryTokenPrivilege",
                                        "SeIncreaseQuotaPrivilege"};
    if (std::none_of(std::begin(known), std::end(known), [&](const char* k) { return name == k; })) {
        setLastError(ERROR_NO_SUCH_PRIVILEGE);
        return false;
    }
    return true;
}

bool adjustTokenPrivileges(const std::vector<std::string>& names)
{
    // tokenFaulted does not fit here, because an injected ERROR_NOT_ALL_ASSIGNED still returns
    // true.
    if (auto code = injectedFault("AdjustTokenPrivileges")) {
        setLastError(*code);
        return *code == ERROR_NOT_ALL_ASSIGNED;
    }
    // A true return does not tell whether the privileges are held, so the last error is set even
    // on full success, clearing any older code.
    setLastError(::geteuid() == 0 || names.empty() ? 0 : ERROR_NOT_ALL_ASSIGNED);
    return true;
}

bool getUserNameExSamCompatible(size_t bufferChars, std::wstring& name)
{
    if (tokenFaulted("GetUserNameExW"))
        return false;
    // The names every process of that token sees in its environment are the account's.
    std::string user, domain;
    for (const std::string& entry : accountEnvironment(threadToken())) {
        // 9 and 11 are the lengths of the two prefixes, so only the text after the equals sign is
        // kept.
        if (entry.rfind("USERNAME=", 0) == 0)
            user = entry.substr(9);
        else if (entry.rfind("USERDOMAIN=", 0) == 0)
            domain = entry.substr(11);
    }
    std::wstring whole = fromUtf8(domain + "\\" + user);
    // Counted in wide characters after the conversion, not in UTF-8 bytes.
    if (whole.size() + 1 > bufferChars) {
        setLastError(ERROR_MORE_DATA);
        return false;
    }
    name = whole;
    return true;
}

} // namespace platform
