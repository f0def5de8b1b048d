/*
 * Simulates an iSCSI initiator on top of a few text files. Each exported call first asks for an
 * injected fault, then takes the shared lock, checks that the service runs, and parses the files
 * it needs afresh; nothing is cached between calls, so an edit made by hand counts from the next
 * call on. Changes are made to the parsed lists and a whole file is then written back, so comment
 * lines do not survive a rewrite. Login and logout store the session list first and only then
 * touch the disk records of the target.
 */
#include "hostagents/platform/iscsi_initiator.h"

#include "hostagents/platform/atomic_file.h"
#include "hostagents/platform/computer_name.h"
#include "hostagents/platform/decimal_text.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/platform_root.h"
#include "hostagents/platform/sim_store.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <strings.h>
#include <vector>

namespace platform {

namespace {

// Calls of several threads change the same files: each call reads, changes and writes them under this lock.
std::mutex iscsiStateMutex;

struct Portal {
    std::string address;
    uint16_t port = 0;

    bool operator==(const Portal& other) const
    {
        return port == other.port && ::strcasecmp(address.c_str(), other.address.c_str()) == 0;
    }
    // The form parsePortal reads back, used for both the session and the portal files.
    std::string text() const { return address + ":" + std::to_string(port); }
};

struct Target {
    std::string name;
    std::vector<Portal> portals;
    std::vector<uint32_t> disks;
};

struct Session {
    IscsiUniqueSessionId id{};
    std::string target;
    std::vector<Portal> connections;
};

bool sameTargetName(const std::string& a, const std::string& b) { return ::strcasecmp(a.c_str(), b.c_str()) == 0; }

std::string statePath(const char* file) { return platformPath(std::string("iscsi/") + file); }

// A file that cannot be read gives no lines, the same as an empty one. A '#' marks a comment only
// in the first column.
std::vector<std::string> lines(const char* file)
{
    std::vector<std::string> result;
    std::string content;
    if (!readWholeFile(statePath(file), content))
        return result;
    std::istringstream in(content);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty() && line[0] != '#')
            result.push_back(line);
    return result;
}

bool writeLines(const char* file, const std::vector<std::string>& content)
{
    std::string text;
    for (const std::string& line : content)
        text += line + "\n";
    return writeFileAtomically(statePath(file), text) == 0;
}

std::vector<std::string> words(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> result;
    std::string word;
    while (in >> word)
        result.push_back(word);
    return result;
}

// Splits at the last colon, so an address may hold colons itself: "fe80::1:3260" gives "fe80::1"
// and 3260. An empty address or a port that is not a decimal number up to 65535 is refused, and
// the portal is then left as it was.
bool parsePortal(const std::string& text, Portal& portal)
{
    size_t colon = text.rfind(':');
    uint64_t port = 0;
    if (colon == std::string::npos || colon == 0 || !readDecimal(text.substr(colon + 1), 65535, port))
        return false;
    portal.address = text.substr(0, colon);
    portal.port = static_cast<uint16_t>(port);
    return true;
}

std::vector<Target> readTargets()
{
    std::vector<Target> targets;
    for (const std::string& line : lines("targets.conf")) {
        std::vector<std::string> parts = words(line);
        if (parts.empty())
            continue;
        Target target;
        target.name = parts[0];
        // Words that are neither a readable portal nor a disk list are passed over; the target
        // itself is kept even with no portals.
        for (size_t i = 1; i < parts.size(); ++i) {
            Portal portal;
            if (parts[i].rfind("portal=", 0) == 0 && parsePortal(parts[i].substr(7), portal)) {
                target.portals.push_back(portal);
            } else if (parts[i].rfind("disks=", 0) == 0) {
                // The list must be one word: in "disks=3, 5" the blank ends it after 3, and the
                // lone "5" is ignored. Numbers that do not parse are skipped one by one.
                std::istringstream numbers(parts[i].substr(6));
                std::string number;
                uint64_t disk = 0;
                while (std::getline(numbers, number, ','))
                    if (readDecimal(number, UINT32_MAX, disk))
                        target.disks.push_back(static_cast<uint32_t>(disk));
            }
        }
        targets.push_back(std::move(target));
    }
    return targets;
}

std::string idText(const IscsiUniqueSessionId& id)
{
    // Two groups of 16 hex digits, the dash and the terminator take 34 bytes.
    char text[40];
    std::snprintf(text, sizeof(text), "%016" PRIx64 "-%016" PRIx64, id.adapterUnique, id.adapterSpecific);
    return text;
}

bool parseId(const std::string& text, IscsiUniqueSessionId& id)
{
    unsigned long long unique = 0, specific = 0;
    int consumed = 0;
    // %n is not counted in the result, so 2 means both numbers were read. Comparing its count with
    // the length refuses trailing text: "1-2x" consumes 3 of 4 characters.
    if (std::sscanf(text.c_str(), "%llx-%llx%n", &unique, &specific, &consumed) != 2 ||
        consumed != static_cast<int>(text.size()))
        return false;
    id = {unique, specific};
    return true;
}

std::vector<Session> readSessions()
{
    std::vector<Session> sessions;
    for (const std::string& line : lines("sessions.conf")) {
        std::vector<std::string> parts = words(line);
        Session session;
        if (parts.size() < 2 || !parseId(parts[0], session.id))
            continue;
        session.target = parts[1];
        // A portal that does not parse is dropped but its session stays, if need be without
        // connections.
        for (size_t i = 2; i < parts.size(); ++i) {
            Portal portal;
            if (parsePortal(parts[i], portal))
                session.connections.push_back(portal);
        }
        sessions.push_back(std::move(session));
    }
    return sessions;
}

// The target name must be a single word to be read back whole. Login ensures this by storing the
// name from readTargets, which splits at blanks, not the caller's spelling.
bool writeSessions(const std::vector<Session>& sessions)
{
    std::vector<std::string> content;
    for (const Session& session : sessions) {
        std::string line = idText(session.id) + " " + session.target;
        for (const Portal& portal : session.connections)
            line += " " + portal.text();
        content.push_back(line);
    }
    return writeLines("sessions.conf", content);
}

// Running is the default, also when the file is absent. The line must match exactly; "running =
// false" does not stop the service.
bool serviceRunning()
{
    for (const std::string& line : lines("initiator.conf"))
        if (line == "running=false")
            return false;
    return true;
}

// A line already there, compared without regard to case, counts as success and leaves the file
// unwritten.
bool addLineOnce(const char* file, const std::string& line)
{
    std::vector<std::string> content = lines(file);
    for (const std::string& existing : content)
        if (sameTargetName(existing, line))
            return true;
    content.push_back(line);
    return writeLines(file, content);
}

// The result points into the caller's vector, which must stay alive and unchanged while it is
// used. The first of several equal names wins.
const Target* findTarget(const std::vector<Target>& targets, const std::string& name)
{
    for (const Target& target : targets)
        if (sameTargetName(target.name, name))
            return &target;
    return nullptr;
}

// The target's disks that are not there arrive on the next bus rescan (arriving), or go away (leaving).
bool presentDisks(const Target& target, bool arriving)
{
    for (uint32_t disk : target.disks) {
        SimDiskRecord record;
        // A target may list disks that have no readable record; they do not make the call fail.
        if (!readSimDiskRecord(disk, record))
            continue;
        // A disk that is already present stays so; without this check, a second session to the
        // same target would take it away until the next rescan.
        if (arriving && record.present)
            continue;
        // Both directions clear the present flag. Leaving also clears the pending count, so a disk
        // still waiting for its rescan when the log-off comes no longer arrives.
        record.present = false;
        record.pendingRescans = arriving ? 1 : 0;
        if (!writeSimDiskRecord(disk, record))
            return false;
    }
    return true;
}

bool readPortal(const IscsiTargetPortalA* given, Portal& portal)
{
    // The address is a fixed array from the caller, so a terminator must be found inside it before
    // it is read as a string.
    if (!given || ::memchr(given->address, 0, sizeof(given->address)) == nullptr)
        return false;
    portal.address = given->address;
    portal.port = given->socket;
    return !portal.address.empty();
}

// Rounds up to a multiple of 8, so that records with pointers and 64-bit ids stay aligned behind
// texts of odd length: 13 gives 16, 16 stays 16, 0 stays 0.
size_t alignUpTo(size_t size) { return (size + 7) & ~size_t(7); }

} // namespace

uint32_t getIScsiInitiatorNodeNameA(char* nodeName)
{
    if (auto fault = injectedFault("GetIScsiInitiatorNodeNameA"))
        return *fault;
    std::lock_guard<std::mutex> lock(iscsiStateMutex);
    if (!nodeName)
        return ISDSC_NON_SPECIFIC_ERROR;
    if (!serviceRunning())
        return ISCSI_RPC_S_UNKNOWN_IF;
    // The last nodename line wins. An empty value falls back to the name built from the host, like
    // a missing line.
    std::string name;
    for (const std::string& line : lines("initiator.conf"))
        if (line.rfind("nodename=", 0) == 0)
            name = line.substr(9);
    if (name.empty()) {
        std::string host;
        if (!computerNameDnsFullyQualified(host))
            return ISDSC_NON_SPECIFIC_ERROR;
        std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
        name = "iqn.1991-05.com.microsoft:" + host;
    }
    // The terminator needs a byte too, so the longest name that fits has 223 characters.
    if (name.size() >= ISCSI_NAME_BUFFER)
        return ISDSC_NON_SPECIFIC_ERROR;
    std::memcpy(nodeName, name.c_str(), name.size() + 1);
    return 0;
}

uint32_t getIScsiSessionListA(uint32_t* bufferSize, uint32_t* sessionCount, IscsiSessionInfoA* sessions)
{
    if (auto fault = injectedFault("GetIScsiSessionListA"))
        return *fault;
    std::lock_guard<std::mutex> lock(iscsiStateMutex);
    if (!bufferSize || !sessionCount)
        return ISDSC_NON_SPECIFIC_ERROR;
    if (!serviceRunning())
        return ISCSI_RPC_S_UNKNOWN_IF;
    std::vector<Session> list = readSessions();
    // The records first, then each session's connections and texts.
    size_t needed = alignUpTo(list.size() * sizeof(IscsiSessionInfoA));
    for (const Session& session : list) {
        needed += alignUpTo(session.connections.size() * sizeof(IscsiConnectionInfoA));
        needed += alignUpTo(session.target.size() + 1);
        for (const Portal& portal : session.connections)
            needed += alignUpTo(portal.address.size() + 1);
    }
    if (needed > UINT32_MAX)
        return ISDSC_NON_SPECIFIC_ERROR;
    // A null buffer is a question for the size and gets 122 even when there are no sessions. The
    // session count is not set on this path.
    if (!sessions || *bufferSize < needed) {
        *bufferSize = static_cast<uint32_t>(needed);
        return ISCSI_ERROR_INSUFFICIENT_BUFFER;
    }
    char* base = reinterpret_cast<char*>(sessions);
    size_t used = alignUpTo(list.size() * sizeof(IscsiSessionInfoA));
    auto place = [&](const std::string& text) {
        char* at = base + used;
        std::memcpy(at, text.c_str(), text.size() + 1);
        used += alignUpTo(text.size() + 1);
        return at;
    };
    for (size_t i = 0; i < list.size(); ++i) {
        IscsiSessionInfoA& info = sessions[i];
        info.sessionId = list[i].id;
        info.connectionCount = static_cast<uint32_t>(list[i].connections.size());
        info.connections = reinterpret_cast<IscsiConnectionInfoA*>(base + used);
        used += alignUpTo(list[i].connections.size() * sizeof(IscsiConnectionInfoA));
        // Without connections no space was reserved, and the pointer would otherwise land on the
        // target name placed next.
        if (list[i].connections.empty())
            info.connections = nullptr;
        info.targetName = place(list[i].target);
        for (size_t c = 0; c < list[i].connections.size(); ++c) {
            info.connections[c].targetSocket = list[i].connections[c].port;
            info.connections[c].targetAddress = place(list[i].connections[c].address);
        }
    }
    *sessionCount = static_cast<uint32_t>(list.size());
    return 0;
}

uint32_t logoutIScsiTarget(IscsiUniqueSessionId* sessionId)
{
    if (auto fault = injectedFault("LogoutIScsiTarget"))
        return *fault;
    std::lock_guard<std::mutex> lock(iscsiStateMutex);
    if (!serviceRunning())
        return ISCSI_RPC_S_UNKNOWN_IF;
    std::vector<Session> sessions = readSessions();
    // A null id matches no session and so ends as an invalid session id.
    auto found = std::find_if(sessions.begin(), sessions.end(), [&](const Session& session) {
        return sessionId && session.id.adapterUnique == sessionId->adapterUnique &&
               session.id.adapterSpecific == sessionId->adapterSpecific;
    });
    if (found == sessions.end())
        return ISDSC_INVALID_SESSION_ID;
    // Copied out because erasing the session invalidates the iterator.
    std::string target = found->target;
    bool connected = !found->connections.empty();
    sessions.erase(found);
    if (!writeSessions(sessions))
        return ISDSC_NON_SPECIFIC_ERROR;
    bool stillConnected = std::any_of(sessions.begin(), sessions.end(), [&](const Session& session) {
        return sameTargetName(session.target, target) && !session.connections.empty();
    });
    std::vector<Target> targets = readTargets();
    // Disks leave only when this session was connected and no other connected session to the
    // target remains. A target no longer in targets.conf has no disk list to act on, and the
    // log-off still succeeds.
    if (connected && !stillConnected)
        if (const Target* known = findTarget(targets, target))
            if (!presentDisks(*known, false))
                return ISDSC_NON_SPECIFIC_ERROR;
    return 0;
}

uint32_t addIScsiSendTargetPortalA(const char*, uint32_t, const IscsiLoginOptions*, uint64_t,
                                   const IscsiTargetPortalA* portal)
{
    if (auto fault = injectedFault("AddIScsiSendTargetPortalA"))
        return *fault;
    std::lock_guard<std::mutex> lock(iscsiStateMutex);
    if (!serviceRunning())
        return ISCSI_RPC_S_UNKNOWN_IF;
    Portal wanted;
    if (!readPortal(portal, wanted))
        return ISDSC_NON_SPECIFIC_ERROR;
    // Adding a portal asks it for its targets: one that no target answers on cannot be reached.
    bool answers = false;
    for (const Target& target : readTargets())
        answers = answers || std::find(target.portals.begin(), target.portals.end(), wanted) != target.portals.end();
    if (!answers)
        return ISDSC_CONNECTION_FAILED;
    return addLineOnce("portals.conf", wanted.text()) ? 0 : ISDSC_NON_SPECIFIC_ERROR;
}

uint32_t loginIScsiTargetA(const char* targetName, int isInformational, const char*, uint32_t,
                           const IscsiTargetPortalA* portal, uint64_t, const void*, const IscsiLoginOptions*, uint32_t,
                           const char*, int isPersistent, IscsiUniqueSessionId* sessionId,
                           IscsiUniqueSessionId* connectionId)
{
    if (auto fault = injectedFault("LoginIScsiTargetA"))
        return *fault;
    std::lock_guard<std::mutex> lock(iscsiStateMutex);
    if (!serviceRunning())
        return ISCSI_RPC_S_UNKNOWN_IF;
    // Checked before the lookup, which builds a std::string from the name.
    if (!targetName)
        return ISDSC_NON_SPECIFIC_ERROR;
    std::vector<Target> targets = readTargets();
    const Target* target = findTarget(targets, targetName);
    if (!target || target->portals.empty())
        return ISDSC_TARGET_NOT_FOUND;
    // Without a portal from the caller, the first one listed for the target is used.
    Portal through = target->portals.front();
    if (portal && !readPortal(portal, through))
        return ISDSC_NON_SPECIFIC_ERROR;
    if (std::find(target->portals.begin(), target->portals.end(), through) == target->portals.end())
        return ISDSC_CONNECTION_FAILED;
    // A persistent log-on is only recorded: no session is made, no disk arrives and the caller's
    // ids stay unset. It is tested first, so it also wins over the informational flag.
    if (isPersistent)
        return addLineOnce("persistent.conf", target->name + " " + through.text()) ? 0 : ISDSC_NON_SPECIFIC_ERROR;
    if (isInformational)
        return 0;

    std::vector<Session> sessions = readSessions();
    uint64_t highest = 0;
    for (const Session& session : sessions) {
        // The new id is one above the highest in use: with 1 and 3 open the next is 4, but once 3
        // has logged off, its number is given out again.
        highest = std::max(highest, session.id.adapterSpecific);
        // Only the same target through the same portal is a duplicate; another portal of that
        // target opens a further session.
        if (sameTargetName(session.target, target->name) &&
            std::find(session.connections.begin(), session.connections.end(), through) != session.connections.end())
            return ISDSC_TARGET_ALREADY_LOGGED_IN;
    }
    Session session;
    session.id = {0xffffe00000000000ull, highest + 1};
    session.target = target->name;
    session.connections.push_back(through);
    sessions.push_back(session);
    // The disks are touched only once the session list has been stored.
    if (!writeSessions(sessions) || !presentDisks(*target, true))
        return ISDSC_NON_SPECIFIC_ERROR;
    if (sessionId)
        *sessionId = session.id;
    // A new session has a single connection, so both ids carry the same value.
    if (connectionId)
        *connectionId = session.id;
    return 0;
}

} // namespace platform
