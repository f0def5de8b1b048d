#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "hostagents/zurozira/common/number_to_string.h"
#include "hostagents/zurozira/common/agent_event.h"

class XmlFileParser;
struct _xmlNode;

// One XML element: name, text, attributes and children. Every request, reply and stored metadata document of
// the agent is one of these, its root element. The fields are plain data that callers fill and read directly;
// only the conversion to and from text goes through libxml2, which the agent initialises once at start-up.
//
// An element owns its child list (firstChild and every element reached through nextSibling from it) and never
// its own siblings. Elements are not copyable; clone() makes a deep copy.
class XmlCommand {
public:
    XmlCommand();
    // valuesAreUtf8: attribute values are held in UTF-8 and pass unconverted; otherwise they are held in the
    // ANSI code page and converted on output and input.
    explicit XmlCommand(const std::string& name, bool valuesAreUtf8 = false);
    XmlCommand(const std::string& name, const std::string& text);
    // Keeps XmlCommand("name", "text") from choosing the bool constructor.
    XmlCommand(const std::string& name, const char* text);
    ~XmlCommand();

    XmlCommand(const XmlCommand&) = delete;
    XmlCommand& operator=(const XmlCommand&) = delete;

    // Null for empty text; otherwise a new element, returned even when the text does not parse (its name is
    // then empty). The caller owns the result.
    static XmlCommand* create(const std::string& xml);
    // A copy made by serialising and parsing again (so empty attributes and line feeds in text are gone, and
    // the copy converts its attribute values); null when this element cannot be serialised. Caller owns it.
    XmlCommand* clone() const;

    // Takes ownership and links the child at the head of the list: children added one after another come out
    // in the reverse order of adding. A null child is ignored.
    void addChild(XmlCommand* child);
    // First child named `childName`, or null; remembers the name and position for findNextChild.
    XmlCommand* findChild(const std::string& childName);
    // Next child with the name of the last findChild, or null at the end of the list.
    XmlCommand* findNextChild();

    void setAttribute(const std::string& attributeName, const std::string& value);
    void setAttribute(const std::string& attributeName, const char* value);
    void setBoolAttribute(const std::string& attributeName, bool value);
    void setIntAttribute(const std::string& attributeName, int32_t value);
    void setUIntAttribute(const std::string& attributeName, uint32_t value);
    void setUInt64Attribute(const std::string& attributeName, uint64_t value);

    std::string getAttribute(const std::string& attributeName, const std::string& defaultValue = std::string()) const;
    // True with the value in `out`; false when missing, and `out` then receives `defaultValue` unless it is null.
    bool lookupAttribute(const std::string& attributeName, std::string& out, const char* defaultValue = nullptr) const;
    // The stored value's characters, valid until the attribute changes or the element is destroyed; or null.
    const char* findAttribute(const char* attributeName) const;
    // Whether the parsed text wrote the attribute, also with an empty value (which every getter reads as
    // missing); for the few names where an empty value means something of its own.
    bool isAttributeWritten(const std::string& attributeName) const;
    // Only exactly "true" or "yes" are true.
    bool getBoolAttribute(const std::string& attributeName) const;
    // The numeric getters read like strtoll, strtoull and a 32-bit strtoul: leading blanks skipped, optional
    // sign, digits up to the first non-digit, saturated when out of range, 0 without digits.
    int64_t getLongAttribute(const std::string& attributeName) const;
    uint64_t getUInt64Attribute(const std::string& attributeName) const;
    uint32_t getUIntAttribute(const std::string& attributeName, uint32_t defaultValue) const;

    // The whole document on one line of UTF-8, starting with the XML declaration; empty when it cannot be made.
    std::string serialize() const;
    std::string toDocument() const;
    // With withoutDeclaration, only the element itself.
    std::string toXml(bool withoutDeclaration) const;

    // Fills this (newly constructed) element from XML text. Bytes before the first "<" are skipped. Text that
    // is not well-formed, or that carries a document type declaration, leaves the element unchanged.
    void parse(const std::string& xml);
    // Fills this element from a node of the document `holder` holds; nodes of other documents are ignored.
    void readNode(const XmlFileParser& holder, _xmlNode* node);

    std::string name;
    std::string text;
    std::map<std::string, std::string> attributes;
    // The attributes the parsed text wrote with an empty value.
    std::set<std::string> emptyAttributes;
    XmlCommand* firstChild = nullptr;
    XmlCommand* nextSibling = nullptr;
    XmlCommand* findCursor = nullptr;
    std::string findName;
    bool convertCodePage = true;

private:
    void freeChildren();
};

// Adds to `reply`, as its first child, an element `elementName` with one "event" element per record, unless
// the list is empty. The events are linked with addChild, so they are written in the reverse order of the list.
void addEventElements(XmlCommand* reply, const std::string& elementName, const AgentEventList& events);
