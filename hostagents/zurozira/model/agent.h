#pragma once
// The agent itself as discovery reports it: name, type, version, port, protocol version, uptime, the result of
// the last upgrade and the state of block change tracking, written as the "agent" element.
#include "hostagents/zurozira/model/managed_entity.h"

#include <cstdint>
#include <string>

class Agent : public ManagedEntity {
public:
    // A point or span of time as seconds and microseconds.
    struct TimeValue {
        int64_t seconds = 0;
        int64_t microseconds = 0;
    };

    using ManagedEntity::ManagedEntity;
    ~Agent() override = default;

    virtual uint16_t getPort() const { return port_; }
    virtual uint16_t getProtocolVersion() const { return protocolVersion_; }
    virtual std::string getVersion() const { return version_; }
    // The current time less the start time; with a start time of zero, the seconds since 1970-01-01 UTC. The
    // seconds stop at the largest signed 32-bit value.
    virtual TimeValue getUptime() const;
    // The "agent" element as a document with the XML declaration. Not the entity writer: an Agent written as an
    // entity still gives the "entity" element.
    virtual std::string toXml() const;
    virtual int reservedInt() const { return -1; }
    virtual bool reservedFlag() const { return false; }
    // Decimal texts, empty for a port or protocol version of 0.
    virtual std::string getPortText() const;
    virtual std::string getProtocolVersionText() const;
    virtual std::string getUptimeText() const;

    void setVersion(const std::string& version) { version_ = version; }
    void setPort(uint16_t port) { port_ = port; }
    void setProtocolVersion(uint16_t protocolVersion) { protocolVersion_ = protocolVersion; }
    void setStartTime(const TimeValue& startTime) { startTime_ = startTime; }

private:
    std::string version_;
    uint16_t port_ = 0;
    uint16_t protocolVersion_ = 0;
    TimeValue startTime_;
};
