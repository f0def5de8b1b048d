#pragma once
// Readers of libxml2 element nodes shared by the layer's stores that keep their state as XML files.
#include <libxml/tree.h>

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

inline bool isXmlElement(xmlNode* node, const char* name)
{
    return node->type == XML_ELEMENT_NODE && xmlStrEqual(node->name, reinterpret_cast<const xmlChar*>(name));
}

} // namespace platform
