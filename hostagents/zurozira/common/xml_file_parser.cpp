#include "hostagents/zurozira/common/xml_file_parser.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <climits>
#include <cstdio>

#include "hostagents/zurozira/core/talvoro_logger.h"

namespace {

// Requests come from the network and files from disk that others may write: never fetch anything over the
// network, never substitute entities into the tree, never load a DTD. libxml2's own limits (depth, text size,
// entity amplification) stay on because XML_PARSE_HUGE is not given. Recovery is off, so a malformed
// document is refused rather than half read.
constexpr int kReadOptions = XML_PARSE_NONET;

// No document the agent exchanges or stores has a document type declaration. Refusing any DOCTYPE outright
// removes entity declarations, and with them entity-expansion attacks, and external subsets.
void refuseDocumentType(void* context, const xmlChar* name, const xmlChar*, const xmlChar*) {
  auto* parser = static_cast<xmlParserCtxtPtr>(context);
  LOG_WARN("XmlFileParser::read - refusing a document with a document type declaration (%s)",
           name ? reinterpret_cast<const char*>(name) : "");
  parser->wellFormed = 0;
  xmlStopParser(parser);
}

template <typename ReadFn>
xmlDocPtr readHardened(ReadFn read) {
  xmlParserCtxtPtr parser = xmlNewParserCtxt();
  if (parser == nullptr) return nullptr;
  parser->sax->internalSubset = refuseDocumentType;
  xmlDocPtr document = read(parser);
  if (document != nullptr && (!parser->wellFormed || document->intSubset != nullptr ||
                              document->extSubset != nullptr)) {
    xmlFreeDoc(document);
    document = nullptr;
  }
  xmlFreeParserCtxt(parser);
  return document;
}

}  // namespace

XmlFileParser::~XmlFileParser() { release(); }

void XmlFileParser::release() {
  if (document != nullptr) {
    xmlFreeDoc(document);
    document = nullptr;
  }
}

int XmlFileParser::adopt(xmlDocPtr parsed) {
  if (parsed == nullptr) return -1;
  document = parsed;
  xmlNodePtr top = xmlDocGetRootElement(parsed);
  if (top == nullptr) {
    release();
    return -2;
  }
  root = top;
  return 0;
}

int XmlFileParser::parseFile(const std::string& path) {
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

int XmlFileParser::parseBuffer(const char* data, size_t length) {
  release();
  if (data == nullptr || length > static_cast<size_t>(INT_MAX)) return -1;
  xmlDocPtr parsed = readHardened([&](xmlParserCtxtPtr parser) {
    return xmlCtxtReadMemory(parser, data, static_cast<int>(length), nullptr, nullptr, kReadOptions);
  });
  return adopt(parsed);
}

bool XmlFileParser::owns(const xmlNode* node) const {
  return node != nullptr && document != nullptr && node->doc == document;
}

xmlNodePtr XmlFileParser::findElement(const char* name, xmlNodePtr start) const {
  if (name == nullptr || root == nullptr || !owns(start)) return nullptr;
  const auto* wanted = reinterpret_cast<const xmlChar*>(name);
  for (xmlNodePtr node = start; node != nullptr; node = node->next) {
    if (node->type == XML_ELEMENT_NODE && xmlStrEqual(node->name, wanted)) return node;
    if (node->children != nullptr) {
      if (xmlNodePtr found = findElement(name, node->children)) return found;
    }
  }
  return nullptr;
}

const char* XmlFileParser::getAttribute(const char* name, xmlNodePtr element) const {
  if (name == nullptr || root == nullptr || !owns(element) || element->type != XML_ELEMENT_NODE) return nullptr;
  const auto* wanted = reinterpret_cast<const xmlChar*>(name);
  for (xmlAttrPtr attribute = element->properties; attribute != nullptr; attribute = attribute->next) {
    if (!xmlStrEqual(attribute->name, wanted)) continue;
    xmlNodePtr value = attribute->children;
    // An empty value is passed over: callers treat it as absent.
    if (value != nullptr && value->next == nullptr && value->type == XML_TEXT_NODE && value->content != nullptr &&
        value->content[0] != 0) {
      return reinterpret_cast<const char*>(value->content);
    }
  }
  return nullptr;
}
