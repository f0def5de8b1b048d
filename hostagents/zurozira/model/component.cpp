/*
 * Writes and reads the attributes that component elements share. Both sizes pass through virtual
 * accessors, so a derived class that overrides one also changes what is written or stored.
 */
#include "hostagents/zurozira/model/component.h"

#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/model/model_xml.h"

void Component::writeAttributes(XmlCommand& element) const
{
    element.setAttribute("name", getName());
    element.setAttribute("type", getType());
    element.setAttribute("description", getDescription());
    element.setUInt64Attribute("totalsize", getTotalSize());
    element.setUInt64Attribute("freespace", getFreeSpace());
}

// "description" is written but not read back, so a component filled from text keeps the
// description it had. Each value is stored before the next is looked up.
bool Component::readAttributes(const XmlCommand& element, const std::string& text)
{
    std::string value;
    if (!model_xml::readRequired(element, "freespace", text, value))
        return false;
    setFreeSpace(model_xml::readSize(value));
    if (!model_xml::readRequired(element, "name", text, value))
        return false;
    setName(value);
    if (!model_xml::readRequired(element, "totalsize", text, value))
        return false;
    setTotalSize(model_xml::readSize(value));
    if (!model_xml::readRequired(element, "type", text, value))
        return false;
    setType(value);
    return true;
}
