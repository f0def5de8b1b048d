#pragma once
// Readers of libxml2 element nodes, and the check of what an attribute can carry, shared by the layer's stores that keep their state as XML files.
#include <libxml/tree.h>
#include <libxml/xmlstring.h>

#include <memory>
#include <string>

namespace platform {

struct XmlDocumentFree {
    void operator()(xmlDoc* document) const { xmlFreeDoc(document); }
};
using XmlDocumentPtr = std::unique_ptr<xmlDoc, XmlDocumentFree>;

// The attribute's value; empty when the element has none of that name.
inline std::string xmlAttributeText(xmlNode* node, const char* name)
{
    xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
    std::string text = value ? reinterpret_cast<const char*>(value) : "";
    xmlFree(value);
    return text;
}

// What XML 1.0 can carry in an attribute as written: valid UTF-8 without the control characters it forbids.
inline bool isXmlAttributeText(const std::string& value)
{
    if (xmlCheckUTF8(reinterpret_cast<const xmlChar*>(value.c_str())) == 0 || value.find('\0') != std::string::npos)
        return false;
    for (unsigned char c : value)
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
            return false;
    return true;
}

inline bool isXmlElement(xmlNode* node, const char* name)
{
    return node->type == XML_ELEMENT_NODE && xmlStrEqual(node->name, reinterpret_cast<const xmlChar*>(name));
}

} // namespace platform
