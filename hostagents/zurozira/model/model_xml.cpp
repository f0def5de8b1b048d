/*
 * Gathers the small steps that the component readers and writers repeat. On the reading side, an
 * attribute lookup logs its own warning and reports false; on the writing side, stored XML text is
 * parsed again and linked below a parent. The warnings only log, so the caller has to return the
 * -22 that their text announces.
 */
#include "hostagents/zurozira/model/model_xml.h"

#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

#include <cstdlib>
#include <memory>

namespace model_xml {

// The texts carry the name of the class that first read component metadata, which log readers search for.
void warnMissingElement(const std::string& elementName, const std::string& text)
{
    LOG_WARN("RestoreVolumeSet: Cannot find %s xml element in the metadata %s, returning EINVAL ", elementName.c_str(),
             text.c_str());
}

void warnMissingAttribute(const std::string& attributeName, const std::string& text)
{
    LOG_WARN("RestoreVolumeSet: Cannot find %s xml attribute in the metadata %s, returning EINVAL ",
             attributeName.c_str(), text.c_str());
}

void warnMissingElements(const std::string& elementName, const std::string& text)
{
    LOG_WARN("RestoreVolumeSet: Cannot find %s xml elements in the metadata %s, returning EINVAL ", elementName.c_str(),
             text.c_str());
}

bool readRequired(const XmlCommand& element, const char* attributeName, const std::string& text, std::string& value)
{
    if (element.lookupAttribute(attributeName, value))
        return true;
    warnMissingAttribute(attributeName, text);
    return false;
}

// "0x10" gives 16, "010" gives 8 and "10" gives 10. A number too large for the type becomes its
// maximum, not an error.
uint64_t readSize(const std::string& text) { return std::strtoull(text.c_str(), nullptr, 0); }

void addParsedChild(XmlCommand& parent, const std::string& text)
{
    if (text.empty())
        return;
    std::unique_ptr<XmlCommand> child(XmlCommand::create(text));
    // Without a name the parsed child stays with the unique_ptr and is freed here.
    if (child && !child->name.empty())
        parent.addChild(child.release());
}

void setWhenAbsent(XmlCommand& element, const std::string& attributeName, const std::string& value)
{
    // An attribute that is present with an empty value counts as set and is kept.
    if (element.attributes.find(attributeName) == element.attributes.end())
        element.setAttribute(attributeName, value);
}

} // namespace model_xml
