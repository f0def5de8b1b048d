#include "hostagents/zurozira/session/request_masking.h"

#include "hostagents/zurozira/common/xml_command.h"
#include "rux/common/utils/string_utils.h"

#include <algorithm>
#include <cctype>

namespace {

constexpr std::string_view kSecretWords[] = {"password", "passwd", "pwd", "secret", "key", "credential"};
constexpr std::string_view kNasExportMarker = "opcode=\"nasexport\"";
constexpr const char* kOpcodeAttribute = "opcode";
constexpr const char* kNasExportOpcode = "nasexport";
constexpr std::string_view kUuidAttribute = "uuid";
constexpr const char* kTypeAttribute = "type";

std::string stars(size_t n)
{
    return std::string(n, '*');
}

bool isNameChar(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == ':' || c == '.';
}

// In a NAS export request every identifier ending in "uuid" (uuid, vmuuid ...) names the export.
bool isNasExportSecret(std::string_view name)
{
    return name.size() >= 4 && name.substr(name.size() - 4) == kUuidAttribute;
}

// The end of the option entry that starts at `begin`: the next single "|" (a doubled one stands inside the entry, as
// the option lists are read), or the end of the text.
size_t optionEntryEnd(const std::string& text, size_t begin)
{
    size_t at = text.find('|', begin);
    while (at != std::string::npos && at + 1 < text.size() && text[at + 1] == '|')
        at = text.find('|', at + 2);
    return at == std::string::npos ? text.size() : at;
}

// Attribute values and element text: secret by name, else any option-list entries inside them.
std::string maskedValue(const std::string& name, const std::string& value, bool nasExport)
{
    if (isSecretName(name) || (nasExport && isNasExportSecret(name)))
        return stars(value.size());
    if (value.find('#') != std::string::npos)
        return maskOptionList(value);
    return value;
}

void maskElement(XmlCommand& element, bool nasExport)
{
    // A secret element (<password type="encrypt" value="..."/>) may carry its secret in any attribute; only its
    // kind stays readable.
    const bool secretElement = isSecretName(element.name);
    for (auto& [name, value] : element.attributes) {
        if (secretElement && name != kTypeAttribute)
            value = stars(value.size());
        else
            value = maskedValue(name, value, nasExport);
    }
    if (!element.text.empty())
        element.text = maskedValue(element.name, element.text, false);
    for (XmlCommand* child = element.firstChild; child != nullptr; child = child->nextSibling)
        maskElement(*child, nasExport);
}

bool hasNasExportOpcode(XmlCommand& element)
{
    if (element.getAttribute(kOpcodeAttribute) == kNasExportOpcode)
        return true;
    for (XmlCommand* child = element.firstChild; child != nullptr; child = child->nextSibling) {
        if (hasNasExportOpcode(*child))
            return true;
    }
    return false;
}

// Whether the position lies inside the start tag of a secret element ("<password type=... here").
bool insideSecretTag(const std::string& text, size_t position)
{
    size_t open = text.rfind('<', position);
    if (open == std::string::npos || text.find('>', open) < position)
        return false;
    size_t nameEnd = open + 1;
    while (nameEnd < text.size() && isNameChar(text[nameEnd]))
        ++nameEnd;
    return isSecretName(std::string_view(text).substr(open + 1, nameEnd - open - 1));
}

// Text that is not XML: name="value" and name='value' pairs, <name>text of secret elements, and option entries.
std::string maskUnparsed(std::string text)
{
    const bool nasExport = text.find(kNasExportMarker) != std::string::npos;
    // Attribute-like pairs.
    for (size_t eq = text.find('='); eq != std::string::npos; eq = text.find('=', eq + 1)) {
        size_t nameEnd = eq;
        while (nameEnd > 0 && std::isspace(static_cast<unsigned char>(text[nameEnd - 1])))
            --nameEnd;
        size_t nameBegin = nameEnd;
        while (nameBegin > 0 && isNameChar(text[nameBegin - 1]))
            --nameBegin;
        std::string name = text.substr(nameBegin, nameEnd - nameBegin);
        size_t valueBegin = eq + 1;
        while (valueBegin < text.size() && std::isspace(static_cast<unsigned char>(text[valueBegin])))
            ++valueBegin;
        if (valueBegin >= text.size() || (text[valueBegin] != '"' && text[valueBegin] != '\''))
            continue;
        char quote = text[valueBegin++];
        size_t valueEnd = text.find(quote, valueBegin);
        if (valueEnd == std::string::npos)
            valueEnd = text.size();
        if (!name.empty() && (isSecretName(name) || (nasExport && isNasExportSecret(name)) ||
                              (name != kTypeAttribute && insideSecretTag(text, nameBegin))))
            std::fill(text.begin() + valueBegin, text.begin() + valueEnd, '*');
        // No attribute value holds a "<": a quote that reaches past one opened no value, and the pairs after the
        // "<" (of a secret element, say) are read on their own.
        size_t resume = std::min(valueEnd, text.find('<', valueBegin));
        eq = resume == text.size() ? resume - 1 : resume;
    }
    // Text of secret elements.
    for (size_t open = text.find('<'); open != std::string::npos; open = text.find('<', open + 1)) {
        size_t nameEnd = open + 1;
        while (nameEnd < text.size() && isNameChar(text[nameEnd]))
            ++nameEnd;
        if (!isSecretName(std::string_view(text).substr(open + 1, nameEnd - open - 1)))
            continue;
        size_t close = text.find('>', nameEnd);
        if (close == std::string::npos || (close > 0 && text[close - 1] == '/'))
            continue;
        size_t next = text.find('<', close + 1);
        if (next == std::string::npos)
            next = text.size();
        std::fill(text.begin() + close + 1, text.begin() + next, '*');
    }
    // Option entries: key#value up to "|", a quote, "<" or the end.
    for (size_t hash = text.find('#'); hash != std::string::npos; hash = text.find('#', hash + 1)) {
        size_t keyBegin = hash;
        while (keyBegin > 0 && std::string_view("|\"'<>= \t\r\n").find(text[keyBegin - 1]) == std::string_view::npos)
            --keyBegin;
        if (!isSecretName(trimSpace(text.substr(keyBegin, hash - keyBegin))))
            continue;
        size_t valueEnd = text.find_first_of("|\"'<", hash + 1);
        while (valueEnd != std::string::npos && text[valueEnd] == '|' && valueEnd + 1 < text.size() &&
               text[valueEnd + 1] == '|')
            valueEnd = text.find_first_of("|\"'<", valueEnd + 2);
        if (valueEnd == std::string::npos)
            valueEnd = text.size();
        std::fill(text.begin() + hash + 1, text.begin() + valueEnd, '*');
        hash = valueEnd == text.size() ? valueEnd - 1 : valueEnd;
    }
    return text;
}

} // namespace

bool isSecretName(std::string_view name)
{
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (std::string_view word : kSecretWords) {
        if (lower.find(word) != std::string::npos)
            return true;
    }
    return false;
}

std::string maskOptionList(const std::string& list)
{
    std::string result = list;
    size_t entryBegin = 0;
    while (entryBegin <= result.size()) {
        size_t entryEnd = optionEntryEnd(result, entryBegin);
        size_t hash = result.find('#', entryBegin);
        if (hash != std::string::npos && hash < entryEnd &&
            isSecretName(trimSpace(result.substr(entryBegin, hash - entryBegin))))
            std::fill(result.begin() + hash + 1, result.begin() + entryEnd, '*');
        entryBegin = entryEnd + 1;
    }
    return result;
}

std::string maskBetween(const std::string& text, const std::string& startMarker, const std::string& endMarker)
{
    std::string result = text;
    if (startMarker.empty())
        return result;
    size_t position = 0;
    for (;;) {
        size_t start = result.find(startMarker, position);
        if (start == std::string::npos)
            break;
        size_t from = start + startMarker.size();
        size_t end = endMarker.empty() ? std::string::npos : result.find(endMarker, from);
        size_t to = end == std::string::npos ? result.size() : end;
        std::fill(result.begin() + from, result.begin() + to, '*');
        if (end == std::string::npos)
            break;
        position = end;
    }
    return result;
}

std::string maskRequestForLog(const std::string& request)
{
    std::string text = trimSpace(request);
    if (text.empty())
        return text;
    XmlCommand parsed;
    parsed.parse(text);
    if (!parsed.name.empty()) {
        maskElement(parsed, hasNasExportOpcode(parsed) || text.find(kNasExportMarker) != std::string::npos);
        std::string serialised = parsed.toXml(true);
        if (!serialised.empty())
            return serialised;
    }
    return maskUnparsed(text);
}
