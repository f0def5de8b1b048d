#include "hostagents/zurozira/storage/p2v_validation_results.h"

#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/common/xml_file_parser.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

#include <libxml/tree.h>

#include <cstring>
#include <vector>

namespace p2v_validation {

namespace {

bool isElementNamed(const xmlNode* node, const char* name)
{
    return node->type == XML_ELEMENT_NODE &&
           (name == nullptr || std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0);
}

// The child elements of the node with the name (every child element for none), in document order.
std::vector<xmlNode*> childElements(xmlNode* parent, const char* name)
{
    std::vector<xmlNode*> found;
    for (xmlNode* child = parent->children; child != nullptr; child = child->next)
        if (isElementNamed(child, name))
            found.push_back(child);
    return found;
}

// Whether the finding says anything: text of its own or of the elements below it, not only blanks. A finding
// described by child elements (its code and message) counts, as a finding with text does.
bool holdsText(xmlNode* finding)
{
    xmlChar* content = xmlNodeGetContent(finding);
    bool found = false;
    for (const xmlChar* c = content; c != nullptr && *c != 0 && !found; ++c)
        found = *c != ' ' && *c != '\t' && *c != '\r' && *c != '\n';
    xmlFree(content);
    return found;
}

} // namespace

int judgeResults(const std::string& document, std::string& resultXml)
{
    XmlFileParser parser;
    if (document.empty() || parser.parseBuffer(document.data(), document.size()) != 0 || parser.root == nullptr ||
        !isElementNamed(parser.root, "source"))
        return kScriptFailed;
    static constexpr const char* kFindings[][2] = {{"blockers", "blocker"}, {"warnings", "warning"}};
    for (xmlNode* validation : childElements(parser.root, "conversion_validation_results"))
        for (xmlNode* results : childElements(validation, "cloud_conversion_results")) {
            XmlCommand element;
            element.readNode(parser, results);
            resultXml = element.toXml(false);
            for (xmlNode* group : childElements(results, nullptr))
                for (const auto& [listName, itemName] : kFindings)
                    for (xmlNode* list : childElements(group, listName))
                        for (xmlNode* finding : childElements(list, itemName))
                            if (holdsText(finding)) {
                                LOG_WARN("ValidateP2V: XML error msg: %s ", resultXml);
                                return kValidationFailed;
                            }
        }
    return 0;
}

} // namespace p2v_validation
