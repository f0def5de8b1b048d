/*
 * Gives the account that sqlcmd is logged on as the rights it needs on a file or folder.
 * accountIdentity() first decides whether that account runs as a user other than the agent's own;
 * if not, the functions succeed and change nothing. Otherwise grantAccountAccess() merges the
 * rights into the access list of an existing object, while appendAccountAccess() adds them to a
 * list that its caller holds.
 */
#include "hostagents/zurozira/sqlserver/sql_file_access.h"

#include "hostagents/platform/accounts.h"
#include "hostagents/platform/file_io.h"
#include "hostagents/platform/object_security.h"
#include "hostagents/platform/security_descriptor.h"
#include "hostagents/platform/system_handles.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

#include <algorithm>
#include <vector>

namespace {

// The account's Linux user when a child logged on as it runs as that user; empty otherwise.
std::string linuxUserOf(const std::string& userName)
{
    const size_t slash = userName.find('\\');
    // A name without a domain is looked up under ".", the usual sign for the local machine:
    // "DOM\svc" gives DOM and svc, "svc" gives "." and svc.
    const std::string domain = slash == std::string::npos ? "." : userName.substr(0, slash);
    const std::string name = slash == std::string::npos ? userName : userName.substr(slash + 1);
    platform::AccountRecord record;
    if (!platform::readAccount(domain, name, record))
        return std::string(); // no such account here: its log-on fails before sqlcmd starts
    return record.linuxUser;
}

// The identity children logged on as the account run as, when it is another than the agent's own (`separate`);
// false when it cannot be found.
bool accountIdentity(const std::string& userName, platform::Sid& user, platform::Sid& mask, bool& separate)
{
    // Cleared first, so that the early returns of true below mean there is nothing to grant; user
    // and mask must be read only when separate is set.
    separate = false;
    if (userName.empty())
        return true;
    const std::string linuxUser = linuxUserOf(userName);
    if (linuxUser.empty())
        return true;
    if (!platform::lookupAccountName(linuxUser, user) || !platform::convertStringSidToSid("S-1-22-3-0", mask)) {
        LOG_WARN("grantAccountAccess: no identity for %s\n", userName);
        return false;
    }
    separate = user != platform::tokenUserSid(); // else the child runs as the file's owner
    return true;
}

} // namespace

bool grantSqlcmdAccess(const std::wstring& path, const std::string& userName, bool write)
{
    // The rights are one or the other: write asks for the write rights alone and does not include
    // reading.
    return grantAccountAccess(path, userName, write ? platform::FILE_GENERIC_WRITE : platform::FILE_GENERIC_READ);
}

bool appendAccountAccess(const std::string& userName, uint32_t rights, std::vector<platform::Ace>& entries)
{
    platform::Sid user, mask;
    bool separate = false;
    if (!accountIdentity(userName, user, mask, separate))
        return false;
    // Both entries are needed, since the mask limits what a named user's entry can give. They are
    // appended without a search for earlier ones, and the list is left as it was when the identity
    // is not found.
    if (separate) {
        entries.push_back({platform::ACCESS_ALLOWED_ACE_TYPE, 0, rights, user});
        entries.push_back({platform::ACCESS_ALLOWED_ACE_TYPE, 0, rights, mask});
    }
    return true;
}

// Reads the object's access list, changes it in memory and writes it back whole, so the entries of
// others have to be carried through every step.
bool grantAccountAccess(const std::wstring& path, const std::string& userName, uint32_t rights)
{
    platform::Sid user, mask;
    bool separate = false;
    if (!accountIdentity(userName, user, mask, separate))
        return false;
    if (!separate)
        return true;

    platform::HANDLE file =
        platform::createFileW(path, platform::READ_CONTROL, platform::FILE_SHARE_READ, platform::OPEN_EXISTING,
                              platform::FILE_FLAG_BACKUP_SEMANTICS); // a folder too
    if (file == platform::INVALID_HANDLE_VALUE)
        return false;
    std::vector<uint8_t> descriptor(4096);
    uint32_t needed = 0;
    const bool read = platform::getUserObjectSecurity(file, platform::DACL_SECURITY_INFORMATION, descriptor.data(),
                                                      static_cast<uint32_t>(descriptor.size()), &needed);
    platform::closeHandle(file);
    platform::SecurityDescriptorParts parts;
    std::vector<platform::Ace> aces;
    // A descriptor without an access list is refused like an unreadable one, because there is
    // nothing to merge into.
    if (!read || !platform::parseSecurityDescriptor(descriptor.data(), descriptor.size(), parts) || !parts.dacl ||
        !platform::parseAcl(*parts.dacl, aces)) {
        LOG_WARN("grantAccountAccess: cannot read the access list of %s\n", platform::toUtf8(path));
        return false;
    }
    // The mode entry would set the group class (the mask) back to what it was; without it the mask entry decides.
    aces.erase(std::remove_if(aces.begin(), aces.end(),
                              [](const platform::Ace& ace) {
                                  std::string text;
                                  // rfind with position 0 tests only the start of the text. An
                                  // entry whose SID cannot be turned into text is kept.
                                  return platform::convertSidToStringSid(ace.sid, text) &&
                                         text.rfind("S-1-5-88-3-", 0) == 0;
                              }),
               aces.end());
    bool masked = false, entered = false;
    for (platform::Ace& ace : aces) {
        // Such an entry applies to children and not to the object itself, so it must neither
        // receive the rights nor count as the account's entry.
        if (ace.flags & platform::INHERIT_ONLY_ACE)
            continue;
        if (ace.sid == mask) {
            ace.mask |= rights;
            masked = true;
        } else if (ace.sid == user) {
            // Rights are added to those already there: an entry with read that is granted write
            // ends up with both, and a repeated grant changes nothing.
            ace.mask |= rights;
            entered = true;
        }
    }
    if (!entered) {
        platform::Ace entry;
        entry.mask = rights;
        entry.sid = user;
        aces.insert(aces.begin(), entry);
    }
    if (!masked) {
        platform::Ace limit;
        limit.mask = rights;
        limit.sid = mask;
        aces.push_back(limit);
    }
    const std::vector<uint8_t> dacl = platform::buildAcl(aces);
    // Only the access list is named as changed; the empty Sid stands in the place of an owner that
    // is not being set.
    if (!platform::setNamedSecurityInfo(path, platform::DACL_SECURITY_INFORMATION, platform::Sid(), &dacl)) {
        LOG_WARN("grantAccountAccess: cannot open %s to %s\n", platform::toUtf8(path), userName);
        return false;
    }
    return true;
}
