/*
 * Gathers the local machine's identity and renders it as the "host" element. Initialization
 * settles the host name first, because address lookup and cluster node matching both use it, then
 * resolves the addresses and picks the primary one last. Addresses are appended to the list, so
 * initialization expects a fresh object. The element is built from these stored details, while
 * host id, driver version and cluster address are looked up at the time of writing.
 */
#include "hostagents/zurozira/model/host.h"

#include "hostagents/platform/clock.h"
#include "hostagents/platform/computer_name.h"
#include "hostagents/platform/host_resolver.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/loaded_modules.h"
#include "hostagents/platform/os_version.h"
#include "hostagents/platform/time_zone.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/cluster/cluster.h"
#include "hostagents/zurozira/common/child_process_runner.h"
#include "hostagents/zurozira/common/registry_explorer.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/constants/config_key_ids.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "rux/common/utils/number_parse.h"
#include "rux/common/utils/string_join.h"
#include "rux/common/utils/string_utils.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>

namespace {

// ipconfig runs on the calling job's thread: a minute is ample for it, and a hung tool must not hold the job.
constexpr int kIpconfigTimeLimitSeconds = 60;
constexpr unsigned kProductTypeDomainController = 2;
constexpr unsigned kProductTypeServer = 3;

// Gives 0 when the registry text yields no number or one outside the int range; osName then leaves
// the release out of the name.
int releaseIdOfServer10()
{
    std::wstring text =
        RegistryExplorer().readRegistryString(L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", L"ReleaseID");
    std::optional<long> value = parseLong(platform::toUtf8(text));
    if (!value || *value > INT32_MAX || *value < INT32_MIN)
        return 0;
    return static_cast<int>(*value);
}

bool isServerProduct(unsigned productType)
{
    return productType == kProductTypeDomainController || productType == kProductTypeServer;
}

// An empty name matches nothing, so a node without a name is never taken for this host.
bool sameNameNoCase(const std::string& a, const std::string& b) { return !a.empty() && equalsNoCase(a, b); }

} // namespace

// The sign is turned round because the bias counts from local time to UTC. A bias of 300 gives
// "GMT-0500"; a bias of -330 is 19800 seconds, 5 hours and 1800 seconds over, and gives
// "GMT+0530".
std::string Host::timeZoneFromBias(int biasMinutes)
{
    long seconds = static_cast<long>(biasMinutes) * 60;
    if (seconds == 0)
        return "GMT";
    long magnitude = seconds < 0 ? -seconds : seconds;
    char text[32];
    std::snprintf(text, sizeof(text), "GMT%c%.2ld%.2ld", seconds > 0 ? '-' : '+', magnitude / 3600,
                  (magnitude % 3600) / 60);
    return text;
}

std::string Host::osName(unsigned major, unsigned minor, unsigned productType, bool serverR2, int releaseId)
{
    struct Name {
        unsigned major, minor;
        const char* name;
    };
    static const Name workstation[] = {{5, 0, "Microsoft Windows Workstation 2000"},
                                       {5, 1, "Microsoft Windows XP"},
                                       {6, 0, "Microsoft Windows Vista"},
                                       {6, 1, "Microsoft Windows 7"},
                                       {6, 2, "Microsoft Windows 8"},
                                       {6, 3, "Microsoft Windows 8.1"},
                                       {10, 0, "Microsoft Windows 10"}};
    static const Name servers[] = {{5, 0, "Microsoft Windows Server 2000"}, {5, 2, "Microsoft Windows Server 2003"},
                                   {6, 0, "Microsoft Windows Server 2008"}, {6, 1, "Microsoft Windows Server 2008 R2"},
                                   {6, 2, "Microsoft Windows Server 2012"}, {6, 3, "Microsoft Windows Server 2012 R2"}};
    bool server = isServerProduct(productType);
    // 2003 and 2003 R2 share version 5.2, so the flag has to be tested before the table, which
    // would answer with the plain 2003 name.
    if (server && major == 5 && minor == 2 && serverR2)
        return "Microsoft Windows Server 2003 R2";
    // Server 10.0 is settled here and has no table row. Release 1607 gives "Microsoft Windows
    // Server 2016 (version 1607)", and 1809 is the first number past the 1808 limit, giving the
    // 2019 name.
    if (server && major == 10 && minor == 0) {
        if (releaseId == 0)
            return "Microsoft Windows Server 2016";
        return std::string(releaseId > 1808 ? "Microsoft Windows Server 2019 (version "
                                            : "Microsoft Windows Server 2016 (version ") +
               std::to_string(releaseId) + ")";
    }
    const Name* first = server ? std::begin(servers) : std::begin(workstation);
    const Name* last = server ? std::end(servers) : std::end(workstation);
    for (const Name* n = first; n != last; ++n)
        if (n->major == major && n->minor == minor)
            return n->name;
    // A version without a table row still gets a name made of its numbers: a workstation 5.2
    // becomes "Microsoft Windows Workstation 5.2".
    return std::string(server ? "Microsoft Windows Server " : "Microsoft Windows Workstation ") +
           std::to_string(major) + "." + std::to_string(minor);
}

std::string Host::buildText(unsigned build, const std::string& servicePack)
{
    std::string text = "Build " + std::to_string(build);
    if (!servicePack.empty())
        text += " " + servicePack;
    return text;
}

std::vector<std::string> Host::addressesFromIpconfig(const std::string& output)
{
    static const std::string kPreferred = "(Preferred)";
    std::vector<std::string> addresses;
    size_t start = 0;
    // The bound includes the size so that a last line without a newline is read as well; once no
    // newline is found, start moves one past the size and ends the loop.
    while (start <= output.size()) {
        size_t end = output.find('\n', start);
        std::string line = trimSpace(output.substr(start, end == std::string::npos ? std::string::npos : end - start));
        start = end == std::string::npos ? output.size() + 1 : end + 1;
        // "IPv4 Address" does not contain "IP Address", so the two labels need separate searches.
        // A line labelled "IPv6 Address" matches neither and is skipped.
        size_t label = line.find("IPv4 Address");
        if (label == std::string::npos)
            label = line.find("IP Address");
        if (label == std::string::npos)
            continue;
        // The search starts at the label, passes the dotted filler and stops at the first colon
        // followed by a blank; the address begins two characters later.
        size_t colon = line.find(": ", label);
        if (colon == std::string::npos)
            continue;
        std::string address = line.substr(colon + 2);
        // Newer versions mark the address the host prefers; the mark is no part of the address.
        if (address.size() >= kPreferred.size() &&
            address.compare(address.size() - kPreferred.size(), kPreferred.size(), kPreferred) == 0)
            address = trimSpace(address.substr(0, address.size() - kPreferred.size()));
        addresses.push_back(address);
    }
    return addresses;
}

// The caller's host name is replaced only when a non-empty fully qualified name is found, and this
// happens before the version query, so it holds even if that query fails.
void Host::initOsName(std::string& hostName, platform::SystemIdentity& uname)
{
    std::string fullName;
    if (platform::computerNameDnsFullyQualified(fullName) && !fullName.empty())
        hostName = fullName;

    // RtlGetVersion reports the real Windows version even to a program whose manifest does not
    // declare support for it. It is looked up at run time in ntdll.
    platform::ModuleHandle ntdll = platform::getModuleHandleW(L"ntdll.dll");
    auto rtlGetVersion =
        reinterpret_cast<platform::RtlGetVersionFn>(ntdll ? platform::getProcAddress(ntdll, "RtlGetVersion") : nullptr);
    platform::OsVersion version;
    // On failure the identity texts keep what the caller passed in, and the architecture stays as
    // it was; when empty, it is left out of the element.
    if (!rtlGetVersion || rtlGetVersion(version) != 0)
        return;

    // Only server 10.0 is named by its release.
    int releaseId =
        isServerProduct(version.productType) && version.major == 10 && version.minor == 0 ? releaseIdOfServer10() : 0;
    std::string name = osName(version.major, version.minor, version.productType, version.serverR2, releaseId);
    osArch_ = "64-bit";
    std::string build = buildText(version.build, platform::toUtf8(version.servicePack));
    // The fields hold 256 characters; a longer text is cut there.
    if (!name.empty())
        platform::setIdentityField(uname.release, name);
    if (!build.empty())
        platform::setIdentityField(uname.version, build);
}

// Appends to the caller's list without clearing it. Output counts only when the tool ended within
// the time limit with exit code 0.
int Host::getHostIpAddress(std::vector<std::string>& addresses)
{
    ChildProcessRunner runner(std::vector<std::string>{"ipconfig.exe"}, nullptr, nullptr);
    int status = runner.run(kIpconfigTimeLimitSeconds);
    if (status == ChildProcessRunner::kExited && runner.exitCode == 0)
        for (const std::string& address : addressesFromIpconfig(runner.output))
            addresses.push_back(address);
    LOG_TRACE("getHostIpAddress: %s", joinStrings(addresses, ", "));
    return 0;
}

int Host::initialize()
{
    // A failed query is not fatal: the identity is reset to its defaults and the remaining details
    // are still gathered.
    if (platform::systemIdentity(uname_) != 0)
        uname_ = platform::SystemIdentity();

    std::string name;
    // The NetBIOS name is asked for only when the socket call gives none; initialization fails
    // only if both do.
    if (!platform::socketHostName(name) && !platform::computerNameNetBios(name)) {
        errno = static_cast<int>(platform::getLastError());
        return 1;
    }
    // Must come before the name is stored, since it may exchange the short name for the fully
    // qualified one.
    initOsName(name, uname_);
    setIdentity(name, name, "HOST");
    hostName_ = name;

    int32_t bias = 0;
    // This is the standard bias, so the zone text stays the same in summer; the separate daylight
    // flag carries the difference. Without a bias the text stays empty and the element has no
    // "timezone".
    if (platform::getTimeZoneStandardBias(bias))
        timeZone_ = timeZoneFromBias(bias);
    isDst_ = platform::isDaylightTimeAt(platform::unixSeconds());

    if (!hostName_.empty()) {
        std::vector<std::string> resolved;
        // A failed lookup only sets errno. Initialization still returns 0, and a primary address
        // can yet come from the configuration or the cluster node.
        if (uint32_t error = platform::hostResolver().ipv4Addresses(hostName_, resolved))
            errno = static_cast<int>(error);
        // Loopback is dropped here so that it cannot become the first entry, which is the initial
        // choice for the primary address.
        for (const std::string& address : resolved)
            if (address != "127.0.0.1")
                ipAddresses_.push_back(address);
    }
    choosePrimaryAddress();
    return 0;
}

// Later sources override earlier ones: the resolver's first address, then the first one ipconfig
// lists, then either the configured address or, without one, that of the matching cluster node. It
// needs the host name and the resolved addresses in place.
void Host::choosePrimaryAddress()
{
    if (!ipAddresses_.empty()) {
        primaryIpAddress_ = ipAddresses_.front();
        // A derived class may supply further addresses; the primary is filtered out so that it is
        // not listed twice.
        if (ipAddresses_.size() == 1) {
            std::vector<std::string> others;
            getOtherIpAddresses(others);
            for (const std::string& address : others)
                if (address != primaryIpAddress_)
                    ipAddresses_.push_back(address);
        }
        // Only a host with several addresses is worth starting ipconfig for. If the tool lists
        // nothing, the resolver's first address stays.
        if (ipAddresses_.size() >= 2) {
            std::vector<std::string> listed;
            if (getHostIpAddress(listed) == 0 && !listed.empty())
                primaryIpAddress_ = listed.front();
        }
    }

    // A configured address is final: the return skips the cluster check, so no node address can
    // replace it.
    std::string preferred = ConnectorConfig::instance()->getValue(kConfigPreferredIp);
    if (!preferred.empty()) {
        LOG_INFO("Changing default primary IPaddress %s to user specified ipaddress %s", primaryIpAddress_, preferred);
        primaryIpAddress_ = preferred;
        return;
    }

    std::shared_ptr<Cluster> cluster = Cluster::getInstance(false);
    if (!cluster)
        return;
    if (primaryIpAddress_ == cluster->getIpAddress())
        LOG_INFO("Default primary IPaddress %s matches cluster ipaddress of cluster %s", primaryIpAddress_,
                 cluster->getName());
    for (const std::shared_ptr<ClusterNode>& node : cluster->getNodes()) {
        // The host name may be short or fully qualified, so it is compared with both forms of the
        // node's name, ignoring case.
        if (!node || !(sameNameNoCase(node->getName(), hostName_) || sameNameNoCase(node->getFqdn(), hostName_)))
            continue;
        std::vector<std::string> nodeAddresses = node->getIpAddresses();
        // The primary stays if the node lists it or lists nothing. With node addresses A and B, a
        // primary of B is kept, while a primary of C is replaced by A.
        if (nodeAddresses.empty() ||
            std::find(nodeAddresses.begin(), nodeAddresses.end(), primaryIpAddress_) != nodeAddresses.end())
            continue;
        LOG_TRACE("Changing default primary IPaddress %s to node ipaddress %s", primaryIpAddress_,
                  nodeAddresses.front());
        primaryIpAddress_ = nodeAddresses.front();
    }
}

std::string Host::getHostUuid() const { return ConnectorConfig::instance()->getValue(kConfigHostId); }

int Host::toXml(std::string& out) const
{
    XmlCommand host("host");
    // Empty details are left out, so a reader must treat a missing attribute as unknown rather
    // than expect an empty value.
    auto add = [&host](const char* attribute, const std::string& value) {
        if (!value.empty())
            host.setAttribute(attribute, value);
    };
    add("name", getName());
    add("ipaddress", getIpAddress());
    add("ostype", getOsType());
    add("osrelease", getOsRelease());
    add("osversion", getOsVersion());
    add("osarch", getOsArch());
    add("cpu", getCpu());
    add("timezone", getTimeZone());
    add("isdst", isDst() ? "True" : "False");
    add("hostuuid", getHostUuid());
    std::string driverName, driverState, driverVersion;
    // The driver version appears only when there is a manager and its query returns 0; otherwise
    // the element is written without it.
    if (OsdepVdsManager* manager = getVdsManager())
        if (manager->getCbtDriverInfo(driverName, driverState, driverVersion) == 0)
            add("driverversion", driverVersion);

    if (ipAddresses_.size() >= 2) {
        std::shared_ptr<Cluster> cluster = Cluster::getInstance(false);
        std::string clusterAddress = cluster ? cluster->getIpAddress() : std::string();
        auto* alternates = new XmlCommand("alternate-ipaddresses");
        for (const std::string& address : ipAddresses_) {
            // The cluster's address is not listed as an alternate of this host. If the list holds
            // just the primary and the cluster address, both are skipped and
            // "alternate-ipaddresses" is written without children.
            if (address == getIpAddress() || (cluster && address == clusterAddress))
                continue;
            auto* child = new XmlCommand("ipaddress");
            child->setAttribute("value", address);
            alternates->addChild(child);
        }
        host.addChild(alternates);
    }
    out = host.toDocument();
    return 0;
}
