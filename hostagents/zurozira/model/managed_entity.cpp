/*
 * Holds an entity's identity and carries it to and from XML. fromXml fills the fields and keeps
 * the source text in xml_; toXml parses that text again and overwrites just the identity
 * attributes, so other content of the element is carried along. Timestamps pass through
 * clampSeconds on the way in and out.
 */
#include "hostagents/zurozira/model/managed_entity.h"

#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/constants/vss_writer_names.h"

#include <cstdint>
#include <limits>
#include <memory>

// Limits the seconds to the signed 32-bit range and keeps the microseconds. With a 64-bit time_t,
// 3000000000 seconds become 2147483647.
ACE_Time_Value ManagedEntity::clampSeconds(const ACE_Time_Value& time)
{
    const time_t high = std::numeric_limits<int32_t>::max();
    const time_t low = std::numeric_limits<int32_t>::min();
    time_t seconds = time.sec();
    if (seconds > high)
        seconds = high;
    else if (seconds < low)
        seconds = low;
    return ACE_Time_Value(seconds, time.usec());
}

int ManagedEntity::setIdentity(const std::string& name, const std::string& displayName, const std::string& type,
                               const std::string& path)
{
    setIdentity(name, displayName, type);
    // Callers may pass the entity's own field back, as the getters can return references; the
    // address test then skips a needless copy. The other setters do the same.
    if (&path != &path_)
        path_ = path;
    return 0;
}

int ManagedEntity::setIdentity(const std::string& name, const std::string& displayName, const std::string& type)
{
    if (&name != &name_)
        name_ = name;
    if (&displayName != &displayName_)
        displayName_ = displayName;
    if (&type != &type_)
        type_ = type;
    return 0;
}

int ManagedEntity::setTimestamp(const ACE_Time_Value& time)
{
    timestamp_ = clampSeconds(time);
    return 0;
}

int ManagedEntity::setDescription(const std::string& value)
{
    if (&value != &description_)
        description_ = value;
    return 0;
}

int ManagedEntity::setMarked(bool value)
{
    marked_ = value;
    return 0;
}

int ManagedEntity::setName(const std::string& value)
{
    if (&value != &name_)
        name_ = value;
    return 0;
}

int ManagedEntity::setType(const std::string& value)
{
    if (&value != &type_)
        type_ = value;
    return 0;
}

int ManagedEntity::setPath(const std::string& value)
{
    if (&value != &path_)
        path_ = value;
    return 0;
}

int ManagedEntity::setIndex(const std::string& value)
{
    if (&value != &index_)
        index_ = value;
    return 0;
}

int ManagedEntity::getIdentity(std::string& name, std::string& displayName, std::string& type, std::string& path) const
{
    getIdentity(name, displayName, type);
    path = path_;
    return 0;
}

int ManagedEntity::getIdentity(std::string& name, std::string& displayName, std::string& type) const
{
    name = name_;
    displayName = displayName_;
    type = type_;
    return 0;
}

int ManagedEntity::getTimestamp(ACE_Time_Value& time) const
{
    // Clamping again changes nothing for a value stored by setTimestamp, and keeps the range for
    // one that got there another way.
    time = clampSeconds(timestamp_);
    return 0;
}

int ManagedEntity::toXml(std::string& out)
{
    std::unique_ptr<XmlCommand> element;
    // Starting from the kept text preserves the element's name and the attributes not set below.
    // An entity that was not read from XML starts as a new "entity" element.
    if (!xml_.empty()) {
        element = std::make_unique<XmlCommand>();
        element->parse(xml_);
    }
    // The kept text was read successfully once, so it parses; a new element stands in should it not.
    if (!element || element->name.empty())
        element = std::make_unique<XmlCommand>("entity");
    element->setAttribute("entityName", name_);
    element->setAttribute("entityPath", path_);
    element->setAttribute("entityType", type_);
    element->setAttribute("entityDisplayName", displayName_);
    element->setAttribute("entityDescription", description_);
    element->setAttribute("entityIndex", index_);
    out = element->toDocument();
    return 0;
}

int ManagedEntity::fromXml(const std::string& xmlText)
{
    if (xmlText.empty())
        return -1;
    XmlCommand element;
    element.parse(xmlText);
    std::string name;
    std::string type;
    // A staging volume lists the volume it was made for as the backup's component of that volume ("vssvolume"),
    // written in the component's own form, beside its applications' entities: readers look for it by type.
    if (element.name == "PhysicalComponent" || element.name == "LogicalComponent") {
        // Both lookups finish before any field is set, so a missing attribute leaves the entity
        // unchanged.
        if (!element.lookupAttribute("name", name) || !element.lookupAttribute("type", type))
            return -1;
        // This form supplies no separate display name or path here: the name serves as both names
        // and any earlier path is cleared.
        setIdentity(name, name, type, std::string());
        setDescription(element.getAttribute("description"));
        xml_ = xmlText;
        return 0;
    }
    if (element.name.empty() || !element.lookupAttribute("entityName", name) ||
        !element.lookupAttribute("entityType", type))
        return -1;
    setIdentity(name, element.getAttribute("entityDisplayName"), type, element.getAttribute("entityPath"));
    std::string description;
    if (element.lookupAttribute("entityDescription", description))
        setDescription(description);
    // Stored only after a successful read, which toXml relies on when it parses the text again.
    xml_ = xmlText;
    return 0;
}

// Which fields identify a component depends on the writer, so the type is compared first. Hyper-V
// goes by path alone and ignores the name; SQL Server needs both, so "db" under path "A" does not
// match "db" under path "B"; other writers go by name alone. The comparisons are exact, including
// case.
bool ManagedEntity::matchesWriterComponent(const std::string& componentName, const std::string& componentPath,
                                           const std::string& writerName) const
{
    if (type_ != writerName)
        return false;
    if (type_ == VssWriterNames::kHyperVWriter)
        return path_ == componentPath;
    if (type_ == VssWriterNames::kSqlServerWriter)
        return name_ == componentName && path_ == componentPath;
    return name_ == componentName;
}
