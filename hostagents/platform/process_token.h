#pragma once
// The agent process's own token: the account it runs under and its privileges (OpenProcessToken,
// GetTokenInformation(TokenUser), LookupAccountSid, LookupPrivilegeValue, AdjustTokenPrivileges).
// Root runs as "NT AUTHORITY\SYSTEM" and holds every privilege; any other user runs as "<computer>\<user>" and
// holds none of the privileges an adjustment asks for.
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

constexpr uint32_t ERROR_NOT_ALL_ASSIGNED = 1300;
constexpr uint32_t ERROR_NO_SUCH_PRIVILEGE = 1313;

// Each step of reading the account, as its Windows call fails: false with the last error set. Fault names
// "OpenProcessToken", "GetTokenInformation", "LookupAccountSid".
bool openProcessToken();
bool processTokenUser(std::string& sid);
// The account of a SID on the local system, into buffers of the given sizes (characters, terminator included):
// ERROR_INSUFFICIENT_BUFFER when either does not fit.
bool lookupAccountSid(const std::string& sid, size_t nameSize, size_t domainSize, std::string& name,
                      std::string& domain);

// LookupPrivilegeValue: false (ERROR_NO_SUCH_PRIVILEGE) for a name the system does not know. Fault name
// "LookupPrivilegeValue".
bool lookupPrivilegeValue(const std::string& name);
// AdjustTokenPrivileges enabling every named privilege: false with the last error when the call fails; true with
// the last error 0, or ERROR_NOT_ALL_ASSIGNED when the process does not hold them all. Fault name
// "AdjustTokenPrivileges"; a fault of code ERROR_NOT_ALL_ASSIGNED is no failure but takes the privileges away
// (true, that last error), as for an account that lacks them.
bool adjustTokenPrivileges(const std::vector<std::string>& names);

// GetUserNameExW(NameSamCompatible): "<domain>\<user>" of the calling thread, that is of the account it
// impersonates (accounts.h; this computer's NetBIOS name as the domain of a local account), else of the process:
// "NT AUTHORITY\SYSTEM" for root, "<computer>\<user>" for another Linux user. ERROR_MORE_DATA when it does not
// fit in bufferChars characters with its terminator. Fault name "GetUserNameExW".
bool getUserNameExSamCompatible(size_t bufferChars, std::wstring& name);

} // namespace platform
