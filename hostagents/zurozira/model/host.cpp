#include "hostagents/zurozira/model/host.h"

#include "hostagents/platform/computer_name.h"
#include "hostagents/platform/network_addresses.h"
#include "hostagents/platform/os_version.h"
#include "hostagents/platform/registry.h"
#include "hostagents/platform/time_zone.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/constants/config_key_ids.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sys/utsname.h>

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

std::string Host::osName(unsigned major, unsigned minor, bool server, int releaseId)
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
    return std::string(server ? "Microsoft Windows Server " : "Microsoft Windows Workstation ") +
           std::to_string(major) + "." + std::to_string(minor);
}

void Host::initOsName(std::string& hostName)
{
    std::string fullName;
    if (platform::computerNameDnsFullyQualified(fullName) && !fullName.empty())
        hostName = fullName;

    platform::OsVersion version = platform::osVersion();
    int releaseId = 0;
    platform::RegistryValueData value;
    if (platform::registry().queryValue(platform::RegistryRoot::LocalMachine,
                                        L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", L"ReleaseID", value) == 0)
        releaseId = std::atoi(platform::toUtf8(platform::registryStringValue(value.data)).c_str());
    // The agent runs on servers; the product type is not part of the platform's version record.
    osRelease_ = osName(version.major, version.minor, true, releaseId);
    osVersion_ = "Build " + std::to_string(version.build);
    osArch_ = "64-bit";
}

int Host::initialize()
{
    std::string name;
    if (!platform::socketHostName(name) && !platform::computerNameNetBios(name)) {
        errno = ENOENT;
        return 1;
    }
    struct utsname system {};
    if (::uname(&system) == 0)
        cpu_ = system.machine;
    initOsName(name);
    hostName_ = name;

    int32_t bias = 0;
    if (platform::getTimeZoneStandardBias(bias))
        timeZone_ = timeZoneFromBias(bias);
    std::time_t now = std::time(nullptr);
    std::tm local{};
    isDst_ = ::localtime_r(&now, &local) && local.tm_isdst > 0;

    std::vector<std::string> addresses;
    if (platform::localIpv4Addresses(addresses))
        for (const std::string& address : addresses)
            if (address != "127.0.0.1")
                ipAddresses_.push_back(address);
    if (!ipAddresses_.empty())
        primaryIpAddress_ = ipAddresses_.front();

    std::string preferred = ConnectorConfig::instance()->getValue(kConfigPreferredIp);
    if (!preferred.empty()) {
        LOG_INFO("Changing default primary IPaddress %s to user specified ipaddress %s", primaryIpAddress_, preferred);
        primaryIpAddress_ = preferred;
    }
    return 0;
}

std::string Host::getHostUuid() const { return ConnectorConfig::instance()->getValue(kConfigHostId); }

int Host::toXml(std::string& out) const
{
    XmlCommand host("host");
    auto add = [&host](const char* attribute, const std::string& value) {
        if (!value.empty())
            host.setAttribute(attribute, value);
    };
    add("name", hostName_);
    add("ipaddress", getIpAddress());
    add("ostype", getOsType());
    add("osrelease", osRelease_);
    add("osversion", osVersion_);
    add("osarch", osArch_);
    add("cpu", cpu_);
    add("timezone", timeZone_);
    add("isdst", isDst_ ? "True" : "False");
    add("hostuuid", getHostUuid());
    if (ipAddresses_.size() >= 2) {
        auto* alternates = new XmlCommand("alternate-ipaddresses");
        for (const std::string& address : ipAddresses_) {
            if (address == getIpAddress())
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
