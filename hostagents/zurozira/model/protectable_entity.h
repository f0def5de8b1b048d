#pragma once
// An entity that a job may protect: a protectable flag and a second time value on top of the managed entity.
#include "hostagents/zurozira/model/managed_entity.h"

#include <cstdint>

class ProtectableEntity : public ManagedEntity {
public:
    ProtectableEntity() = default;
    ProtectableEntity(const std::string& name, const std::string& displayName, const std::string& type,
                      const std::string& description)
        : ManagedEntity(name, displayName, type, description)
    {}
    explicit ProtectableEntity(const std::string& xmlText) : ManagedEntity(xmlText) {}

    // The seconds are kept within the signed 32-bit range, as for the first time value.
    virtual int setSecondTimestamp(const ACE_Time_Value& time)
    {
        secondTimestamp_ = clampSeconds(time);
        return 0;
    }
    virtual int getSecondTimestamp(ACE_Time_Value& time) const
    {
        time = clampSeconds(secondTimestamp_);
        return 0;
    }
    virtual bool isProtectable() const { return protectable_ != 0; }

private:
    int32_t protectable_ = 1;
    ACE_Time_Value secondTimestamp_ = ACE_Time_Value::zero;
};
