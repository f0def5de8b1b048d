/*
 * Turns the cluster's XML file into a CrsState and back, and looks up resources and their
 * attributes in between. A change takes a CrsStateLock, reads the state, edits it through resource
 * and setAttribute, and passes the same lock to writeCrsState. Reading takes no lock itself, and
 * writing replaces the whole text from the state, so without the lock held across both steps
 * another writer's change could be lost.
 */
#include "hostagents/platform/oracle_crs.h"

#include "hostagents/platform/atomic_file.h"
#include "hostagents/platform/platform_root.h"
#include "hostagents/platform/volumes_file.h"
#include "hostagents/platform/xml_nodes.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cctype>
#include <mutex>

namespace platform {
namespace {

std::string crsFile() { return platformPath("oracle") + "/crs.xml"; }

// Empty parts are dropped, so "a,,b" gives two nodes and an empty text none. With "a,b" begin goes
// 0, 2, 4 and the loop ends, as 4 is past the size of 3.
std::vector<std::string> crsNodeList(const std::string& text)
{
    std::vector<std::string> nodes;
    size_t begin = 0;
    while (begin <= text.size()) {
        size_t end = text.find(',', begin);
        if (end == std::string::npos)
            end = text.size();
        if (end > begin)
            nodes.push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
    return nodes;
}

std::string crsNodeText(const std::vector<std::string>& nodes)
{
    std::string text;
    for (const std::string& node : nodes)
        text += (text.empty() ? "" : ",") + node;
    return text;
}

bool sameCrsName(const std::string& a, const std::string& b)
{
    // The sizes are compared first because this form of std::equal reads as many characters of b
    // as a has. The casts are needed because toupper is undefined for negative char values other
    // than EOF.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
           });
}

} // namespace

// Names are compared with case here, unlike resource names. The pointer refers into the vector, so
// it must not be used after setAttribute has appended an entry, which may move the others.
const std::string* CrsResource::attribute(const std::string& attributeName) const
{
    for (const auto& entry : attributes)
        if (entry.first == attributeName)
            return &entry.second;
    return nullptr;
}

void CrsResource::setAttribute(const std::string& attributeName, const std::string& value)
{
    for (auto& entry : attributes)
        if (entry.first == attributeName) {
            // Replaced in place, so the attribute keeps its position in the order; only a new name
            // goes to the end. If a name occurs twice, the first entry changes, which is also the
            // one attribute returns.
            entry.second = value;
            return;
        }
    attributes.emplace_back(attributeName, value);
}

// The result points into resources, so edits through it change this state, and adding or removing
// resources may invalidate it.
CrsResource* CrsState::resource(const std::string& resourceName)
{
    for (CrsResource& r : resources)
        if (sameCrsName(r.name, resourceName))
            return &r;
    return nullptr;
}

CrsStateLock::CrsStateLock() : ExclusiveFileLock(platformPath("oracle") + "/crs.lock", 0600, 0700) {}

bool readCrsState(CrsState& state, std::string& error)
{
    std::string content;
    if (!readWholeFile(crsFile(), content)) {
        error = "no file for the cluster";
        return false;
    }
    static std::once_flag initialised;
    std::call_once(initialised, [] { xmlInitParser(); });
    XmlDocumentPtr document(xmlReadMemory(content.data(), static_cast<int>(content.size()), "crs.xml", nullptr,
                                          XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    xmlNode* root = document ? xmlDocGetRootElement(document.get()) : nullptr;
    if (!root || !isXmlElement(root, "crs")) {
        error = "the file of the cluster is no crs document";
        return false;
    }
    // Reached only with a valid root, so a failed read leaves the caller's state alone. Status
    // keeps its default only when the attribute is missing, not when it is empty.
    state = CrsState();
    if (xmlHasProp(root, reinterpret_cast<const xmlChar*>("status")))
        state.status = xmlAttributeText(root, "status");
    state.nodes = crsNodeList(xmlAttributeText(root, "nodes"));
    for (xmlNode* node = root->children; node; node = node->next) {
        if (!isXmlElement(node, "resource"))
            continue;
        CrsResource resource;
        resource.name = xmlAttributeText(node, "name");
        resource.type = xmlAttributeText(node, "type");
        resource.running = crsNodeList(xmlAttributeText(node, "running"));
        // Appended directly and not through setAttribute, so the file's order and repeated names
        // are kept and written back as they were.
        for (xmlNode* child = node->children; child; child = child->next)
            if (isXmlElement(child, "attribute"))
                resource.attributes.emplace_back(xmlAttributeText(child, "name"), xmlAttributeText(child, "value"));
        state.resources.push_back(resource);
    }
    return true;
}

int writeCrsState(const CrsStateLock& lock, const CrsState& state)
{
    auto attribute = [](const char* name, const std::string& value) {
        return std::string(" ") + name + "=\"" + escapedAttribute(value) + "\"";
    };
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<crs" + attribute("status", state.status) +
                       attribute("nodes", crsNodeText(state.nodes)) + ">\n";
    for (const CrsResource& resource : state.resources) {
        text += "  <resource" + attribute("name", resource.name) + attribute("type", resource.type) +
                attribute("running", crsNodeText(resource.running)) + ">\n";
        for (const auto& entry : resource.attributes)
            text += "    <attribute" + attribute("name", entry.first) + attribute("value", entry.second) + "/>\n";
        text += "  </resource>\n";
    }
    text += "</crs>\n";
    // The folder must exist before the file can be written into it; an error here returns before
    // the file is touched.
    if (int err = makeDirectories(platformPath("oracle"), 0700))
        return err;
    return writeFileHoldingLock(lock, crsFile(), text, 0600);
}

} // namespace platform
