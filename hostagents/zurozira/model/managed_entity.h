#pragma once
// The root of the entity tree: everything the agent reports or protects (the host, the agent, applications,
// databases, backup components) has a name, a display name, a type (for entities found through VSS, the writer's
// name), a path and a description, and an "entity" element it is written to and read from. Held by shared pointer
// wherever services, states and lists share it.
#include <ace/Time_Value.h>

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

    virtual int setIdentity(const std::string& name, const std::string& displayName, const std::string& type,
                            const std::string& path);
    virtual int setIdentity(const std::string& name, const std::string& displayName, const std::string& type);
    // The seconds are kept within the signed 32-bit range that the stored forms of time values allow.
    virtual int setTimestamp(const ACE_Time_Value& time);
    virtual int setDescription(const std::string& value);
    virtual int setMarked(bool value);
    virtual int setName(const std::string& value);
    virtual int setType(const std::string& value);
    virtual int setPath(const std::string& value);
    virtual int setIndex(const std::string& value);
    virtual int getIdentity(std::string& name, std::string& displayName, std::string& type, std::string& path) const;
    virtual int getIdentity(std::string& name, std::string& displayName, std::string& type) const;
    virtual const std::string& getName() const { return name_; }
    virtual const std::string& getPath() const { return path_; }
    virtual const std::string& getIndex() const { return index_; }
    virtual std::string getDisplayName() const { return displayName_; }
    virtual const std::string& getType() const { return type_; }
    virtual std::string getDescription() const { return description_; }
    virtual bool getFlag() const { return flag_; }
    virtual bool isMarked() const { return marked_; }
    virtual int getTimestamp(ACE_Time_Value& time) const;
    // The "entity" element as a document: the text last read, with the six entity attributes set over it (so
    // everything else that text held is written again), or a new "entity" element. Attributes with an empty value
    // are left out. 0.
    virtual int toXml(std::string& out);
    // Reads an element of any name: "entityName" and "entityType" are required, "entityDisplayName" and
    // "entityPath" are empty when missing, a missing "entityDescription" keeps the description; the text is kept
    // for toXml. 0, or -1 with the entity unchanged.
    virtual int fromXml(const std::string& xmlText);
    // Whether the entity stands for that component of that VSS writer (exact comparisons): a Hyper-V machine by
    // its path, a SQL Server database by name and path, anything else by name.
    virtual bool matchesWriterComponent(const std::string& componentName, const std::string& componentPath,
                                        const std::string& writerName) const;

    // The time value with its seconds held within the signed 32-bit range.
    static ACE_Time_Value clampSeconds(const ACE_Time_Value& time);

private:
    std::string name_;
    std::string displayName_;
    std::string type_;
    std::string description_;
    std::string xml_;
    ACE_Time_Value timestamp_ = ACE_Time_Value::zero;
    std::string path_;
    std::string index_;
    bool flag_ = false;
    bool marked_ = false;
};
