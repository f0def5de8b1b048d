/*
 * Answers the WNet calls from small text files and the folders that stand for shares. The files
 * are read afresh at each call and nothing is cached, so an edit or a vanished folder shows at the
 * next call; only an open enumeration keeps a snapshot. Drive queries go through readRemembered
 * and, where the drive must be connected, shareReachable. Connecting goes through splitShare,
 * isDirectory and accepts before the connection table is rewritten. Results are returned as error
 * codes, with 0 for success, and the last error is not set here.
 */
#include "hostagents/platform/network_connections.h"

#include "hostagents/platform/accounts.h"
#include "hostagents/platform/atomic_file.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/path_mapping.h"
#include "hostagents/platform/platform_root.h"
#include "hostagents/platform/win32_errors.h"
#include "rux/common/utils/string_utils.h"

#include <cctype>
#include <cstring>
#include <sstream>
#include <sys/stat.h>

namespace platform {

namespace {

// Logon type of a network log-on (LOGON32_LOGON_NETWORK): the credentials are checked, nothing else.
constexpr int kLogonNetwork = 3;

// One accepted line of the remembered connections. readRemembered guarantees that localName is a
// letter and a colon and that remoteName is not empty, but remoteName need not have the form of a
// share.
struct Remembered {
    std::string localName;  // "Z:"
    std::string remoteName; // "\\server\share"
};

// Folds case byte by byte, for comparing names. The cast to unsigned char is needed because
// toupper is undefined for negative char values.
std::string upperText(std::string text)
{
    for (auto& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// stat follows symbolic links, so a link to a folder counts as one. An empty path is false without
// asking the file system.
bool isDirectory(const std::string& linuxPath)
{
    struct stat st {};
    return !linuxPath.empty() && ::stat(linuxPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A server or share name that names one folder and nothing else.
bool isPlainShareName(const std::string& name)
{
    // The explicit length 3 makes the search include the NUL character, which would otherwise end
    // the set. Refusing separators and dot names keeps a name to one path component, which
    // acceptedUsers relies on when it builds a path from it.
    return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\\0", 0, 3) == std::string::npos;
}

// "\\server\share[\...]" split into server and share; false for anything else.
bool splitShare(const std::string& remote, std::string& server, std::string& share)
{
    // Five characters is the shortest possible form, "\\a\b".
    if (remote.size() < 5 || remote.compare(0, 2, "\\\\") != 0)
        return false;
    size_t slash = remote.find('\\', 2);
    if (slash == std::string::npos)
        return false;
    // For "\\srv\docs\sub", slash is 5 and end is 10, which gives server "srv" and share "docs".
    // Without a third separator the share runs to the end of the text.
    size_t end = remote.find('\\', slash + 1);
    server = remote.substr(2, slash - 2);
    share = remote.substr(slash + 1, end == std::string::npos ? std::string::npos : end - slash - 1);
    return isPlainShareName(server) && isPlainShareName(share);
}

// Decides whether a remembered drive counts as connected. The form is checked first, so hostPath
// sees only texts that begin with a plain server and share.
bool shareReachable(const std::string& remote)
{
    std::string server, share;
    return splitShare(remote, server, share) && isDirectory(hostPath(remote));
}

// A missing or unreadable file gives an empty list, the same as no remembered drives. Malformed
// lines are skipped one by one, and file order and repeated drive letters are kept.
std::vector<Remembered> readRemembered()
{
    std::vector<Remembered> entries;
    std::string text;
    if (!readWholeFile(platformPath("network/remembered.conf"), text))
        return entries;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        line = trim(line);
        size_t eq = line.find('=');
        if (line.empty() || line[0] == '#' || eq == std::string::npos)
            continue;
        // Only the drive name is folded to upper case; the remote name keeps its spelling for the
        // callers that return it.
        Remembered entry{upperText(trim(line.substr(0, eq))), trim(line.substr(eq + 1))};
        if (entry.localName.size() == 2 && std::isalpha(static_cast<unsigned char>(entry.localName[0])) &&
            entry.localName[1] == ':' && !entry.remoteName.empty())
            entries.push_back(entry);
    }
    return entries;
}

// The accounts a share accepts, from its .conf; empty when it has none.
std::vector<std::string> acceptedUsers(const std::string& server, const std::string& share)
{
    std::vector<std::string> users;
    std::string text;
    if (!readWholeFile(platformPath("network/shares/" + server + "/" + share + ".conf"), text))
        return users;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        line = trim(line);
        // The key must match exactly, with no space before the equals sign. Several such lines add
        // up, and empty items between commas are dropped, so an empty user name can never match.
        if (line.compare(0, 6, "users=") != 0)
            continue;
        std::istringstream list(line.substr(6));
        std::string user;
        while (std::getline(list, user, ','))
            if (!trim(user).empty())
                users.push_back(upperText(trim(user)));
    }
    return users;
}

// Two checks must both pass: the share lists the user, and the accounts store takes the password.
// The list is compared with the whole name as given, so a listed "CORP\ann" does not match a plain
// "ann".
bool accepts(const std::string& server, const std::string& share, const std::string& user, const std::string& password)
{
    std::vector<std::string> users = acceptedUsers(server, share);
    bool listed = false;
    for (const std::string& accepted : users)
        listed = listed || accepted == upperText(user);
    if (!listed)
        return false;
    // A name without a backslash is looked up in domain "."; "CORP\ann" becomes domain "CORP" and
    // name "ann".
    std::string name = user, domain = ".";
    size_t slash = user.find('\\');
    if (slash != std::string::npos) {
        domain = user.substr(0, slash);
        name = user.substr(slash + 1);
    }
    TokenHandle token;
    bool ok = accounts().logonUser(name, &domain, password, kLogonNetwork, kProviderDefault, token);
    // The log-on serves only to check the password, so its token is closed at once and would leak
    // otherwise.
    if (ok)
        accounts().closeToken(token);
    return ok;
}

// Path below the platform root, shared by the reader and the writer of the table.
const char* const kConnectionTable = "network/connections.conf";

// The temporary connections, "remote=user" a line, in the order they were made.
std::vector<std::pair<std::string, std::string>> readConnections()
{
    std::vector<std::pair<std::string, std::string>> connections;
    std::string text;
    if (!readWholeFile(platformPath(kConnectionTable), text))
        return connections;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // The first equals sign separates remote from user. Neither part is trimmed, so a row that
        // is read and written back stays as it was.
        size_t eq = line.find('=');
        if (line.empty() || line[0] == '#' || eq == std::string::npos)
            continue;
        connections.emplace_back(line.substr(0, eq), line.substr(eq + 1));
    }
    return connections;
}

// Replaces the whole table, so callers must pass every row they want to keep. The heading line
// starts with "#", which readConnections skips. Any failure of the write becomes
// ERROR_WRITE_FAULT.
uint32_t writeConnections(const std::vector<std::pair<std::string, std::string>>& connections)
{
    std::string text = "# temporary share connections: remote=user\n";
    for (const auto& connection : connections)
        text += connection.first + "=" + connection.second + "\n";
    return writeFileAtomically(platformPath(kConnectionTable), text, 0600) == 0 ? 0 : ERROR_WRITE_FAULT;
}

} // namespace

// State behind an enumeration handle: the entries taken at the open and the index of the next one
// to hand out. It is created by wnetOpenEnumW and freed by wnetCloseEnum.
struct NetEnumeration {
    std::vector<Remembered> entries;
    size_t next = 0;
};

// The handle is set to null before any later check, so a failed open leaves the caller no stale
// pointer. A successful open, even with no entries, must be paired with wnetCloseEnum.
uint32_t wnetOpenEnumW(uint32_t scope, uint32_t type, uint32_t /*usage*/, const void* /*container*/,
                       NetEnumHandle* handle)
{
    if (!handle)
        return ERROR_INVALID_PARAMETER;
    *handle = nullptr;
    if (auto fault = injectedFault("WNetOpenEnumW"))
        return *fault;
    if (scope != RESOURCE_REMEMBERED && scope != RESOURCE_CONNECTED)
        return ERROR_NOT_SUPPORTED;
    if (type != RESOURCETYPE_ANY && type != RESOURCETYPE_DISK)
        return ERROR_INVALID_PARAMETER;
    auto* enumeration = new NetEnumeration;
    // Whether a share is reachable is tested here, once; a folder that disappears later stays in
    // the snapshot.
    for (const Remembered& entry : readRemembered())
        if (scope == RESOURCE_REMEMBERED || shareReachable(entry.remoteName))
            enumeration->entries.push_back(entry);
    *handle = enumeration;
    return 0;
}

uint32_t wnetEnumResourceA(NetEnumHandle handle, uint32_t* count, void* buffer, uint32_t* bufferSize)
{
    if (!handle)
        return ERROR_INVALID_HANDLE;
    if (!count || !bufferSize || (!buffer && *bufferSize))
        return ERROR_INVALID_PARAMETER;
    if (auto fault = injectedFault("WNetEnumResourceA"))
        return *fault;
    // Tested before the buffer size, so a finished enumeration reports its end even with a
    // zero-length buffer.
    if (handle->next >= handle->entries.size())
        return ERROR_NO_MORE_ITEMS;
    // Records first, from the start of the buffer; their texts from its end downwards, as the provider packs them.
    auto* base = static_cast<char*>(buffer);
    size_t records = 0, textEnd = *bufferSize;
    uint32_t wanted = *count;
    uint32_t returned = 0;
    while (handle->next < handle->entries.size() && returned < wanted) {
        const Remembered& entry = handle->entries[handle->next];
        size_t texts = entry.localName.size() + 1 + entry.remoteName.size() + 1;
        // Adds up the records including this one, the texts already packed and the new texts. With
        // 48-byte records, as on 64-bit Linux, "Z:" and "\\srv\docs" need 48 + 14 = 62 bytes, and
        // a second such entry brings it to 96 + 28 = 124. A 100-byte buffer therefore returns one
        // entry.
        size_t needed = (returned + 1) * sizeof(NetResourceA) + (*bufferSize - textEnd) + texts;
        if (needed > *bufferSize) {
            // Nothing was consumed, so the caller can retry with a buffer of the reported size and
            // get this same entry. If earlier entries did fit, the call succeeds with those and
            // the next call goes on from here.
            if (returned == 0) {
                *bufferSize = static_cast<uint32_t>(sizeof(NetResourceA) + texts);
                return ERROR_MORE_DATA;
            }
            break;
        }
        textEnd -= entry.remoteName.size() + 1;
        std::memcpy(base + textEnd, entry.remoteName.c_str(), entry.remoteName.size() + 1);
        const char* remote = base + textEnd;
        textEnd -= entry.localName.size() + 1;
        std::memcpy(base + textEnd, entry.localName.c_str(), entry.localName.size() + 1);
        NetResourceA record;
        record.scope = RESOURCE_REMEMBERED;
        record.type = RESOURCETYPE_DISK;
        record.displayType = 3; // RESOURCEDISPLAYTYPE_SHARE
        record.usage = 1;       // RESOURCEUSAGE_CONNECTABLE
        record.localName = base + textEnd;
        record.remoteName = remote;
        // Copied as bytes because the caller's buffer need not be aligned for the structure. Its
        // text pointers lead into that buffer, so they last only as long as it does.
        std::memcpy(base + records, &record, sizeof record);
        records += sizeof record;
        ++returned;
        ++handle->next;
    }
    *count = returned;
    return 0;
}

uint32_t wnetCloseEnum(NetEnumHandle handle)
{
    if (!handle)
        return ERROR_INVALID_HANDLE;
    // Frees the snapshot, after which the handle must not be used again. Texts already returned
    // stay valid, since they were copied into the caller's buffer.
    delete handle;
    return 0;
}

// Checks run from form to folder to credentials, so a wrong password is reported only for a share
// that exists. A null user name or password is treated as empty. The password goes no further than
// accepts.
uint32_t wnetAddConnection2A(const NetResourceA& resource, const char* password, const char* userName,
                             uint32_t /*flags*/)
{
    if (auto fault = injectedFault("WNetAddConnection2A"))
        return *fault;
    if (resource.type != RESOURCETYPE_DISK && resource.type != RESOURCETYPE_ANY)
        return ERROR_INVALID_PARAMETER;
    if (resource.localName && *resource.localName)
        return ERROR_NOT_SUPPORTED; // drive mappings are made by the user, not by this program
    std::string remote = resource.remoteName ? resource.remoteName : "";
    std::string server, share;
    if (!splitShare(remote, server, share))
        return ERROR_BAD_NETPATH;
    if (!isDirectory(hostPath(remote)))
        return ERROR_BAD_NET_NAME;
    if (!accepts(server, share, userName ? userName : "", password ? password : ""))
        return ERROR_LOGON_FAILURE;
    std::vector<std::pair<std::string, std::string>> connections = readConnections();
    // Connecting again replaces the earlier row, whatever its case, and moves it to the end with
    // the new user. The full remote text is compared, so "\\srv\docs" and "\\srv\docs\sub" are
    // separate rows.
    for (auto it = connections.begin(); it != connections.end(); ++it) {
        if (upperText(it->first) == upperText(remote)) {
            connections.erase(it);
            break;
        }
    }
    connections.emplace_back(remote, userName ? userName : "");
    return writeConnections(connections);
}

// Drops the first row whose remote matches the full text and rewrites the table. When nothing
// matches, the file is left untouched. A drive letter is not looked up in the remembered
// connections.
uint32_t wnetCancelConnection2A(const char* name, uint32_t /*flags*/, bool /*force*/)
{
    if (auto fault = injectedFault("WNetCancelConnection2A"))
        return *fault;
    std::string remote = name ? name : "";
    std::vector<std::pair<std::string, std::string>> connections = readConnections();
    for (auto it = connections.begin(); it != connections.end(); ++it) {
        if (upperText(it->first) == upperText(remote)) {
            connections.erase(it);
            return writeConnections(connections);
        }
    }
    return ERROR_NOT_CONNECTED;
}

// Lists rows as recorded, without testing whether their folders still exist.
std::vector<std::string> temporaryConnections()
{
    std::vector<std::string> remotes;
    for (const auto& connection : readConnections())
        remotes.push_back(connection.first);
    return remotes;
}

uint32_t wnetGetConnectionA(const std::string& localName, char* remoteName, uint32_t* length)
{
    if (!length)
        return ERROR_INVALID_PARAMETER;
    if (auto fault = injectedFault("WNetGetConnectionA"))
        return *fault;
    std::string drive = upperText(localName);
    // The first entry for the drive decides: if its share is unreachable, later entries for the
    // same letter are not tried.
    for (const Remembered& entry : readRemembered()) {
        if (entry.localName != drive)
            continue;
        if (!shareReachable(entry.remoteName))
            return ERROR_CONNECTION_UNAVAIL;
        // The length counts the closing NUL, so "\\srv\docs" needs 11. A null buffer serves to ask
        // for the size, and on success *length stays as it was passed.
        if (!remoteName || *length < entry.remoteName.size() + 1) {
            *length = static_cast<uint32_t>(entry.remoteName.size() + 1);
            return ERROR_MORE_DATA;
        }
        std::memcpy(remoteName, entry.remoteName.c_str(), entry.remoteName.size() + 1);
        return 0;
    }
    return ERROR_NOT_CONNECTED;
}

// Applies the same reachability test as the RESOURCE_CONNECTED enumeration, so both agree on which
// drives are connected.
std::vector<ConnectedNetworkDrive> connectedNetworkDrives()
{
    std::vector<ConnectedNetworkDrive> drives;
    for (const Remembered& entry : readRemembered())
        if (shareReachable(entry.remoteName))
            drives.push_back(ConnectedNetworkDrive{entry.localName, entry.remoteName});
    return drives;
}

std::vector<char> connectedNetworkDriveLetters()
{
    std::vector<char> letters;
    // Indexing is in range because readRemembered keeps only two-character drive names. A letter
    // remembered twice with reachable shares appears twice.
    for (const ConnectedNetworkDrive& drive : connectedNetworkDrives())
        letters.push_back(drive.localName[0]);
    return letters;
}

} // namespace platform
