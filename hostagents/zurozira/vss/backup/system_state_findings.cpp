/*
 * Turns the results XML into plain texts per group. The tree is walked from the root through the
 * validation and conversion elements to the groups, and each group's three lists are flattened
 * into strings. These are copies, so the caller's map does not point into the parsed tree.
 */
#include "hostagents/zurozira/vss/backup/system_state_findings.h"

#include "hostagents/zurozira/common/xml_file_parser.h"

#include <libxml/tree.h>

#include <cstring>
#include <vector>

namespace {

bool named(const xmlNode* node, const char* name)
{
    // The type is tested before the name because text and comment nodes sit among the children
    // too. The comparison is case-sensitive.
    return node && node->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

std::vector<xmlNode*> children(xmlNode* parent, const char* name)
{
    std::vector<xmlNode*> found;
    // A null parent gives an empty list, so lookups can be chained: a finding without
    // "element_details" simply has no details.
    for (xmlNode* child = parent ? parent->children : nullptr; child; child = child->next)
        if (child->type == XML_ELEMENT_NODE && (!name || named(child, name)))
            found.push_back(child);
    return found;
}

xmlNode* firstChild(xmlNode* parent, const char* name)
{
    const std::vector<xmlNode*> found = children(parent, name);
    return found.empty() ? nullptr : found.front();
}

std::string textOf(xmlNode* node)
{
    if (!node)
        return std::string();
    xmlChar* content = xmlNodeGetContent(node);
    std::string text = content ? reinterpret_cast<const char*>(content) : "";
    // xmlNodeGetContent hands over an allocated copy, which must be freed here once `text` holds
    // its own.
    xmlFree(content);
    return text;
}

// "code-message(detail, detail). "; empty for a finding without a code, which is not reported.
std::string findingText(xmlNode* finding)
{
    xmlNode* code = firstChild(finding, "element_code");
    // Only a missing element drops the finding; an empty code element is still reported. Code
    // "E1", message "Disk" and details "a", "", "b" give "E1-Disk(a, b). ", and without details
    // "E1-Disk(). ".
    if (!code)
        return std::string();
    std::string details;
    for (xmlNode* detail : children(firstChild(finding, "element_details"), "ErrorDetails")) {
        const std::string text = textOf(detail);
        if (text.empty())
            continue;
        if (!details.empty())
            details += ", ";
        details += text;
    }
    return textOf(code) + "-" + textOf(firstChild(finding, "element_message")) + "(" + details + "). ";
}

void collect(xmlNode* group, const char* listName, const char* itemName, std::string& into)
{
    for (xmlNode* list : children(group, listName))
        for (xmlNode* finding : children(list, itemName))
            into += findingText(finding);
}

} // namespace

bool readSystemStateFindings(const std::string& document, SystemStateFindingsByKey& findings)
{
    findings.clear();
    XmlFileParser parser;
    if (parser.parseBuffer(document.data(), document.size()) != 0 || !named(parser.root, "source"))
        return false;
    for (xmlNode* validation : children(parser.root, "conversion_validation_results"))
        for (xmlNode* conversion : children(validation, "cloud_conversion_results"))
            for (xmlNode* group : children(conversion, nullptr)) {
                // The entry is created even when the group lists nothing, so its key is present
                // with empty texts. A group name met again appends to the same entry.
                SystemStateFindings& found = findings[reinterpret_cast<const char*>(group->name)];
                collect(group, "blockers", "blocker", found.blockers);
                collect(group, "warnings", "warning", found.warnings);
                collect(group, "infos", "info", found.infos);
            }
    return true;
}
