#include "hostagents/zurozira/model/managed_entity.h"

#include "hostagents/zurozira/common/xml_command.h"

int ManagedEntity::fromXml(const std::string& xmlText)
{
    if (xmlText.empty())
        return -1;
    XmlCommand element;
    element.parse(xmlText);
    std::string name;
    std::string type;
    if (element.name.empty() || !element.lookupAttribute("entityName", name) ||
        !element.lookupAttribute("entityType", type))
        return -1;
    name_ = name;
    type_ = type;
    displayName_ = element.getAttribute("entityDisplayName");
    path_ = element.getAttribute("entityPath");
    std::string description;
    if (element.lookupAttribute("entityDescription", description))
        description_ = description;
    return 0;
}
