#pragma once
// The machine the agent runs on: its name, operating system, processor, time zone, daylight-saving state and IPv4
// addresses, and the "host" element that discovery replies and backup metadata carry. Created empty and filled by
// initialize; callers make one whenever they need the host's details.
#include "hostagents/platform/system_identity.h"
#include "hostagents/zurozira/model/managed_entity.h"

#include <string>
#include <vector>

class Host : public ManagedEntity {
public:
    Host() = default;
    ~Host() override = default;

    virtual std::string getHostName() const { return hostName_; }
    virtual std::string getOsType() const { return "Win32"; }
    // The OS name and the build text.
    virtual std::string getOsRelease() const { return uname_.release; }
    virtual std::string getOsVersion() const { return uname_.version; }
    virtual std::string getOsArch() const { return osArch_; }
    virtual std::string getCpu() const { return uname_.machine; }
    virtual std::string getTimeZone() const { return timeZone_; }
    virtual std::string getIpAddress() const { return primaryIpAddress_; }
    // The configured host id, read on every call.
    virtual std::string getHostUuid() const;
    virtual bool isDst() const { return isDst_; }
    virtual const std::vector<std::string>& getIpAddresses() const { return ipAddresses_; }
    // The "host" element as a document with the XML declaration; 0. Not the entity writer: a Host written as an
    // entity still gives the "entity" element.
    virtual int toXml(std::string& out) const;
    virtual int reservedInt() const { return -1; }
    virtual bool reservedFlag() const { return false; }
    // Fills the details from the local machine: 0, or 1 with errno set when no host name could be found (nothing
    // filled then).
    virtual int initialize();
    // Further addresses of a single-address host; this platform knows none.
    virtual void getOtherIpAddresses(std::vector<std::string>& addresses) {}
    // The fully qualified host name, the OS name, the build text and the architecture.
    virtual void initOsName(std::string& hostName, platform::SystemIdentity& uname);
    // The addresses ipconfig.exe lists, in its order; always 0 (nothing listed when the tool fails).
    virtual int getHostIpAddress(std::vector<std::string>& addresses);

    // "GMT", or "GMT" with a sign and hhmm, from a standard bias in minutes (UTC minus local standard time).
    static std::string timeZoneFromBias(int biasMinutes);
    // The name Windows of this version carries. productType is Windows' (2 domain controller and 3 server take
    // the server names); serverR2 tells 2003 R2 from 2003; releaseId names the releases of server 10.0.
    static std::string osName(unsigned major, unsigned minor, unsigned productType, bool serverR2, int releaseId);
    // "Build <build>", and the service pack after a blank.
    static std::string buildText(unsigned build, const std::string& servicePack);
    // The addresses on the "IPv4 Address" (else "IP Address") lines of ipconfig's output.
    static std::vector<std::string> addressesFromIpconfig(const std::string& output);

private:
    void choosePrimaryAddress();

    platform::SystemIdentity uname_;
    std::string timeZone_;
    bool isDst_ = false;
    std::vector<std::string> ipAddresses_;
    std::string primaryIpAddress_;
    std::string hostName_;
    std::string osArch_;
};
