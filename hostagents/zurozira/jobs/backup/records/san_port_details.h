#pragma once
// One port of the appliance's or the host's storage network: a Fibre Channel HBA port ("HBAPort") or an iSCSI
// adapter ("IscsiAdapter").
#include <cstdint>
#include <string>

class XmlCommand;

class SanPortDetails {
public:
    static constexpr int32_t kHbaPort = 2;
    static constexpr int32_t kIscsiAdapter = 3;

    SanPortDetails() = default;
    virtual ~SanPortDetails() = default;
    SanPortDetails(const SanPortDetails&) = default;
    SanPortDetails& operator=(const SanPortDetails&) = default;

    virtual int32_t getPortType() const { return portType_; }
    // 1 online, 0 offline, -1 not reported.
    virtual int32_t getStatus() const { return status_; }
    virtual bool getLoginStatus() const { return loggedIn_; }
    virtual std::string getPortName() const { return portName_; }
    virtual std::string getNodeName() const { return nodeName_; }
    virtual void setPortType(int32_t value) { portType_ = value; }
    virtual void setStatus(int32_t value) { status_ = value; }
    virtual void setLoginStatus(bool value) { loggedIn_ = value; }
    virtual void setPortName(const std::string& value) { portName_ = value; }
    virtual void setNodeName(const std::string& value) { nodeName_ = value; }

    // The element of the port's type as a document; empty for a port of no known type.
    virtual std::string toXml() const;
    virtual std::string writeHbaPort() const;
    virtual std::string writeIscsiAdapter() const;
    // 0 when the element reads as an HBA port or else as an iSCSI adapter; 1 otherwise, the record unchanged.
    virtual int fromXml(const XmlCommand* element);
    virtual int readHbaPort(const XmlCommand* element);
    virtual int readIscsiAdapter(const XmlCommand* element);

private:
    std::string write(const char* elementName, const char* portAttribute, const char* nodeAttribute) const;
    int read(const XmlCommand* element, const char* elementName, const char* portAttribute, const char* nodeAttribute,
             bool nodeNameSuffices, int32_t portType);

    std::string portName_;
    std::string nodeName_;
    int32_t portType_ = 0;
    int32_t status_ = -1;
    bool loggedIn_ = false;
};
