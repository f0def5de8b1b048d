#pragma once
// The root of the entity tree: something the agent reports or protects, with a name, a display name, a type (for
// entities found through VSS, the writer's name), a path and a description. Only the identity is kept here; the
// entity's XML form and time values belong to the full model.
#include <string>

class ManagedEntity {
public:
    ManagedEntity() = default;
    ManagedEntity(const std::string& name, const std::string& displayName, const std::string& type,
                  const std::string& description)
        : name_(name), displayName_(displayName), type_(type), description_(description)
    {}
    // Read from an entity's XML text; a text that cannot be read leaves the entity as default-constructed.
    explicit ManagedEntity(const std::string& xmlText) { ManagedEntity::fromXml(xmlText); }
    virtual ~ManagedEntity() = default;
    ManagedEntity(const ManagedEntity&) = default;
    ManagedEntity& operator=(const ManagedEntity&) = default;

    virtual int setIdentity(const std::string& name, const std::string& displayName, const std::string& type)
    {
        name_ = name;
        displayName_ = displayName;
        type_ = type;
        return 0;
    }
    virtual void setName(const std::string& value) { name_ = value; }
    virtual void setType(const std::string& value) { type_ = value; }
    virtual void setPath(const std::string& value) { path_ = value; }
    virtual void setDescription(const std::string& value) { description_ = value; }
    virtual const std::string& getName() const { return name_; }
    virtual const std::string& getPath() const { return path_; }
    virtual std::string getDisplayName() const { return displayName_; }
    virtual const std::string& getType() const { return type_; }
    virtual std::string getDescription() const { return description_; }
    // Reads an element of any name: "entityName" and "entityType" are required, "entityDisplayName" and
    // "entityPath" are empty when missing, a missing "entityDescription" keeps the description. 0, or -1 with the
    // entity unchanged.
    virtual int fromXml(const std::string& xmlText);

private:
    std::string name_;
    std::string displayName_;
    std::string type_;
    std::string description_;
    std::string path_;
};
