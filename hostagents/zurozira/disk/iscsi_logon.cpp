// Log-on to an appliance's iSCSI target through the Microsoft initiator (iscsidsc.dll), and log-off again.
#include "hostagents/platform/iscsi_initiator.h"
#include "hostagents/platform/module_table.h"
#include "hostagents/zurozira/core/error_names.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"

#include <cstring>
#include <mutex>
#include <optional>
#include <strings.h>
#include <vector>

namespace {

// Decides from the initiator's session list which sessions of a target to end and whether a new
// one is needed, and calls the library for both. LogonIscsiTarget splits the portal, reads the
// list and sorts the target's sessions into one that matches the portal and ones without
// connections. With logOff it logs these out; otherwise it ends the broken ones, adds the portal,
// logs on and asks for a persistent log-on. The result is 0, -1 when the portal is refused or a
// call fails, or one of the two codes below when a function or the library is missing.
constexpr int kHostPlatformNotSupported = 697;
constexpr int kIscsiInitiatorNotInstalled = 728;
constexpr uint16_t kDefaultIscsiPort = 3260;
// Enough for the first try only; LogonIscsiTarget enlarges the buffer when the library asks for
// more.
constexpr uint32_t kFirstSessionListBytes = 64;

// A null text from the library equals nothing, not even an empty name.
bool sameText(const std::string& a, const char* b) { return b && ::strcasecmp(a.c_str(), b) == 0; }

// Log-on options given with the portal: digests, connections, the two times and the authentication type are
// given; multipath enabled; no authentication, so no user name and no secret of any kind.
platform::IscsiLoginOptions portalLoginOptions()
{
    platform::IscsiLoginOptions options{};
    options.version = 0;
    // 0x9F is 1 + 2 + 4 + 8 + 16 + 128, one bit for each option that counts as given. The bits 32
    // and 64, for the user name and the secret, stay clear.
    options.informationSpecified = 0x9F;
    options.loginFlags = 2;
    options.authType = 0;
    options.headerDigest = 0;
    options.dataDigest = 0;
    options.maximumConnections = 1;
    options.defaultTime2Wait = 10;
    options.defaultTime2Retain = 10;
    return options;
}

template <typename Function>
Function lookUp(platform::HMODULE library, const char* name)
{
    // The cast is unchecked: Function must match the export's real signature, and callers test the
    // result for null before they call it.
    return reinterpret_cast<Function>(platform::getProcAddress(library, name));
}

} // namespace

bool OsdepVdsManager::splitIscsiPortal(const std::string& portal, std::string& address, uint16_t& port)
{
    size_t colon = portal.find(':');
    address = colon == std::string::npos ? std::string() : portal.substr(0, colon);
    port = kDefaultIscsiPort;
    if (colon == std::string::npos)
        return true;
    uint32_t number = 0;
    size_t digits = 0;
    // Reading stops at the first character that is no digit, so "host:3261,1" gives port 3261.
    for (size_t i = colon + 1; i < portal.size() && portal[i] >= '0' && portal[i] <= '9'; ++i, ++digits) {
        number = number * 10 + static_cast<uint32_t>(portal[i] - '0');
        // Tested after each digit, so number never passes 655359 and cannot wrap round to a valid
        // port.
        if (number > 65535)
            return false;
    }
    // With no digit after the colon, as in "host:", the default port stays.
    if (digits > 0)
        port = static_cast<uint16_t>(number);
    return true;
}

int OsdepVdsManager::LogonIscsiTarget(std::string targetName, std::string portal, bool logOff)
{
    LOG_INFO("LogonIscsiTarget - target %s portal %s\n", targetName, portal);
    if (!iscsiLibrary_) {
        LOG_INFO("LogonIscsiTarget - IscsiDsc.dll not loaded. Microsoft Iscsi Initiator is not installed. May have 3rd "
                 "Party iSCSI initiator\n");
        return kIscsiInitiatorNotInstalled;
    }
    std::string address;
    uint16_t port = 0;
    if (!splitIscsiPortal(portal, address, port)) {
        LOG_WARN("LogonIscsiTarget - the port of portal %s is out of range\n", portal);
        return -1;
    }
    // The library's address field holds 255 characters; a longer address would be cut into another one.
    if (address.size() >= platform::ISCSI_ADDRESS_BUFFER) {
        LOG_WARN("LogonIscsiTarget - the address of portal %s is longer than %u characters\n", portal,
                 platform::ISCSI_ADDRESS_BUFFER - 1);
        return -1;
    }
    // Held until the return, so that no other holder of this lock runs between the reading of the
    // list and the log-on or log-off based on it.
    std::unique_lock<ReadersWriterLock> lock(cacheLock_);

    auto sessionList = lookUp<platform::GetIScsiSessionListAFn>(iscsiLibrary_, "GetIScsiSessionListA");
    if (!sessionList) {
        SystemError error;
        LOG_WARN("LogonIscsiTarget - failed to locate GetIscsiSessionListA in Iscsidsc.dll: %s\n", error);
        return kHostPlatformNotSupported;
    }
    // The list and its texts come in one buffer; a second call gets the size the first one asked for.
    uint32_t bufferSize = kFirstSessionListBytes;
    uint32_t sessionCount = 1;
    // Elements of eight bytes keep the buffer aligned for the structures the library writes into
    // it.
    std::vector<uint64_t> buffer(kFirstSessionListBytes / sizeof(uint64_t));
    auto* sessions = reinterpret_cast<platform::IscsiSessionInfoA*>(buffer.data());
    uint32_t status = sessionList(&bufferSize, &sessionCount, sessions);
    if (status == platform::ISCSI_ERROR_INSUFFICIENT_BUFFER) {
        // The division rounds down and the added element makes up for it: 100 bytes give 13
        // elements, which is 104 bytes.
        buffer.assign(bufferSize / sizeof(uint64_t) + 1, 0);
        // The assignment may have moved the buffer, so the pointer is taken anew. There is one
        // retry: a list that has grown again by then ends in -1.
        sessions = reinterpret_cast<platform::IscsiSessionInfoA*>(buffer.data());
        status = sessionList(&bufferSize, &sessionCount, sessions);
    }
    if (status != 0) {
        LOG_WARN("LogonIscsiTarget - GetIscsiSessionList failed: %s\n", iscsiErrorName(static_cast<int32_t>(status)));
        return -1;
    }

    std::vector<platform::IscsiUniqueSessionId> brokenSessions;
    std::optional<platform::IscsiUniqueSessionId> existingSession;
    // The scan ends at the first session that matches the portal, so brokenSessions holds those
    // listed before it.
    for (uint32_t i = 0; i < sessionCount && !existingSession; ++i) {
        const platform::IscsiSessionInfoA& session = sessions[i];
        if (!sameText(targetName, session.targetName))
            continue;
        // Without a connection there is no portal to compare, so the target's name alone makes the
        // session a broken one.
        if (session.connectionCount == 0) {
            brokenSessions.push_back(session.sessionId);
            LOG_INFO("LogonIscsiTarget - Found a bad session with: %s\n", session.targetName);
            continue;
        }
        for (uint32_t c = 0; c < session.connectionCount; ++c) {
            const platform::IscsiConnectionInfoA& connection = session.connections[c];
            // Address and port must both match: a session to the same target through another
            // portal does not stop a log-on through this one.
            if (sameText(address, connection.targetAddress) && connection.targetSocket == port) {
                LOG_INFO("GetIscsiSessionList Found existing session with target portal\n");
                existingSession = session.sessionId;
                break;
            }
        }
    }

    // Only finds the function and logs when it is absent; the callers do the log-out itself.
    auto logout = [&]() {
        auto function = lookUp<platform::LogoutIScsiTargetFn>(iscsiLibrary_, "LogoutIScsiTarget");
        if (!function) {
            SystemError error;
            LOG_WARN("LogonIscsiTarget - failed to locate LogoutIscsiTarget in Iscsidsc.dll: %s\n", error);
        }
        return function;
    };

    if (logOff) {
        // No session on this portal means there is nothing to log off, which counts as success;
        // broken sessions stay as they are.
        if (!existingSession)
            return 0;
        platform::LogoutIScsiTargetFn logoutTarget = logout();
        if (!logoutTarget)
            return kHostPlatformNotSupported;
        // The live session goes last, so 0 is returned only after it and the broken ones before it
        // are logged out.
        brokenSessions.push_back(*existingSession);
        for (platform::IscsiUniqueSessionId& session : brokenSessions) {
            status = logoutTarget(&session);
            if (status != 0) {
                LOG_WARN("LogonIscsiTarget - LogoutIscsiTarget failed: %s\n",
                         iscsiErrorName(static_cast<int32_t>(status)));
                return -1;
            }
        }
        return 0;
    }

    if (!brokenSessions.empty()) {
        platform::LogoutIScsiTargetFn logoutTarget = logout();
        if (!logoutTarget)
            return kHostPlatformNotSupported;
        for (platform::IscsiUniqueSessionId& session : brokenSessions) {
            // Unlike in the log-off above, a failure here is only logged: the log-on can still
            // succeed beside a broken session.
            status = logoutTarget(&session);
            if (status != 0)
                LOG_WARN("LogonIscsiTarget - LogoutIscsiTarget failed: %s\n",
                         iscsiErrorName(static_cast<int32_t>(status)));
        }
    }

    platform::IscsiTargetPortalA targetPortal{};
    // The extra byte is the terminating null. It fits because longer addresses were refused above.
    std::memcpy(targetPortal.address, address.c_str(), address.size() + 1);
    targetPortal.socket = port;
    platform::IscsiLoginOptions options = portalLoginOptions();

    auto addPortal = lookUp<platform::AddIScsiSendTargetPortalAFn>(iscsiLibrary_, "AddIScsiSendTargetPortalA");
    if (!addPortal) {
        SystemError error;
        LOG_WARN("LogonIscsiTarget - failed to locate AddIScsiSendTargetPortalA in Iscsidsc.dll: %s\n", error);
        return kHostPlatformNotSupported;
    }
    // Adding the portal makes the initiator ask it for its targets, so this comes before the
    // log-on, which names the target. It also runs when a session exists already.
    status = addPortal(nullptr, platform::ISCSI_ALL_INITIATOR_PORTS, &options, 0, &targetPortal);
    if (status != 0) {
        LOG_WARN("LogonIscsiTarget - AddIscsiSendTargetPortal to %s failed: %s\n", portal,
                 iscsiErrorName(static_cast<int32_t>(status)));
        return -1;
    }

    auto login = lookUp<platform::LoginIScsiTargetAFn>(iscsiLibrary_, "LoginIScsiTargetA");
    if (!login) {
        SystemError error;
        LOG_WARN("LogonIscsiTarget - failed to locate LoginIScsiTargetA in Iscsidsc.dll: %s\n", error);
        return kHostPlatformNotSupported;
    }
    // A target that is logged on already counts as success. The two ids are there because the call
    // fills them in; nothing reads them.
    auto logOn = [&](bool persistent) {
        platform::IscsiUniqueSessionId sessionId{};
        platform::IscsiUniqueSessionId connectionId{};
        uint32_t result = login(targetName.c_str(), 0, nullptr, platform::ISCSI_ALL_INITIATOR_PORTS, &targetPortal, 0,
                                nullptr, nullptr, 0, nullptr, persistent ? 1 : 0, &sessionId, &connectionId);
        return result == platform::ISDSC_TARGET_ALREADY_LOGGED_IN ? 0u : result;
    };
    // An existing session skips this log-on but still gets the persistent one below.
    if (!existingSession) {
        status = logOn(false);
        if (status != 0) {
            LOG_WARN("LogonIscsiTarget - target %s portal %s failed: %s\n", targetName, portal,
                     iscsiErrorName(static_cast<int32_t>(status)));
            return -1;
        }
    }
    // The persistent log-on lets the initiator log on again after a restart of the host.
    status = logOn(true);
    // The session is up by now, so a failure to make it persistent does not change the result.
    if (status != 0)
        LOG_INFO("LogonIscsiTarget - target %s portal %s failed to make persistent: %s\n", targetName, portal,
                 iscsiErrorName(static_cast<int32_t>(status)));
    return 0;
}
