/*
 * Turns the XML text of one WMI instance into a class name and two maps, values and types, that
 * share the same property names as keys. The text goes to UTF-8, libxml2 builds a tree from it,
 * and one pass over the root's children fills the result. Strings that libxml2 allocates are
 * copied and freed at once, while the tree lives until the function returns.
 */
#include "hostagents/platform/wmi_instance_xml.h"

#include "hostagents/platform/wide_text.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <memory>
#include <mutex>

namespace platform {

namespace {

struct InstanceDocumentFree {
    void operator()(xmlDoc* document) const { xmlFreeDoc(document); }
};

// The node type is tested first because whitespace between elements appears as text nodes in the
// tree. The name comparison is case-sensitive.
bool isXmlName(const xmlNode* node, const char* name)
{
    return node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

// A missing attribute and an empty one both give an empty string.
std::wstring attributeText(xmlNode* node, const char* name)
{
    xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
    std::wstring text = value ? fromUtf8(reinterpret_cast<const char*>(value)) : std::wstring();
    xmlFree(value);
    return text;
}

std::wstring content(xmlNode* node)
{
    xmlChar* value = xmlNodeGetContent(node);
    std::wstring text = value ? fromUtf8(reinterpret_cast<const char*>(value)) : std::wstring();
    xmlFree(value);
    return text;
}

} // namespace

bool parseWmiInstanceXml(const std::wstring& xml, WmiInstanceXml& instance)
{
    // The parser's global setup runs once, even when several threads make their first call
    // together.
    static std::once_flag initialised;
    std::call_once(initialised, [] { xmlInitParser(); });
    instance = WmiInstanceXml{};
    const std::string text = toUtf8(xml);
    if (text.empty())
        return false;
    std::unique_ptr<xmlDoc, InstanceDocumentFree> document(
        xmlReadMemory(text.data(), static_cast<int>(text.size()), "instance.xml", nullptr,
                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    xmlNode* root = document ? xmlDocGetRootElement(document.get()) : nullptr;
    if (!root || !isXmlName(root, "INSTANCE"))
        return false;
    instance.className = attributeText(root, "CLASSNAME");
    for (xmlNode* property = root->children; property; property = property->next) {
        if (!isXmlName(property, "PROPERTY") && !isXmlName(property, "PROPERTY.ARRAY") &&
            !isXmlName(property, "PROPERTY.REFERENCE"))
            continue;
        std::wstring value;
        bool has = false;
        for (xmlNode* child = property->children; child; child = child->next) {
            if (isXmlName(child, "VALUE")) {
                value = content(child);
                has = true;
            } else if (isXmlName(child, "VALUE.ARRAY")) {
                for (xmlNode* item = child->children; item; item = item->next)
                    if (isXmlName(item, "VALUE")) {
                        // The flag doubles as the separator test: items "a", "" and "b" give
                        // "a\n\nb", with no leading break.
                        value += (has ? L"\n" : L"") + content(item);
                        has = true;
                    }
            } else if (isXmlName(child, "VALUE.REFERENCE")) {
                value = content(child);
                has = true;
            }
        }
        // An empty VALUE element still counts as a value; a property without one, or with an empty
        // VALUE.ARRAY, is left out of both maps.
        if (!has)
            continue;
        const std::wstring name = attributeText(property, "NAME");
        // A repeated property name replaces the earlier value and type together.
        instance.properties[name] = value;
        instance.types[name] = isXmlName(property, "PROPERTY.REFERENCE") ? L"ref"
                               : isXmlName(property, "PROPERTY.ARRAY")   ? attributeText(property, "TYPE") + L"[]"
                                                                         : attributeText(property, "TYPE");
    }
    return true;
}

} // namespace platform
