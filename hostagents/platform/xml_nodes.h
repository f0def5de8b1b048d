#pragma once
// Readers of libxml2 element nodes, and the check of what an attribute can carry, shared by the layer's stores that keep their state as XML files.
#include "hostagents/platform/wide_text.h"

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

// What XML 1.0 can carry in an attribute as written: UTF-8 of its characters only (tab, line feed, carriage return,
// U+0020 to U+D7FF, U+E000 to U+FFFD, U+10000 to U+10FFFF). A document holding anything else (a control character,
// U+FFFE, U+FFFF, an encoded surrogate) is no longer read by any parser.
inline bool isXmlAttributeText(const std::string& value)
{
    const std::wstring text = fromUtf8(value);
    if (toUtf8(text) != value) // not UTF-8, or UTF-8 of a surrogate or past U+10FFFF: decoded as U+FFFD
        return false;
    for (wchar_t c : text) {
        const uint32_t code = static_cast<uint32_t>(c);
        if (!(code == 0x9 || code == 0xA || code == 0xD || (code >= 0x20 && code <= 0xD7FF) ||
              (code >= 0xE000 && code <= 0xFFFD) || code >= 0x10000))
            return false;
    }
    return true;
}

inline bool isXmlElement(xmlNode* node, const char* name)
{
    return node->type == XML_ELEMENT_NODE && xmlStrEqual(node->name, reinterpret_cast<const xmlChar*>(name));
}

} // namespace platform
