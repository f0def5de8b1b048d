/*
 * Keeps a component's two child lists and converts the component to and from XML. The base class
 * handles the common attributes. toXml writes both lists but fromXml restores only the physical
 * components, so sub-components do not survive a round trip.
 */
#include "hostagents/zurozira/model/logical_component.h"

#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/model/model_xml.h"
#include "hostagents/zurozira/model/physical_component.h"
#include "hostagents/zurozira/model/shared_pointer_list.h"

int LogicalComponent::addLogicalComponent(const std::shared_ptr<LogicalComponent>& component)
{
    logicalComponents_.push_back(component);
    return 0;
}

int LogicalComponent::removeLogicalComponent(const std::shared_ptr<LogicalComponent>& component)
{
    // The result is 0 whether or not the list held the component.
    removeFirstShared(logicalComponents_, component);
    return 0;
}

int LogicalComponent::addPhysicalComponent(const std::shared_ptr<PhysicalComponent>& component)
{
    physicalComponents_.push_back(component);
    return 0;
}

int LogicalComponent::removePhysicalComponent(const std::shared_ptr<PhysicalComponent>& component)
{
    removeFirstShared(physicalComponents_, component);
    return 0;
}

int LogicalComponent::toXml(std::string& out)
{
    XmlCommand element("LogicalComponent");
    writeAttributes(element);
    // An empty list writes no element at all; with both lists empty, fromXml meets its accepted
    // case without children.
    if (!logicalComponents_.empty())
        element.addChild(model_xml::entityListElement("LogicalComponents", logicalComponents_));
    if (!physicalComponents_.empty())
        element.addChild(model_xml::entityListElement("PhysicalComponents", physicalComponents_));
    out = element.toDocument();
    return 0;
}

int LogicalComponent::fromXml(const std::string& text)
{
    // An empty text is not parsed, so the unnamed element fails the name check and gives -22.
    XmlCommand element;
    if (!text.empty())
        element.parse(text);
    if (element.name != "LogicalComponent") {
        model_xml::warnMissingElement("LogicalComponent", text);
        return -22;
    }
    std::string description;
    if (!model_xml::readRequired(element, "description", text, description))
        return -22;
    setDescription(description);
    if (!readAttributes(element, text))
        return -22;

    if (!element.firstChild) {
        // A component without volumes of its own is accepted as it is.
        model_xml::warnMissingElements("PhysicalComponents", text);
        return 0;
    }
    bool appended = false;
    for (const XmlCommand* list = element.firstChild; list; list = list->nextSibling) {
        if (list->name != "PhysicalComponents")
            continue;
        for (const XmlCommand* child = list->firstChild; child; child = child->nextSibling) {
            if (child->name != "PhysicalComponent")
                continue;
            auto component = std::make_shared<PhysicalComponent>();
            // A child that cannot be read is skipped. Good ones are added to whatever the list
            // already holds, as it is not cleared first.
            if (component->fromXml(child->toDocument()) == 0) {
                physicalComponents_.push_back(component);
                appended = true;
            }
        }
    }
    // One readable child is enough: of three with one bad, two are added and the result is 0.
    return appended ? 0 : -1;
}
