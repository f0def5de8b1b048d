/*
 * Turns the XML text of progress and copy-figure messages into numbers. Both parsers take one
 * path: the text becomes a libxml document, its root element must have the expected name, and its
 * attributes are then converted by the C library. The document owns the tree, so a node pointer is
 * good only while the caller keeps the document.
 */
#include "hostagents/zurozira/session/control_message.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <climits>
#include <cstdlib>
#include <memory>

namespace ControlMessage {

namespace {

constexpr const char* kProgressElement = "agentProgress";
constexpr const char* kPercentageAttribute = "percentage";
constexpr const char* kDataCopiedElement = "agentDatacopied";
constexpr const char* kBytesCopiedAttribute = "bytescopied";
constexpr const char* kDurationAttribute = "duration";

struct DocFree {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using Document = std::unique_ptr<xmlDoc, DocFree>;

// The root element when the text parses and its root has the given name.
xmlNode* rootNamed(const Document& doc, const char* name)
{
    if (!doc)
        return nullptr;
    xmlNode* root = xmlDocGetRootElement(doc.get());
    if (root == nullptr || xmlStrcmp(root->name, reinterpret_cast<const xmlChar*>(name)) != 0)
        return nullptr;
    return root;
}

Document parse(const std::string& text)
{
    // xmlReadMemory takes an int length, so a longer text is refused here before the cast could
    // change its size.
    if (text.empty() || text.size() > INT_MAX)
        return nullptr;
    // No network, no entity expansion, no error output: the text comes from the peer.
    return Document(xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
}

// The attribute's text, or false when it is absent.
bool attribute(xmlNode* node, const char* name, std::string& value)
{
    xmlChar* raw = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
    if (raw == nullptr)
        return false;
    value = reinterpret_cast<const char*>(raw);
    // xmlGetProp returns an allocated copy that the caller has to free; the string holds its own
    // copy by now.
    xmlFree(raw);
    return true;
}

} // namespace

bool parseProgress(const std::string& text, int& percentage)
{
    Document doc = parse(text);
    xmlNode* root = rootNamed(doc, kProgressElement);
    std::string value;
    if (root == nullptr || !attribute(root, kPercentageAttribute, value))
        return false;
    // Conversion stops at the first character that is no digit: "42%" gives 42, "abc" gives 0, and
    // both count as success. The clamp below only keeps the cast in range, so 3000000000 becomes
    // INT_MAX while 250 stays 250.
    long long number = std::strtoll(value.c_str(), nullptr, 10);
    if (number > INT_MAX)
        number = INT_MAX;
    if (number < INT_MIN)
        number = INT_MIN;
    percentage = static_cast<int>(number);
    return true;
}

bool parseDataCopied(const std::string& text, int64_t& bytes, double& duration)
{
    Document doc = parse(text);
    xmlNode* root = rootNamed(doc, kDataCopiedElement);
    if (root == nullptr)
        return false;
    std::string value;
    bytes = attribute(root, kBytesCopiedAttribute, value) ? std::strtoll(value.c_str(), nullptr, 10) : 0;
    duration = attribute(root, kDurationAttribute, value) ? std::strtod(value.c_str(), nullptr) : 0.0;
    return true;
}

} // namespace ControlMessage
