#pragma once

#include <cstddef>
#include <string>

struct _xmlDoc;
struct _xmlNode;

// Owns one libxml2 document and its root element. Nodes and attribute texts handed out belong to the document
// and stay valid until the parser is destroyed.
class XmlFileParser {
public:
    XmlFileParser() = default;
    virtual ~XmlFileParser();

    XmlFileParser(const XmlFileParser&) = delete;
    XmlFileParser& operator=(const XmlFileParser&) = delete;

    // 0 when the file was read and has a root element, -1 when it could not be parsed, -2 when it has no root.
    int parseFile(const std::string& path);

    // Reads an in-memory document under the same rules as parseFile, without printing anything.
    // Same results as parseFile; a previously held document is released first.
    int parseBuffer(const char* data, size_t length);

    // First element named `name` in document order over `start`, everything below it, its later siblings and
    // everything below them; null when there is none or the node is not of this document.
    _xmlNode* findElement(const char* name, _xmlNode* start) const;

    // Text of the first attribute `name` of `element` that has a value; null when none has.
    const char* getAttribute(const char* name, _xmlNode* element) const;

    // True when `node` is a node of the document this parser holds.
    bool owns(const _xmlNode* node) const;

    // Most attributes one element may carry. libxml2 spends time quadratic in the attributes of an element, so a
    // document with an element beyond this is refused by a linear scan before libxml2 sees it. Process-wide.
    static constexpr size_t kDefaultAttributeLimit = 512;
    static void setAttributeLimit(size_t limit);
    static size_t attributeLimit();
    // Whether some start tag in the text carries more than `limit` attributes (a linear scan that counts the "="
    // outside quoted values of each start tag).
    static bool exceedsAttributeLimit(const char* data, size_t length, size_t limit);

    _xmlDoc* document = nullptr;
    _xmlNode* root = nullptr;

private:
    int adopt(_xmlDoc* parsed);
    void release();
};
