#include "hostagents/platform/object_security.h"

#include "hostagents/platform/atomic_file.h"
#include "hostagents/platform/byte_order.h"
#include "hostagents/platform/call_failure.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/file_io.h"
#include "hostagents/platform/handle_status_scope.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/named_streams.h"
#include "hostagents/platform/path_at.h"
#include "hostagents/platform/path_mapping.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/platform/xattrs.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <initializer_list>
#include <map>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace platform {

namespace {

constexpr const char* kAccessAcl = "system.posix_acl_access";
constexpr const char* kDefaultAcl = "system.posix_acl_default";
// The kernel's xattr form of a POSIX ACL: a 32-bit version, then entries of tag (16 bits), permissions (16 bits)
// and id (32 bits), little-endian, sorted by tag and id.
constexpr uint32_t kPosixAclVersion = 2;
constexpr uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08, kMask = 0x10, kOther = 0x20;
constexpr uint32_t kUndefinedId = 0xFFFFFFFFu;

constexpr uint32_t kRead = 0x00120089, kWrite = 0x00120116, kExecute = 0x001200A0, kAll = 0x001F01FF;
constexpr uint32_t kGenericAll = 0x10000000, kGenericExecute = 0x20000000, kGenericWrite = 0x40000000,
                   kGenericRead = 0x80000000;
constexpr uint8_t kDefaultFlags = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE | INHERIT_ONLY_ACE;

struct PosixEntry {
    uint16_t tag = 0;
    uint16_t perm = 0;
    uint32_t id = kUndefinedId;

    bool operator==(const PosixEntry&) const = default;
};

Sid sidOf(const std::string& text)
{
    Sid sid;
    convertStringSidToSid(text, sid);
    return sid;
}

// The SIDs of every file's descriptor are built and read in their binary form: their texts would cost a conversion
// each way, several times for each file a copy makes.
Sid makeSid(uint64_t authority, std::initializer_list<uint32_t> subAuthorities)
{
    Sid sid(8 + 4 * subAuthorities.size(), 0);
    sid[0] = 1;
    sid[1] = static_cast<uint8_t>(subAuthorities.size());
    for (int i = 0; i < 6; ++i)
        sid[2 + i] = static_cast<uint8_t>(authority >> (8 * (5 - i)));
    size_t at = 8;
    for (uint32_t subAuthority : subAuthorities) {
        storeLe(sid.data() + at, subAuthority, 4);
        at += 4;
    }
    return sid;
}

// Whether a valid SID is S-1-<authority>-<prefix...>, and with id one number more, which id is given.
bool sidIs(const Sid& sid, uint64_t authority, std::initializer_list<uint32_t> prefix, uint32_t* id = nullptr)
{
    if (sid.empty() || sidLength(sid.data(), sid.size()) != sid.size() ||
        sid[1] != prefix.size() + (id != nullptr ? 1 : 0) || loadBe(sid.data() + 2, 6) != authority)
        return false;
    size_t at = 8;
    for (uint32_t subAuthority : prefix) {
        if (loadLe(sid.data() + at, 4) != subAuthority)
            return false;
        at += 4;
    }
    if (id != nullptr)
        *id = static_cast<uint32_t>(loadLe(sid.data() + at, 4));
    return true;
}

// SYSTEM is root.
Sid userSid(uint32_t uid) { return uid == 0 ? makeSid(5, {18}) : makeSid(22, {1, uid}); }
Sid groupSid(uint32_t gid) { return makeSid(22, {2, gid}); }

bool uidOf(const Sid& sid, uint32_t& uid)
{
    if (sidIs(sid, 5, {18})) {
        uid = 0;
        return true;
    }
    return sidIs(sid, 22, {1}, &uid);
}

// The number after a SID text's prefix, when the text is the prefix and one number.
bool idAfter(const std::string& text, const std::string& prefix, uint32_t& id)
{
    if (text.compare(0, prefix.size(), prefix) != 0 || text.size() == prefix.size())
        return false;
    std::string rest = text.substr(prefix.size());
    if (rest.find_first_not_of("0123456789") != std::string::npos || rest.size() > 10)
        return false;
    uint64_t value = std::stoull(rest);
    if (value > 0xFFFFFFFFu)
        return false;
    id = static_cast<uint32_t>(value);
    return true;
}

uint32_t rightsOf(uint16_t perm)
{
    if ((perm & 7) == 7)
        return kAll;
    return ((perm & 4) ? kRead : 0) | ((perm & 2) ? kWrite : 0) | ((perm & 1) ? kExecute : 0);
}

uint16_t permOf(uint32_t mask)
{
    uint16_t perm = 0;
    if (mask & (0x1 | kGenericRead | kGenericAll))
        perm |= 4;
    if (mask & (0x2 | kGenericWrite | kGenericAll))
        perm |= 2;
    if (mask & (0x20 | kGenericExecute | kGenericAll))
        perm |= 1;
    return perm;
}

bool readPosixAcl(int fd, const char* name, std::vector<PosixEntry>& entries)
{
    entries.clear();
    std::vector<uint8_t> value;
    bool present = false;
    if (!readXattr(fd, name, value, present))
        return false;
    if (!present || value.size() < 4 || loadLe(value.data(), 4) != kPosixAclVersion)
        return true;
    for (size_t at = 4; at + 8 <= value.size(); at += 8)
        entries.push_back({static_cast<uint16_t>(loadLe(value.data() + at, 2)),
                           static_cast<uint16_t>(loadLe(value.data() + at + 2, 2)),
                           static_cast<uint32_t>(loadLe(value.data() + at + 4, 4))});
    return true;
}

std::vector<uint8_t> posixAclBytes(const std::vector<PosixEntry>& entries)
{
    std::vector<uint8_t> out;
    appendLe(out, kPosixAclVersion, 4);
    for (const auto& entry : entries) {
        appendLe(out, entry.tag, 2);
        appendLe(out, entry.perm, 2);
        appendLe(out, entry.id, 4);
    }
    return out;
}

Ace aceFor(const PosixEntry& entry, uint8_t flags)
{
    Ace ace;
    ace.flags = flags;
    ace.mask = rightsOf(entry.perm);
    switch (entry.tag) {
    case kUserObj: ace.sid = makeSid(3, {4}); break; // OWNER RIGHTS
    case kUser: ace.sid = userSid(entry.id); break;
    case kGroupObj: ace.sid = makeSid(3, {1}); break; // CREATOR GROUP
    case kGroup: ace.sid = groupSid(entry.id); break;
    case kMask: ace.sid = makeSid(22, {3, 0}); break;
    default: ace.sid = makeSid(1, {0}); break; // Everyone
    }
    return ace;
}

// A file's ACLs (none for a symbolic link); false with errno set when one cannot be read.
bool readAcls(int fd, const struct stat& st, std::vector<PosixEntry>& access, std::vector<PosixEntry>& defaults)
{
    access.clear();
    defaults.clear();
    if (S_ISLNK(st.st_mode))
        return true;
    // Most files carry no ACL: one listing tells, where a read of each absent one would cost a call. A listing that
    // fails, or one of a file system that does not list ACLs, leaves both to be read.
    thread_local std::vector<std::string> names; // kept, with its strings' room, for the next file's listing
    const bool listedAll = listXattrNames(fd, names) && listingShowsAcls(st.st_dev, fd);
    auto has = [&](const char* name) {
        return !listedAll || std::find(names.begin(), names.end(), name) != names.end();
    };
    // Only a folder has a default ACL; some file systems refuse the question of a file (EACCES).
    return (!has(kAccessAcl) || readPosixAcl(fd, kAccessAcl, access)) &&
           (!S_ISDIR(st.st_mode) || !has(kDefaultAcl) || readPosixAcl(fd, kDefaultAcl, defaults));
}

// The DACL of a file: its access ACL (or the mode's entries), the mode, then the default ACL.
std::vector<uint8_t> daclOf(const struct stat& st, std::vector<PosixEntry> access,
                            const std::vector<PosixEntry>& defaults)
{
    if (access.empty())
        access = {{kUserObj, static_cast<uint16_t>((st.st_mode >> 6) & 7), kUndefinedId},
                  {kGroupObj, static_cast<uint16_t>((st.st_mode >> 3) & 7), kUndefinedId},
                  {kOther, static_cast<uint16_t>(st.st_mode & 7), kUndefinedId}};
    std::vector<Ace> aces;
    aces.reserve(access.size() + 1 + defaults.size());
    for (const auto& entry : access)
        aces.push_back(aceFor(entry, 0));
    Ace mode;
    mode.sid = makeSid(5, {88, 3, static_cast<uint32_t>(st.st_mode & 07777)});
    aces.push_back(mode);
    for (const auto& entry : defaults)
        aces.push_back(aceFor(entry, kDefaultFlags));
    return buildAcl(aces);
}

// The descriptor of a file's owner, group, mode and ACLs. The files of a tree mostly share all of them, and a copy
// asks every file's: the last one built on this thread is kept, with what it was built from.
struct BuiltDescriptor {
    bool built = false;
    uint32_t information = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    mode_t mode = 0;
    std::vector<PosixEntry> access, defaults;
    std::vector<uint8_t> bytes;

    bool holds(uint32_t asked, const struct stat& st, const std::vector<PosixEntry>& accessAcl,
               const std::vector<PosixEntry>& defaultAcl) const
    {
        return built && information == asked && uid == st.st_uid && gid == st.st_gid && mode == st.st_mode &&
               access == accessAcl && defaults == defaultAcl;
    }
};

const std::vector<uint8_t>& descriptorOf(uint32_t information, const struct stat& st,
                                         const std::vector<PosixEntry>& access, const std::vector<PosixEntry>& defaults)
{
    thread_local BuiltDescriptor last;
    if (last.holds(information, st, access, defaults))
        return last.bytes;
    SecurityDescriptorParts parts;
    if (information & OWNER_SECURITY_INFORMATION)
        parts.owner = userSid(st.st_uid);
    if (information & GROUP_SECURITY_INFORMATION)
        parts.group = groupSid(st.st_gid);
    if (information & DACL_SECURITY_INFORMATION) {
        parts.dacl = daclOf(st, access, defaults);
        parts.control |= SE_DACL_PRESENT;
    }
    last.built = false; // until every piece below is in place
    last.bytes = buildSecurityDescriptor(parts);
    last.information = information;
    last.uid = st.st_uid;
    last.gid = st.st_gid;
    last.mode = st.st_mode;
    last.access = access;
    last.defaults = defaults;
    last.built = true;
    return last.bytes;
}

// One ACL section (access or default) read from a DACL.
struct Section {
    std::map<std::pair<uint16_t, uint32_t>, uint16_t> perms; // (tag, id) -> permissions
    bool hasOwnerRights = false;
    std::vector<std::pair<Sid, uint16_t>> ownerSidEntries; // entries naming the owner's SID
    bool any = false;

    void add(uint16_t tag, uint32_t id, uint16_t perm)
    {
        perms[{tag, id}] |= perm;
        any = true;
    }
    uint16_t get(uint16_t tag) const
    {
        auto found = perms.find({tag, kUndefinedId});
        return found == perms.end() ? 0 : found->second;
    }
    bool extended() const
    {
        for (const auto& [key, perm] : perms)
            if (key.first == kUser || key.first == kGroup || key.first == kMask)
                return true;
        return false;
    }
    // The kernel's form: the three base entries always, the mask whenever a named entry is there.
    std::vector<PosixEntry> entries() const
    {
        std::vector<PosixEntry> out;
        uint16_t groupClass = get(kGroupObj);
        bool hasMask = perms.count({kMask, kUndefinedId}) != 0;
        for (const auto& [key, perm] : perms) {
            if (key.first == kUser || key.first == kGroup)
                groupClass |= perm;
        }
        for (uint16_t tag : {kUserObj, kUser, kGroupObj, kGroup, kMask, kOther}) {
            if (tag == kUser || tag == kGroup) {
                for (const auto& [key, perm] : perms)
                    if (key.first == tag)
                        out.push_back({tag, perm, key.second});
            } else if (tag == kMask) {
                if (extended())
                    out.push_back({kMask, hasMask ? get(kMask) : groupClass, kUndefinedId});
            } else {
                out.push_back({tag, get(tag), kUndefinedId});
            }
        }
        return out;
    }
};

// Reads a DACL into the access and default sections and the mode it carries; an error code, or 0.
uint32_t readDacl(const std::vector<uint8_t>& dacl, const Sid& owner, Section& access, Section& defaults,
                  std::optional<mode_t>& mode)
{
    std::vector<Ace> aces;
    if (!parseAcl(dacl, aces))
        return ERROR_INVALID_ACL;
    const bool ownerKnown = !owner.empty() && sidLength(owner.data(), owner.size()) == owner.size();
    static const Sid administrators = sidOf(kAdministratorsSid);
    for (const auto& ace : aces) {
        if (ace.type != ACCESS_ALLOWED_ACE_TYPE)
            return ERROR_NOT_SUPPORTED; // POSIX ACLs only grant
        bool inheritOnly = (ace.flags & INHERIT_ONLY_ACE) != 0;
        Section& section = inheritOnly ? defaults : access;
        uint16_t perm = permOf(ace.mask);
        uint32_t id = 0;
        if (sidIs(ace.sid, 5, {88, 3}, &id)) {
            if (!inheritOnly)
                mode = static_cast<mode_t>(id & 07777);
        } else if (sidIs(ace.sid, 3, {4})) {
            section.add(kUserObj, kUndefinedId, perm);
            section.hasOwnerRights = true;
        } else if (ownerKnown && ace.sid == owner) {
            section.ownerSidEntries.push_back({ace.sid, perm});
        } else if (sidIs(ace.sid, 3, {1})) {
            section.add(kGroupObj, kUndefinedId, perm);
        } else if (sidIs(ace.sid, 1, {0})) {
            section.add(kOther, kUndefinedId, perm);
        } else if (sidIs(ace.sid, 22, {3, 0})) {
            section.add(kMask, kUndefinedId, perm);
        } else if (uidOf(ace.sid, id)) {
            section.add(kUser, id, perm);
        } else if (sidIs(ace.sid, 22, {2}, &id)) {
            section.add(kGroup, id, perm);
        } else if (ace.sid == administrators) {
            section.add(kGroup, 0, perm); // the host's administrators are its group 0
        } else {
            return ERROR_NONE_MAPPED;
        }
    }
    // The owner's own SID stands for the owner's entry unless OWNER RIGHTS says it, as Windows grants the owner
    // what an ACE for its SID gives.
    for (Section* section : {&access, &defaults}) {
        for (const auto& [sid, perm] : section->ownerSidEntries) {
            uint32_t uid = 0;
            if (section->hasOwnerRights && uidOf(sid, uid))
                section->add(kUser, uid, perm);
            else
                section->add(kUserObj, kUndefinedId, perm);
        }
    }
    return 0;
}

// The descriptor's own calls first below: only one opened for its path only refuses them (EBADF), and is reached
// through its path. Asking for its kind first would cost every file a call.
bool refusedAsPathOnly(int rc, int fd) { return rc != 0 && errno == EBADF && isPathOnlyDescriptor(fd); }

// Sets or removes one ACL; changed tells whether the file may have changed (a removal of none changes nothing).
bool setAclXattr(int fd, const char* name, const std::vector<PosixEntry>* entries, bool& changed)
{
    changed = true;
    if (entries) {
        std::vector<uint8_t> value = posixAclBytes(*entries);
        int rc = ::fsetxattr(fd, name, value.data(), value.size(), 0);
        if (refusedAsPathOnly(rc, fd))
            rc = ::setxattr(descriptorPath(fd).c_str(), name, value.data(), value.size(), 0);
        return rc == 0;
    }
    // Asked first: a file system may take the removal of an ACL that is not there as a journalled change (ext4
    // does), and a file just made has none unless its folder passed one down.
    ssize_t size = ::fgetxattr(fd, name, nullptr, 0);
    if (size < 0 && errno == EBADF && isPathOnlyDescriptor(fd))
        size = ::getxattr(descriptorPath(fd).c_str(), name, nullptr, 0);
    if (size < 0 && errno == ENODATA) {
        changed = false;
        return true;
    }
    int rc = ::fremovexattr(fd, name);
    if (refusedAsPathOnly(rc, fd))
        rc = ::removexattr(descriptorPath(fd).c_str(), name);
    changed = rc == 0;
    return rc == 0 || errno == ENODATA || errno == ENOTSUP;
}

bool isGroupMember(gid_t gid)
{
    if (gid == static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))))
        return true;
    std::vector<gid_t> groups(static_cast<size_t>(std::max(::getgroups(0, nullptr), 0)));
    groups.resize(static_cast<size_t>(std::max(::getgroups(static_cast<int>(groups.size()), groups.data()), 0)));
    return std::find(groups.begin(), groups.end(), gid) != groups.end();
}

// setfsuid with an invalid id changes nothing and answers the current one.
uid_t fileSystemUser() { return static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))); }

// The POSIX ACL access check without the privileged override, for a user and the groups `member` says it is in: the
// owner's entry, else a named user's entry within the mask, else any matching group entry that holds every wanted
// bit, else the others' entry.
bool posixGrantsTo(const struct stat& st, const std::vector<PosixEntry>& acl, uint16_t wanted, uid_t uid,
                   const std::function<bool(gid_t)>& member)
{
    if (uid == st.st_uid)
        return ((st.st_mode >> 6) & wanted) == wanted;
    uint16_t mask = 7;
    for (const PosixEntry& entry : acl)
        if (entry.tag == kMask)
            mask = entry.perm;
    for (const PosixEntry& entry : acl)
        if (entry.tag == kUser && entry.id == uid)
            return (entry.perm & mask & wanted) == wanted;
    // Without an ACL the mode's group bits are the owning group's entry.
    std::vector<PosixEntry> entries = acl;
    if (entries.empty())
        entries.push_back({kGroupObj, static_cast<uint16_t>((st.st_mode >> 3) & 7), kUndefinedId});
    bool inGroup = false;
    for (const PosixEntry& entry : entries) {
        if ((entry.tag == kGroupObj && member(st.st_gid)) || (entry.tag == kGroup && member(entry.id))) {
            inGroup = true;
            if ((entry.perm & mask & wanted) == wanted)
                return true;
        }
    }
    return !inGroup && (st.st_mode & wanted) == wanted;
}

// The check for the calling thread's file-system user.
bool posixGrants(const struct stat& st, const std::vector<PosixEntry>& acl, uint16_t wanted)
{
    return posixGrantsTo(st, acl, wanted, fileSystemUser(), isGroupMember);
}

bool changeMode(int fd, mode_t mode)
{
    int rc = ::fchmod(fd, mode);
    if (refusedAsPathOnly(rc, fd))
        rc = ::chmod(descriptorPath(fd).c_str(), mode);
    return rc == 0;
}

// The Linux user a token's children run as, when it is not the caller's own.
const RunAsIdentity* otherUserOf(const TokenHandle& token)
{
    if (!token || !token->linuxIdentity || token->linuxIdentity->uid == fileSystemUser())
        return nullptr;
    return &*token->linuxIdentity;
}

// Whether the user may pass through the folder and every folder above it, as the kernel resolves the path for it.
bool userPassesTo(const std::string& hostFolder, const RunAsIdentity& user)
{
    if (user.uid == 0)
        return true; // root passes wherever it goes
    char* resolved = ::realpath(hostFolder.c_str(), nullptr);
    if (!resolved)
        return failWithErrno();
    const std::string path = resolved;
    std::free(resolved);
    std::vector<std::string> folders = {"/"};
    for (size_t at = path.find('/', 1); folders.back() != path; at = path.find('/', at + 1))
        folders.push_back(path.substr(0, at));
    auto member = [&](gid_t gid) {
        return gid == user.gid || std::find(user.groups.begin(), user.groups.end(), gid) != user.groups.end();
    };
    for (const std::string& folder : folders) {
        const int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        struct stat st {};
        std::vector<PosixEntry> acl;
        const bool examined = fd >= 0 && ::fstat(fd, &st) == 0 && readPosixAcl(fd, kAccessAcl, acl);
        const int error = errno;
        if (fd >= 0)
            ::close(fd);
        if (!examined) {
            errno = error;
            return failWithErrno();
        }
        if (!posixGrantsTo(st, acl, 1, user.uid, member))
            return failWithCode(ERROR_ACCESS_DENIED);
    }
    return true;
}

// An access ACL of the owner's entry and one named user's, nothing for anybody else.
std::vector<PosixEntry> ownerAndUser(uint16_t ownerPerm, uid_t uid, uint16_t userPerm)
{
    return {{kUserObj, ownerPerm, kUndefinedId},
            {kUser, userPerm, uid},
            {kGroupObj, 0, kUndefinedId},
            {kMask, userPerm, kUndefinedId},
            {kOther, 0, kUndefinedId}};
}

// The Linux path of what a handover call works on, after the call's fault point; empty, with the last error set,
// when the call fails.
std::string handoverPath(const char* call, const std::wstring& path)
{
    if (auto fault = injectedFault(call)) {
        failWithCode(*fault);
        return {};
    }
    const std::string host = hostPath(path);
    if (host.empty())
        failWithCode(ERROR_INVALID_NAME);
    return host;
}

// The entry itself (a final link is not followed), opened for a change of its ACL when it is of the kind given and
// the caller's own; a file also of one name only, as a second one could be in a folder others can pass. -1 with the
// last error set otherwise (ERROR_ACCESS_DENIED for an entry that is not as said).
int openOwnEntry(const std::string& host, mode_t kind, struct stat& st)
{
    const PathAt at(host);
    const int fd = at.reached() ? ::openat(at.at(), at.name(), O_PATH | O_NOFOLLOW | O_CLOEXEC) : -1;
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        failWithErrno();
    } else if ((st.st_mode & S_IFMT) != kind || st.st_uid != fileSystemUser() ||
               (kind == S_IFREG && st.st_nlink != 1)) {
        failWithCode(ERROR_ACCESS_DENIED);
    } else {
        return fd;
    }
    if (fd >= 0)
        ::close(fd);
    return -1;
}

// Closes a descriptor after a change through it: true when the change was done, else false with the last error
// from the change's errno.
bool closeAfter(int fd, bool done)
{
    const int error = errno;
    ::close(fd);
    errno = error;
    return done || failWithErrno();
}

// What a descriptor asks of a file, read from its bytes: an owner and group (-1 for none), and, when its DACL is to
// be set, the access and default ACLs and the mode it gives.
struct SecurityPlan {
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    bool setDacl = false;
    bool extended = false; // the access ACL holds more than the mode's entries
    std::vector<PosixEntry> accessEntries;
    bool anyDefaults = false;
    std::vector<PosixEntry> defaultEntries;
    std::optional<mode_t> mode; // the mode the DACL names, if it names one
    mode_t permissionBits = 0;  // else the permission bits its entries give
};

// Reads the descriptor for a file of this owner; false with the last error set when it cannot be applied.
bool readPlan(uint32_t information, const uint8_t* descriptor, size_t length, uid_t fileOwner, bool isLink,
              SecurityPlan& plan)
{
    SecurityDescriptorParts parts;
    if (!parseSecurityDescriptor(descriptor, length, parts))
        return false;
    if ((information & OWNER_SECURITY_INFORMATION) && !parts.owner.empty()) {
        uint32_t id = 0;
        if (!uidOf(parts.owner, id))
            return failWithCode(ERROR_INVALID_OWNER);
        plan.uid = id;
    }
    if ((information & GROUP_SECURITY_INFORMATION) && !parts.group.empty()) {
        uint32_t id = 0;
        if (!sidIs(parts.group, 22, {2}, &id))
            return failWithCode(ERROR_INVALID_PRIMARY_GROUP);
        plan.gid = id;
    }
    if ((information & SACL_SECURITY_INFORMATION) && (parts.control & SE_SACL_PRESENT) && parts.sacl) {
        std::vector<Ace> aces;
        if (!parseAcl(*parts.sacl, aces))
            return false;
        if (!aces.empty())
            return failWithCode(ERROR_NOT_SUPPORTED); // no auditing here
    }
    plan.setDacl = (information & DACL_SECURITY_INFORMATION) && (parts.control & SE_DACL_PRESENT) && !isLink;
    if (!plan.setDacl)
        return true;
    Section access, defaults;
    if (parts.dacl) {
        Sid owner = plan.uid != static_cast<uid_t>(-1) ? parts.owner : userSid(fileOwner);
        if (uint32_t code = readDacl(*parts.dacl, owner, access, defaults, plan.mode))
            return failWithCode(code);
    } else {
        // A null DACL grants everybody everything.
        for (uint16_t tag : {kUserObj, kGroupObj, kOther})
            access.add(tag, kUndefinedId, 7);
    }
    plan.extended = access.extended();
    plan.accessEntries = access.entries();
    plan.anyDefaults = defaults.any;
    plan.defaultEntries = defaults.entries();
    const uint16_t groupBits =
        plan.extended ? plan.accessEntries[plan.accessEntries.size() - 2].perm : access.get(kGroupObj);
    plan.permissionBits = static_cast<mode_t>(access.get(kUserObj) << 6 | groupBits << 3 | access.get(kOther));
    return true;
}

// A copy applies nearly the same descriptor to every file it makes: the last plan read on this thread is kept, with
// the bytes and the file's owner and kind it was read for. Null, with the last error set, for a descriptor that
// cannot be applied.
const SecurityPlan* planOf(uint32_t information, const uint8_t* descriptor, size_t length, uid_t fileOwner, bool isLink)
{
    struct Kept {
        bool read = false;
        uint32_t information = 0;
        uid_t fileOwner = 0;
        bool isLink = false;
        std::vector<uint8_t> bytes;
        SecurityPlan plan;
    };
    thread_local Kept last;
    if (last.read && last.information == information && last.fileOwner == fileOwner && last.isLink == isLink &&
        last.bytes.size() == length && (length == 0 || std::memcmp(last.bytes.data(), descriptor, length) == 0))
        return &last.plan;
    last.read = false;
    last.plan = SecurityPlan();
    if (!readPlan(information, descriptor, length, fileOwner, isLink, last.plan))
        return nullptr;
    last.information = information;
    last.fileOwner = fileOwner;
    last.isLink = isLink;
    last.bytes.assign(descriptor, descriptor + length);
    last.read = true;
    return &last.plan;
}

} // namespace

bool getUserObjectSecurity(HANDLE file, uint32_t information, void* buffer, uint32_t length, uint32_t* lengthNeeded)
{
    if (lengthNeeded)
        *lengthNeeded = 0;
    int fd = fdFromHandle(file);
    if (fd < 0)
        return failWithCode(ERROR_INVALID_HANDLE);
    if (auto fault = injectedFault("GetUserObjectSecurity"))
        return failWithCode(*fault);
    // Through a stream's handle: its file's.
    fd = streamFileDescriptor(fd);
    struct stat st {};
    if (!descriptorStatus(fd, st))
        return failWithErrno();
    thread_local std::vector<PosixEntry> access, defaults;
    access.clear();
    defaults.clear();
    if ((information & DACL_SECURITY_INFORMATION) && !readAcls(fd, st, access, defaults))
        return failWithErrno();
    const std::vector<uint8_t>& bytes = descriptorOf(information, st, access, defaults);
    if (lengthNeeded)
        *lengthNeeded = static_cast<uint32_t>(bytes.size());
    if (buffer == nullptr || length < bytes.size())
        return failWithCode(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(buffer, bytes.data(), bytes.size());
    return true;
}

bool setUserObjectSecurity(HANDLE file, uint32_t information, const void* descriptor, size_t length)
{
    int fd = fdFromHandle(file);
    if (fd < 0)
        return failWithCode(ERROR_INVALID_HANDLE);
    if (auto fault = injectedFault("SetUserObjectSecurity"))
        return failWithCode(*fault);
    // Through a stream's handle: its file's.
    fd = streamFileDescriptor(fd);
    struct stat st {};
    if (!scopedStatus(fd, st))
        return failWithErrno();
    // Everything is checked before anything changes.
    const SecurityPlan* plan =
        planOf(information, static_cast<const uint8_t*>(descriptor), length, st.st_uid, S_ISLNK(st.st_mode));
    if (!plan)
        return false;

    // Whether anything below may have moved the mode away from st's.
    bool changed = false;
    bool changeOwner = plan->uid != static_cast<uid_t>(-1) && plan->uid != st.st_uid;
    bool changeGroup = plan->gid != static_cast<gid_t>(-1) && plan->gid != st.st_gid;
    if (changeOwner || changeGroup) {
        if (::fchownat(fd, "", changeOwner ? plan->uid : static_cast<uid_t>(-1),
                       changeGroup ? plan->gid : static_cast<gid_t>(-1), AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == EPERM)
                return failWithCode(changeOwner ? ERROR_INVALID_OWNER : ERROR_INVALID_PRIMARY_GROUP);
            return failWithErrno();
        }
        changed = true;
        forgetScopedStatus(fd);
    }
    if (S_ISLNK(st.st_mode))
        return true;
    mode_t wanted = st.st_mode & 07777;
    if (plan->setDacl) {
        bool aclChanged = false;
        // A write that fails may have set the permission bits all the same.
        if (!setAclXattr(fd, kAccessAcl, plan->extended ? &plan->accessEntries : nullptr, aclChanged)) {
            forgetScopedStatus(fd);
            return failWithErrno();
        }
        changed = changed || aclChanged;
        if (S_ISDIR(st.st_mode)) {
            if (!setAclXattr(fd, kDefaultAcl, plan->anyDefaults ? &plan->defaultEntries : nullptr, aclChanged)) {
                forgetScopedStatus(fd);
                return failWithErrno();
            }
            changed = changed || aclChanged;
        }
        wanted = plan->mode ? *plan->mode : (st.st_mode & 07000) | plan->permissionBits;
    }
    // Last: a change of owner clears the set-id bits, and an ACL written sets the permission bits (when nothing
    // changed, the mode is st's).
    struct stat now = st;
    if (changed) {
        forgetScopedStatus(fd);
        if (!scopedStatus(fd, now))
            return failWithErrno();
    }
    if ((now.st_mode & 07777) != wanted) {
        if (!changeMode(fd, wanted)) {
            forgetScopedStatus(fd);
            return failWithErrno();
        }
        keepScopedMode(fd, wanted);
    }
    return true;
}

bool setNamedSecurityInfo(const std::wstring& path, uint32_t information, const Sid& owner,
                          const std::vector<uint8_t>* dacl)
{
    if (auto fault = injectedFault("SetNamedSecurityInfo"))
        return failWithCode(*fault);
    SecurityDescriptorParts parts;
    if (information & OWNER_SECURITY_INFORMATION)
        parts.owner = owner;
    if (information & DACL_SECURITY_INFORMATION) {
        parts.control |= SE_DACL_PRESENT;
        if (dacl)
            parts.dacl = *dacl;
    }
    const std::vector<uint8_t> descriptor = buildSecurityDescriptor(parts);
    HANDLE object =
        createFileW(path, READ_CONTROL | WRITE_DAC | WRITE_OWNER,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    if (object == INVALID_HANDLE_VALUE)
        return false;
    const bool done =
        setUserObjectSecurity(object, information & (OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION),
                              descriptor.data(), descriptor.size());
    ErrorPreserver keep;
    closeHandle(object);
    return done;
}

bool accessCheck(const std::wstring& path, uint32_t desiredAccess, bool& granted)
{
    granted = false;
    if (pastWindowsPathLimit(path))
        return failWithCode(ERROR_FILENAME_EXCED_RANGE);
    const std::string host = hostPath(path);
    if (host.empty())
        return failWithCode(ERROR_INVALID_NAME);
    const PathAt at(host);
    int fd = at.reached() ? ::openat(at.at(), at.name(), O_PATH | O_CLOEXEC) : -1;
    if (fd < 0)
        return failWithErrno();
    struct stat st {};
    std::vector<PosixEntry> acl;
    const bool examined = ::fstat(fd, &st) == 0 && readPosixAcl(fd, kAccessAcl, acl);
    const int error = errno;
    ::close(fd);
    if (!examined) {
        errno = error;
        return failWithErrno();
    }
    granted = posixGrants(st, acl, permOf(desiredAccess));
    return true;
}

bool prepareHandoverFolder(const std::wstring& folder, const TokenHandle& token)
{
    const std::string host = handoverPath("PrepareHandoverFolder", folder);
    if (host.empty())
        return false;
    if (int error = makeDirectories(host, 0700)) {
        errno = error;
        return failWithErrno();
    }
    struct stat st {};
    const int fd = openOwnEntry(host, S_IFDIR, st);
    if (fd < 0)
        return false;
    const RunAsIdentity* user = otherUserOf(token);
    bool changed = false;
    bool done = false;
    if (user) {
        // The whole ACL is written at once: a run of the same account using the folder now never finds it shut.
        const std::vector<PosixEntry> entries = ownerAndUser(7, user->uid, 1);
        done = setAclXattr(fd, kAccessAcl, &entries, changed);
    } else {
        // The mode first: with an ACL it sets the mask, so no entry lets anybody in while the ACL is taken away.
        done = ((st.st_mode & 07777) == 0700 || changeMode(fd, 0700)) && setAclXattr(fd, kAccessAcl, nullptr, changed);
    }
    return closeAfter(fd, done && setAclXattr(fd, kDefaultAcl, nullptr, changed));
}

bool allowAccountToRead(const std::wstring& file, const TokenHandle& token)
{
    const std::string host = handoverPath("AllowAccountToRead", file);
    if (host.empty())
        return false;
    const RunAsIdentity* user = otherUserOf(token);
    if (!user)
        return true;
    // The folder first: whoever else could write it could put another file in this one's place.
    const size_t slash = host.rfind('/');
    const std::string folder = slash == 0 ? "/" : host.substr(0, slash);
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0)
        return failWithErrno();
    if (st.st_uid != fileSystemUser() || (st.st_mode & 022) != 0)
        return failWithCode(ERROR_ACCESS_DENIED);
    if (!userPassesTo(folder, *user))
        return false;
    const int fd = openOwnEntry(host, S_IFREG, st);
    if (fd < 0)
        return false;
    const std::vector<PosixEntry> entries = ownerAndUser(static_cast<uint16_t>((st.st_mode >> 6) & 7), user->uid, 4);
    bool changed = false;
    return closeAfter(fd, setAclXattr(fd, kAccessAcl, &entries, changed));
}

Sid tokenUserSid() { return userSid(fileSystemUser()); }

bool lookupAccountSid(const Sid& sid, std::string& name, std::string& domain)
{
    std::string text;
    if (!convertSidToStringSid(sid, text))
        return false;
    static const struct {
        const char* sid;
        const char* domain;
        const char* name;
    } kKnown[] = {{"S-1-5-18", "NT AUTHORITY", "SYSTEM"},
                  {"S-1-1-0", "", "Everyone"},
                  {"S-1-3-1", "", "CREATOR GROUP"},
                  {"S-1-3-4", "", "OWNER RIGHTS"},
                  {kAdministratorsSid, "BUILTIN", "Administrators"}};
    for (const auto& known : kKnown) {
        if (text == known.sid) {
            name = known.name;
            domain = known.domain;
            return true;
        }
    }
    uint32_t id = 0;
    std::vector<char> buffer(16384);
    if (idAfter(text, "S-1-22-1-", id)) {
        struct passwd entry {};
        struct passwd* found = nullptr;
        if (::getpwuid_r(id, &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
            name = found->pw_name;
            domain = "Unix User";
            return true;
        }
    } else if (idAfter(text, "S-1-22-2-", id)) {
        struct group entry {};
        struct group* found = nullptr;
        if (::getgrgid_r(id, &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
            name = found->gr_name;
            domain = "Unix Group";
            return true;
        }
    }
    return failWithCode(ERROR_NONE_MAPPED);
}

bool lookupAccountName(const std::string& name, Sid& sid)
{
    if (name == "SYSTEM" || name == "NT AUTHORITY\\SYSTEM") {
        sid = userSid(0);
        return true;
    }
    if (name == "Administrators" || name == "BUILTIN\\Administrators") {
        sid = sidOf(kAdministratorsSid);
        return true;
    }
    std::string user = name.compare(0, 10, "Unix User\\") == 0 ? name.substr(10) : name;
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
        sid = userSid(found->pw_uid);
        return true;
    }
    return failWithCode(ERROR_NONE_MAPPED);
}

} // namespace platform
