#include "hostagents/zurozira/common/xml_file_parser.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <string>

#include "hostagents/zurozira/core/talvoro_logger.h"

namespace {

// Requests come from the network and files from disk that others may write: never fetch anything over the
// network, never substitute entities into the tree, never load a DTD, never print a diagnostic. libxml2's own limits (depth, text size,
// entity amplification) stay on because XML_PARSE_HUGE is not given. Recovery is off, so a malformed
// document is refused rather than half read.
constexpr int kReadOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

// No document the agent exchanges or stores has a document type declaration. Refusing any DOCTYPE outright
// removes entity declarations, and with them entity-expansion attacks, and external subsets.
void refuseDocumentType(void* context, const xmlChar* name, const xmlChar*, const xmlChar*)
{
    auto* parser = static_cast<xmlParserCtxtPtr>(context);
    LOG_WARN("XmlFileParser::read - refusing a document with a document type declaration (%s)",
             name ? reinterpret_cast<const char*>(name) : "");
    parser->wellFormed = 0;
    xmlStopParser(parser);
}

std::atomic<size_t> gAttributeLimit{XmlFileParser::kDefaultAttributeLimit};

// What one parse reports: libxml2's errors arrive here (its structured handler) instead of on standard error, where
// they would carry the document's text, secrets included, into the log. Only the position and the message are
// logged, and only the first error of a document, so a stream of garbage cannot flood the log.
struct ParseErrors {
    int count = 0;
};

void onParseError(void* userData, xmlErrorPtr error)
{
    auto* parser = static_cast<xmlParserCtxtPtr>(userData);
    auto* errors = parser != nullptr ? static_cast<ParseErrors*>(parser->_private) : nullptr;
    if (errors == nullptr || error == nullptr || errors->count++ > 0)
        return;
    std::string message = error->message != nullptr ? error->message : "";
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r'))
        message.pop_back();
    LOG_WARN("XmlFileParser::read - the document is not well-formed (line %d, column %d): %s", error->line, error->int2,
             message.c_str());
}

template <typename ReadFn>
xmlDocPtr readHardened(ReadFn read)
{
    xmlParserCtxtPtr parser = xmlNewParserCtxt();
    if (parser == nullptr)
        return nullptr;
    ParseErrors errors;
    parser->_private = &errors;
    parser->sax->internalSubset = refuseDocumentType;
    // Taken by libxml2 only from a SAX2 handler block, which a new parser context has.
    parser->sax->serror = onParseError;
    xmlDocPtr document = read(parser);
    if (document != nullptr &&
        (!parser->wellFormed || document->intSubset != nullptr || document->extSubset != nullptr)) {
        xmlFreeDoc(document);
        document = nullptr;
    }
    xmlFreeParserCtxt(parser);
    return document;
}

} // namespace

XmlFileParser::~XmlFileParser() { release(); }

void XmlFileParser::release()
{
    if (document != nullptr) {
        xmlFreeDoc(document);
        document = nullptr;
    }
}

int XmlFileParser::adopt(xmlDocPtr parsed)
{
    if (parsed == nullptr)
        return -1;
    document = parsed;
    xmlNodePtr top = xmlDocGetRootElement(parsed);
    if (top == nullptr) {
        release();
        return -2;
    }
    root = top;
    return 0;
}

int XmlFileParser::parseFile(const std::string& path)
{
    release();
    // libxml2 takes "-" to mean standard input; the agent only ever means a file of that name.
    std::string source = path == "-" ? "./-" : path;
    xmlDocPtr parsed = readHardened(
        [&](xmlParserCtxtPtr parser) { return xmlCtxtReadFile(parser, source.c_str(), nullptr, kReadOptions); });
    if (parsed == nullptr) {
        std::printf("Unable to parse the xml document(%s) ", path.c_str());
        std::fflush(stdout);
        return -1;
    }
    int result = adopt(parsed);
    if (result == -2) {
        std::printf("xml document(%s) is empty!!! ", path.c_str());
        std::fflush(stdout);
    }
    return result;
}

void XmlFileParser::setAttributeLimit(size_t limit) { gAttributeLimit = limit; }

size_t XmlFileParser::attributeLimit() { return gAttributeLimit.load(); }

bool XmlFileParser::exceedsAttributeLimit(const char* data, size_t length, size_t limit)
{
    bool inTag = false;
    char quote = '\0';
    size_t attributes = 0;
    for (size_t i = 0; i < length; ++i) {
        const char c = data[i];
        if (quote != '\0') {
            if (c == quote)
                quote = '\0';
            continue;
        }
        if (!inTag) {
            // A start tag: "<" and a name; end tags, comments, declarations and instructions carry no attributes.
            if (c == '<' && i + 1 < length && data[i + 1] != '/' && data[i + 1] != '!' && data[i + 1] != '?') {
                inTag = true;
                attributes = 0;
            }
            continue;
        }
        if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            inTag = false;
        } else if (c == '=' && ++attributes > limit) {
            return true;
        }
    }
    return false;
}

int XmlFileParser::parseBuffer(const char* data, size_t length)
{
    release();
    if (data == nullptr || length > static_cast<size_t>(INT_MAX))
        return -1;
    const size_t limit = attributeLimit();
    if (exceedsAttributeLimit(data, length, limit)) {
        LOG_WARN("XmlFileParser::parseBuffer - an element carries more than %d attributes; the document is refused",
                 static_cast<int>(limit));
        return -1;
    }
    xmlDocPtr parsed = readHardened([&](xmlParserCtxtPtr parser) {
        return xmlCtxtReadMemory(parser, data, static_cast<int>(length), nullptr, nullptr, kReadOptions);
    });
    return adopt(parsed);
}

bool XmlFileParser::owns(const xmlNode* node) const
{
    return node != nullptr && document != nullptr && node->doc == document;
}

xmlNodePtr XmlFileParser::findElement(const char* name, xmlNodePtr start) const
{
    if (name == nullptr || root == nullptr || !owns(start))
        return nullptr;
    const auto* wanted = reinterpret_cast<const xmlChar*>(name);
    for (xmlNodePtr node = start; node != nullptr; node = node->next) {
        if (node->type == XML_ELEMENT_NODE && xmlStrEqual(node->name, wanted))
            return node;
        if (node->children != nullptr) {
            if (xmlNodePtr found = findElement(name, node->children))
                return found;
        }
    }
    return nullptr;
}

const char* XmlFileParser::getAttribute(const char* name, xmlNodePtr element) const
{
    if (name == nullptr || root == nullptr || !owns(element) || element->type != XML_ELEMENT_NODE)
        return nullptr;
    const auto* wanted = reinterpret_cast<const xmlChar*>(name);
    for (xmlAttrPtr attribute = element->properties; attribute != nullptr; attribute = attribute->next) {
        if (!xmlStrEqual(attribute->name, wanted))
            continue;
        xmlNodePtr value = attribute->children;
        // An empty value is passed over: callers treat it as absent.
        if (value != nullptr && value->next == nullptr && value->type == XML_TEXT_NODE && value->content != nullptr &&
            value->content[0] != 0) {
            return reinterpret_cast<const char*>(value->content);
        }
    }
    return nullptr;
}
