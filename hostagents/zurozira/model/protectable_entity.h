#pragma once
// An entity that a job may protect.
#include "hostagents/zurozira/model/managed_entity.h"

#include <cstdint>

class ProtectableEntity : public ManagedEntity {
public:
    ProtectableEntity() = default;
    ProtectableEntity(const std::string& name, const std::string& displayName, const std::string& type,
                      const std::string& description)
        : ManagedEntity(name, displayName, type, description)
    {}

    virtual bool isProtectable() const { return protectable_ != 0; }

private:
    int32_t protectable_ = 1;
};
