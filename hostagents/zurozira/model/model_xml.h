#pragma once
// What the model's XML readers and writers share: the component readers' warnings and number reading, and the
// ways one element is nested in another or given an attribute it does not have yet.
#include "hostagents/zurozira/common/xml_command.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace model_xml {

// The readers' warnings, with the element or attribute that is missing and the text read.
void warnMissingElement(const std::string& elementName, const std::string& text);
void warnMissingAttribute(const std::string& attributeName, const std::string& text);
void warnMissingElements(const std::string& elementName, const std::string& text);

// The attribute's value into `value`; false, after the missing-attribute warning, when it is not there.
bool readRequired(const XmlCommand& element, const char* attributeName, const std::string& text, std::string& value);

// A size as the stored component elements hold it: "0x" hexadecimal, a leading "0" octal, else decimal; reading
// stops at the first character that does not fit, and a text without digits is 0.
uint64_t readSize(const std::string& text);

// Parses the text and links the element at the head of the parent's children; nothing for an empty text or one
// that does not parse.
void addParsedChild(XmlCommand& parent, const std::string& text);

// A new element `name` holding the XML of each entity of the list, linked in list order (so the document shows
// them reversed); an entity whose text is empty adds nothing.
template <typename Entity>
XmlCommand* entityListElement(const char* name, const std::vector<std::shared_ptr<Entity>>& entities)
{
    auto list = new XmlCommand(name);
    for (const std::shared_ptr<Entity>& entity : entities) {
        std::string text;
        if (entity)
            entity->toXml(text);
        addParsedChild(*list, text);
    }
    return list;
}

// Sets the attribute only when the element does not have one of that name yet.
void setWhenAbsent(XmlCommand& element, const std::string& attributeName, const std::string& value);

} // namespace model_xml
