#pragma once
// The machine the agent runs on: its name, operating system, processor, time zone and addresses, and the "host"
// element that describes it.
#include <string>
#include <vector>

class Host {
public:
    Host() = default;
    virtual ~Host() = default;

    // Fills the details from the local machine: 0, or 1 when no host name could be found (nothing filled).
    virtual int initialize();
    // The "host" element as a document with the XML declaration; 0.
    virtual int toXml(std::string& out) const;

    const std::string& getHostName() const { return hostName_; }
    std::string getOsType() const { return "Win32"; }
    const std::string& getOsRelease() const { return osRelease_; }
    const std::string& getOsVersion() const { return osVersion_; }
    const std::string& getOsArch() const { return osArch_; }
    const std::string& getCpu() const { return cpu_; }
    const std::string& getTimeZone() const { return timeZone_; }
    const std::string& getIpAddress() const { return primaryIpAddress_; }
    std::string getHostUuid() const;
    bool isDst() const { return isDst_; }
    const std::vector<std::string>& getIpAddresses() const { return ipAddresses_; }

    // "GMT", or "GMT" with a sign and hhmm, from a standard bias in minutes (UTC minus local standard time).
    static std::string timeZoneFromBias(int biasMinutes);
    // The name Windows of this version carries; server selects the server names.
    static std::string osName(unsigned major, unsigned minor, bool server, int releaseId);

private:
    void initOsName(std::string& hostName);

    std::string hostName_;
    std::string osRelease_;
    std::string osVersion_;
    std::string osArch_;
    std::string cpu_;
    std::string timeZone_;
    bool isDst_ = false;
    std::vector<std::string> ipAddresses_;
    std::string primaryIpAddress_;
};
