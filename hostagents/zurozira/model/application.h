#pragma once
// An application the agent discovers, protects or restores (a file system, a database, a virtual machine ...),
// as far as the job services hold it: its identity and the kind shown to users. Held by shared pointer.
#include "hostagents/zurozira/model/protectable_entity.h"

#include <string>

class Application : public ProtectableEntity {
public:
    Application() = default;
    Application(const std::string& name, const std::string& displayName, const std::string& type,
                const std::string& friendlyType, const std::string& description)
        : ProtectableEntity(name, displayName, type, description), friendlyType_(friendlyType)
    {}

    // An application is protected through its components, not as a whole.
    bool isProtectable() const override { return false; }
    virtual std::string getFriendlyType() const { return friendlyType_; }
    virtual void setFriendlyType(const std::string& value) { friendlyType_ = value; }

private:
    std::string friendlyType_;
};
