/*
 * Collects CIFS shares from two sources into one application list: the connector configuration
 * first, then the drives mapped by the user named in the options. The second source needs both a
 * username and a password, and is read under that user's identity. The two do not depend on each
 * other, but whether shares are configured decides if missing credentials are worth a log line.
 */
#include "hostagents/zurozira/das/win_cifs_discovery_service.h"

#include "hostagents/zurozira/common/impersonation.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/constants/config_key_ids.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/das/cifs.h"
#include "hostagents/zurozira/disk/win_net_drive.h"
#include "rux/common/utils/string_split.h"
#include "rux/common/utils/string_utils.h"

#include <memory>

namespace {

// Drives that a remote-desktop client redirects into the session: not shares of the host.
constexpr const char* kRedirectedDrivePrefix = "\\\\tsclient";

// Tests only the two leading backslashes: "\\srv\data" passes, "C:\data" does not. The length is
// checked first so that an empty entry is not indexed past its end.
bool isUncShare(const std::string& entry) { return entry.size() >= 2 && entry[0] == '\\' && entry[1] == '\\'; }

} // namespace

WinCifsDiscoveryService::WinCifsDiscoveryService(ServiceProvider* provider, SessionContext* session)
    : DasDiscoveryService(provider, session)
{}

WinCifsDiscoveryService::~WinCifsDiscoveryService() = default;

int WinCifsDiscoveryService::discover(const std::optional<std::string>& type, const std::optional<std::string>&,
                                      const std::optional<std::string>&, int, const char* options)
{
    // An absent type is no filter, so discovery goes on as it does for "CIFS".
    if (type && *type != CIFS::kType)
        return 0;

    const std::string configured = ConnectorConfig::instance()->getValue(kConfigCifsShares);
    if (!configured.empty())
        addConfiguredShares(configured);

    // Null or empty options leave the element unparsed; the username lookup below then finds
    // nothing and the mapped drives are skipped.
    XmlCommand element;
    if (options && *options)
        element.parse(options);
    std::string user;
    // A missing username or password is logged only when no shares are configured; otherwise the
    // configured ones stand alone and the gap passes silently.
    if (element.lookupAttribute("username", user)) {
        std::string password;
        if (element.lookupAttribute("password", password))
            addMappedDrives(user, password);
        else if (configured.empty())
            LOG_ERROR("WinCifsDiscoveryService: no password for user %s", user);
    } else if (configured.empty()) {
        LOG_INFO("WinCifsDiscoveryService: no username provided");
    }
    return 0;
}

void WinCifsDiscoveryService::addConfiguredShares(const std::string& value)
{
    // A run of "|" separates once; one at either end gives an empty entry, which is warned about.
    for (const std::string& entry : tokenize(value, '|', kTokenizeMergeSeparators)) {
        // For "\\srv\a||data" the entries are "\\srv\a", which is added, and "data", which is
        // warned about and skipped; a bad entry does not stop those after it.
        if (!isUncShare(entry)) {
            LOG_WARN("WinCifsDiscoveryService: Invalid CIFS share in connector.conf: %s", entry);
            continue;
        }
        LOG_INFO("WinCifsDiscoveryService: CIFS share from connector.conf: %s", entry);
        // Built from the path alone: no account is attached to a discovered share.
        getApplications().push_back(std::make_shared<CIFS>(entry));
    }
}

void WinCifsDiscoveryService::addMappedDrives(const std::string& user, const std::string& password)
{
    // The impersonation is this thread's only; it ends before discover returns, whatever happened.
    auto impersonator = std::make_unique<WinImpersonator>();
    // Without a successful logon the drives are not enumerated, since the list would then be read
    // under the service's own identity instead of the user's.
    if (impersonator->logonAndImpersonate(user, password)) {
        std::vector<NetDriveEntry> drives;
        WinNetDrive netDrive;
        if (netDrive.enumerate(drives)) {
            for (const NetDriveEntry& drive : drives) {
                // The comparison ignores case, so "\\TSCLIENT\C" is left out as well.
                if (startsWithNoCase(drive.remoteName, kRedirectedDrivePrefix))
                    continue;
                getApplications().push_back(std::make_shared<CIFS>(drive.remoteName));
                LOG_INFO("WinCifsDiscoveryService: Found mapped drive: %s -> %s\n", drive.localName, drive.remoteName);
            }
            // The list also holds the configured shares, so this is logged only when those are
            // absent too.
            if (getApplications().empty())
                LOG_INFO("WinCifsDiscoveryService: No mapped network drives found\n");
        }
    }
    // Called on each path, including after a failed logon or enumeration.
    impersonator->endImpersonation();
}
