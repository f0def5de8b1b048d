#include "hostagents/zurozira/common/xml_command.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "hostagents/zurozira/common/xml_file_parser.h"

namespace {

const xmlChar* xmlText(const std::string& value) { return reinterpret_cast<const xmlChar*>(value.c_str()); }

// Length of the well-formed UTF-8 sequence at the start of `in`, or 0 when it is not one (overlong forms,
// surrogates and code points above U+10FFFF are not).
size_t utf8SequenceLength(std::string_view in)
{
    auto byte = [&](size_t i) { return static_cast<unsigned char>(in[i]); };
    unsigned char lead = byte(0);
    if (lead < 0x80)
        return 1;
    size_t length;
    unsigned char low = 0x80, high = 0xBF; // range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;
        if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    if (in.size() < length)
        return 0;
    if (byte(1) < low || byte(1) > high)
        return 0;
    for (size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF)
            return 0;
    }
    return length;
}

// libxml2 writes bytes that are not UTF-8, and control characters, through unchanged, and either makes the
// whole reply unreadable to the appliance. Bytes that are no UTF-8 (text from a child process in another code
// page, say) and the non-characters U+FFFE and U+FFFF become U+FFFD; control characters other than tab, line
// feed and carriage return, which XML cannot carry at all, are dropped.
std::string wellFormedUtf8(std::string_view in)
{
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(in.size());
    while (!in.empty()) {
        size_t length = utf8SequenceLength(in);
        if (length == 0) {
            out += kReplacement;
            length = 1;
        } else if (length == 1) {
            unsigned char c = static_cast<unsigned char>(in[0]);
            if (c >= 0x20 || c == '\t' || c == '\n' || c == '\r')
                out += static_cast<char>(c);
        } else if (length == 3 && in.substr(0, 2) == "\xEF\xBF" && static_cast<unsigned char>(in[2]) >= 0xBE) {
            out += kReplacement;
        } else {
            out.append(in.data(), length);
        }
        in.remove_prefix(length);
    }
    return out;
}

std::string_view upToNul(const std::string& value)
{
    size_t nul = value.find('\0');
    return nul == std::string::npos ? std::string_view(value) : std::string_view(value.data(), nul);
}

// The ANSI code page of this system is UTF-8, so the conversion through UTF-16 keeps every well-formed
// character and only has to stop at the first NUL and stand in for bytes that are no characters.
std::string ansiToUtf8Value(const std::string& value) { return wellFormedUtf8(upToNul(value)); }
std::string utf8ToAnsiValue(const std::string& value) { return wellFormedUtf8(upToNul(value)); }

xmlNodePtr buildNode(const XmlCommand& element)
{
    xmlNodePtr node = xmlNewNode(nullptr, xmlText(element.name));
    if (node == nullptr)
        return nullptr;
    if (!element.text.empty()) {
        // Added as literal text, so libxml2 escapes it on output: a "&" in a message is written as "&amp;" and
        // never taken for the start of a reference.
        std::string text = wellFormedUtf8(element.text);
        xmlNodeAddContent(node, xmlText(text));
    }
    for (const auto& [attributeName, value] : element.attributes) {
        // Empty values are left out on purpose: the appliance reads an absent attribute as its default.
        if (value.empty())
            continue;
        std::string written = element.convertCodePage ? ansiToUtf8Value(value) : wellFormedUtf8(value);
        xmlNewProp(node, xmlText(attributeName), xmlText(written));
    }
    for (const XmlCommand* child = element.firstChild; child != nullptr; child = child->nextSibling) {
        if (xmlNodePtr childNode = buildNode(*child))
            xmlAddChild(node, childNode);
    }
    return node;
}

bool isCSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// strtoul as a 32-bit unsigned long reads: a negated value wraps, a magnitude beyond 32 bits saturates.
uint32_t readUInt32(const char* text)
{
    while (isCSpace(*text))
        ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') {
        negative = *text == '-';
        ++text;
    }
    uint64_t magnitude = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        magnitude = magnitude * 10 + static_cast<uint64_t>(*text - '0');
        if (magnitude > UINT32_MAX)
            return UINT32_MAX;
    }
    uint32_t value = static_cast<uint32_t>(magnitude);
    return negative ? 0u - value : value;
}

} // namespace

XmlCommand::XmlCommand() = default;

XmlCommand::XmlCommand(const std::string& name, bool valuesAreUtf8) : name(name), convertCodePage(!valuesAreUtf8) {}

XmlCommand::XmlCommand(const std::string& name, const std::string& text) : name(name), text(text) {}

XmlCommand::XmlCommand(const std::string& name, const char* text) : name(name), text(text ? text : "") {}

XmlCommand::~XmlCommand() { freeChildren(); }

void XmlCommand::freeChildren()
{
    // Siblings are freed in a loop, not by recursion, so a long child list cannot exhaust the stack.
    XmlCommand* child = firstChild;
    firstChild = nullptr;
    findCursor = nullptr;
    while (child != nullptr) {
        XmlCommand* next = child->nextSibling;
        child->nextSibling = nullptr;
        delete child;
        child = next;
    }
}

XmlCommand* XmlCommand::create(const std::string& xml)
{
    if (xml.empty())
        return nullptr;
    auto* element = new XmlCommand();
    element->parse(xml);
    return element;
}

XmlCommand* XmlCommand::clone() const
{
    std::string xml = toXml(true);
    if (xml.empty())
        return nullptr;
    auto* copy = new XmlCommand();
    copy->parse(xml);
    return copy;
}

void XmlCommand::addChild(XmlCommand* child)
{
    if (child == nullptr)
        return;
    child->nextSibling = firstChild;
    firstChild = child;
}

XmlCommand* XmlCommand::findChild(const std::string& childName)
{
    findName = childName;
    findCursor = nullptr;
    for (XmlCommand* child = firstChild; child != nullptr; child = child->nextSibling) {
        if (child->name == findName) {
            findCursor = child;
            break;
        }
    }
    return findCursor;
}

XmlCommand* XmlCommand::findNextChild()
{
    if (findCursor == nullptr)
        return nullptr;
    XmlCommand* child = findCursor->nextSibling;
    while (child != nullptr && child->name != findName)
        child = child->nextSibling;
    findCursor = child;
    return findCursor;
}

void XmlCommand::setAttribute(const std::string& attributeName, const std::string& value)
{
    attributes[attributeName] = value;
}

void XmlCommand::setAttribute(const std::string& attributeName, const char* value)
{
    attributes[attributeName] = value ? value : "";
}

void XmlCommand::setBoolAttribute(const std::string& attributeName, bool value)
{
    attributes[attributeName] = value ? "true" : "false";
}

void XmlCommand::setIntAttribute(const std::string& attributeName, int32_t value)
{
    attributes[attributeName] = intToString(value);
}

void XmlCommand::setUIntAttribute(const std::string& attributeName, uint32_t value)
{
    attributes[attributeName] = uintToString(value);
}

void XmlCommand::setUInt64Attribute(const std::string& attributeName, uint64_t value)
{
    attributes[attributeName] = uint64ToString(value);
}

std::string XmlCommand::getAttribute(const std::string& attributeName, const std::string& defaultValue) const
{
    auto found = attributes.find(attributeName);
    return found == attributes.end() ? defaultValue : found->second;
}

bool XmlCommand::lookupAttribute(const std::string& attributeName, std::string& out, const char* defaultValue) const
{
    auto found = attributes.find(attributeName);
    if (found == attributes.end()) {
        if (defaultValue != nullptr)
            out = defaultValue;
        return false;
    }
    out = found->second;
    return true;
}

const char* XmlCommand::findAttribute(const char* attributeName) const
{
    if (attributeName == nullptr)
        return nullptr;
    auto found = attributes.find(attributeName);
    return found == attributes.end() ? nullptr : found->second.c_str();
}

bool XmlCommand::isAttributeWritten(const std::string& attributeName) const
{
    return attributes.count(attributeName) != 0 || emptyAttributes.count(attributeName) != 0;
}

bool XmlCommand::getBoolAttribute(const std::string& attributeName) const
{
    const char* value = findAttribute(attributeName.c_str());
    if (value == nullptr)
        return false;
    std::string_view word(value);
    return word == "true" || word == "yes";
}

int64_t XmlCommand::getLongAttribute(const std::string& attributeName) const
{
    const char* value = findAttribute(attributeName.c_str());
    return value == nullptr ? 0 : static_cast<int64_t>(std::strtoll(value, nullptr, 10));
}

uint64_t XmlCommand::getUInt64Attribute(const std::string& attributeName) const
{
    const char* value = findAttribute(attributeName.c_str());
    return value == nullptr ? 0 : static_cast<uint64_t>(std::strtoull(value, nullptr, 10));
}

uint32_t XmlCommand::getUIntAttribute(const std::string& attributeName, uint32_t defaultValue) const
{
    const char* value = findAttribute(attributeName.c_str());
    return value == nullptr ? defaultValue : readUInt32(value);
}

std::string XmlCommand::serialize() const
{
    xmlDocPtr document = xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0"));
    if (document == nullptr)
        return {};
    xmlNodePtr rootNode = buildNode(*this);
    if (rootNode == nullptr) {
        xmlFreeDoc(document);
        return {};
    }
    xmlDocSetRootElement(document, rootNode);
    xmlChar* dump = nullptr;
    int size = 0;
    xmlDocDumpFormatMemoryEnc(document, &dump, &size, "UTF-8", 0);
    std::string result;
    if (dump != nullptr && size > 0) {
        result.reserve(static_cast<size_t>(size));
        // Replies travel as one line: every raw line break goes, those inside attribute values survive as
        // character references.
        for (int i = 0; i < size; ++i) {
            char c = static_cast<char>(dump[i]);
            if (c != '\r' && c != '\n')
                result += c;
        }
    }
    xmlFree(dump);
    xmlFreeDoc(document);
    return result;
}

std::string XmlCommand::toDocument() const { return serialize(); }

std::string XmlCommand::toXml(bool withoutDeclaration) const
{
    std::string xml = serialize();
    if (!withoutDeclaration || xml.empty())
        return xml;
    static constexpr std::string_view kDeclarationEnd = "UTF-8\"?>";
    size_t at = xml.find(kDeclarationEnd);
    return at == std::string::npos ? xml : xml.substr(at + kDeclarationEnd.size());
}

void XmlCommand::parse(const std::string& xml)
{
    if (xml.empty())
        return;
    // Callers hand over text with a byte-order mark, blanks or a log prefix before the document.
    size_t start = xml.find('<');
    if (start == std::string::npos)
        return;
    XmlFileParser holder;
    int result = holder.parseBuffer(xml.data() + start, xml.size() - start);
    if (result == -1) {
        std::fputs("Unable to parse the in-memory xml buffer ", stdout);
        std::fflush(stdout);
        return;
    }
    if (result == -2) {
        std::fputs("In-memory xml buffer may be empty", stdout);
        std::fflush(stdout);
        return;
    }
    readNode(holder, holder.root);
}

void XmlCommand::readNode(const XmlFileParser& holder, xmlNodePtr node)
{
    if (!holder.owns(node) || node->type != XML_ELEMENT_NODE)
        return;
    name = reinterpret_cast<const char*>(node->name);
    // Children already present are freed rather than dropped; this element's own place among its siblings is
    // left alone so that its parent's list stays whole.
    freeChildren();

    for (xmlAttrPtr attribute = node->properties; attribute != nullptr; attribute = attribute->next) {
        xmlNodePtr value = attribute->children;
        // An empty value reads as a missing attribute, as the appliance never sends one on purpose; that it was
        // written is kept apart.
        const bool oneText = value != nullptr && value->next == nullptr && value->type == XML_TEXT_NODE;
        if (value == nullptr || (oneText && (value->content == nullptr || value->content[0] == 0))) {
            emptyAttributes.insert(reinterpret_cast<const char*>(attribute->name));
            continue;
        }
        if (!oneText)
            continue;
        std::string content = reinterpret_cast<const char*>(value->content);
        if (convertCodePage)
            content = utf8ToAnsiValue(content);
        attributes.emplace(reinterpret_cast<const char*>(attribute->name), std::move(content));
    }

    XmlCommand* last = nullptr;
    for (xmlNodePtr child = node->children; child != nullptr; child = child->next) {
        if (child->type == XML_ELEMENT_NODE) {
            auto* element = new XmlCommand();
            element->readNode(holder, child);
            if (last == nullptr) {
                firstChild = element;
            } else {
                last->nextSibling = element;
            }
            last = element;
        } else if (child->type == XML_TEXT_NODE) {
            // The last run of text wins, indentation between children included.
            text = child->content ? reinterpret_cast<const char*>(child->content) : "";
        }
    }
}

void addEventElements(XmlCommand* reply, const std::string& elementName, const AgentEventList& events)
{
    if (reply == nullptr || events.empty())
        return;
    auto* list = new XmlCommand(elementName);
    for (const AgentEvent& event : events) {
        auto* element = new XmlCommand("event");
        element->setIntAttribute("type", event.type);
        element->setIntAttribute("id", event.id);
        element->setAttribute("eventmsg", event.message);
        list->addChild(element);
    }
    reply->addChild(list);
}
