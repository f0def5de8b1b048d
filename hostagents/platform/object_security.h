#pragma once
// The security of files here as Windows security descriptors (GetUserObjectSecurity, SetUserObjectSecurity), and
// the accounts their SIDs name (LookupAccountSid, LookupAccountName, the caller's TokenUser).
//
// A file's descriptor stands for its owner, group, whole mode and POSIX ACLs:
//   owner   S-1-22-1-<uid>, with uid 0 as SYSTEM (S-1-5-18)
//   group   S-1-22-2-<gid>
//   DACL    one allowed ACE per entry of the access ACL (the mode's three entries when the file has no ACL), in the
//           ACL's order, then S-1-5-88-3-<mode> carrying the whole mode (set-id and sticky bits too) with no
//           rights; then the default ACL's entries as inherit-only ACEs (object and container inherit)
//   entries the file's owner OWNER RIGHTS (S-1-3-4), a named user its user SID, the file's group CREATOR GROUP
//           (S-1-3-1), a named group its group SID (BUILTIN\Administrators, S-1-5-32-544, stands for group 0), the
//           ACL mask S-1-22-3-0, everybody else Everyone (S-1-1-0);
//           rights: read FILE_GENERIC_READ, write FILE_GENERIC_WRITE, execute FILE_GENERIC_EXECUTE, all three
//           FILE_ALL_ACCESS
// Files have no SACL and no label. Applying a DACL reads it back the same way; an ACE for the descriptor's owner
// counts as the owner's entry when no OWNER RIGHTS ACE is given, and a DACL without the mode ACE keeps the file's
// set-id and sticky bits. A symbolic link takes an owner and group only (it has no mode or ACL of its own).
#include <cstdint>
#include <string>
#include <vector>

#include "hostagents/platform/accounts.h"
#include "hostagents/platform/handle.h"
#include "hostagents/platform/security_descriptor.h"

namespace platform {

// BUILTIN\Administrators.
constexpr const char* kAdministratorsSid = "S-1-5-32-544";

// GetUserObjectSecurity: the self-relative descriptor of the open file with the pieces the information bits name
// (SACL and label: none here) into buffer; ERROR_INSUFFICIENT_BUFFER with *lengthNeeded when it does not fit.
// Fault point "GetUserObjectSecurity".
bool getUserObjectSecurity(HANDLE file, uint32_t information, void* buffer, uint32_t length, uint32_t* lengthNeeded);
// SetUserObjectSecurity: owner and group (chown; ERROR_INVALID_OWNER for an owner that is no user here or that the
// caller may not give, ERROR_INVALID_PRIMARY_GROUP likewise for the group), then the ACLs and the mode from the
// DACL. A DACL the file cannot hold (a denied ACE, an account that is no user or group here) fails with
// ERROR_NOT_SUPPORTED or ERROR_NONE_MAPPED before anything changes, as does a SACL with entries. Fault point
// "SetUserObjectSecurity".
bool setUserObjectSecurity(HANDLE file, uint32_t information, const void* descriptor, size_t length);

// SetNamedSecurityInfoW on a file or folder (SE_FILE_OBJECT): the owner when the information bits name it, then the
// DACL, each applied as setUserObjectSecurity applies it. A final symbolic link is followed. Fault point
// "SetNamedSecurityInfo".
bool setNamedSecurityInfo(const std::wstring& path, uint32_t information, const Sid& owner,
                          const std::vector<uint8_t>* dacl);
// AccessCheck of the calling thread's user against a file's owner, ACL and mode, judged as for an account without
// root's override (a service account on Windows gets no more than the file's DACL grants it): granted says whether
// every right of desiredAccess (GENERIC_READ, GENERIC_WRITE, GENERIC_EXECUTE, GENERIC_ALL) is allowed. False with
// the last error when the file cannot be examined.
bool accessCheck(const std::wstring& path, uint32_t desiredAccess, bool& granted);

// Handing a file to another account of the host, as an ACE naming the account does on Windows: a named-user entry
// of the POSIX ACL for the token's Linux user. Windows lets any account pass through folders it may not open; Linux
// checks each folder on the way, so the folder that holds what is handed lets the account pass too. For a token of
// the caller's own user, or of no user of this host (its children run as the caller), nobody else is let in.
//
// The folder (a Windows path; made, mode 0700, when missing) must be the caller's own and no link: ERROR_ACCESS_DENIED
// otherwise. Its access ACL becomes exactly the owner's rwx and the account's x (pass, but not list); it carries no
// default ACL. For the caller's own user it is 0700 without ACLs. Fault point "PrepareHandoverFolder".
bool prepareHandoverFolder(const std::wstring& folder, const TokenHandle& token);
// Lets the token's account read one file: a regular file of one name that the caller owns, in a folder of the
// caller's own that nobody else may write. Its access ACL becomes exactly the owner's entry and the account's read.
// Nothing changes, and ERROR_ACCESS_DENIED is set, when the file or its folder is not as said or a folder on the way
// (the file's own included) does not let the account pass. Nothing changes for the caller's own user. Fault point
// "AllowAccountToRead".
bool allowAccountToRead(const std::wstring& file, const TokenHandle& token);

// The SID of the calling thread's user: its file-system identity, which decides what it may open.
Sid tokenUserSid();
// LookupAccountSidA on the local system: SYSTEM ("NT AUTHORITY"), the users and groups of this host ("Unix User",
// "Unix Group") and the well-known SIDs above; ERROR_NONE_MAPPED for any other SID.
bool lookupAccountSid(const Sid& sid, std::string& name, std::string& domain);
// LookupAccountNameA: "SYSTEM" (or "NT AUTHORITY\SYSTEM") is S-1-5-18 and "Administrators" (or
// "BUILTIN\Administrators") S-1-5-32-544 without a lookup; other names are users of this host (a computer account,
// "<name>$", is none); ERROR_NONE_MAPPED otherwise.
bool lookupAccountName(const std::string& name, Sid& sid);

} // namespace platform
