#include "hostagents/zurozira/session/request_masking.h"

#include "hostagents/zurozira/common/secret_names.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "rux/common/utils/string_utils.h"

#include <algorithm>
#include <cctype>
#include <memory>

namespace {

constexpr std::string_view kNasExportMarker = "opcode=\"nasexport\"";
constexpr const char* kOpcodeAttribute = "opcode";
constexpr const char* kNasExportOpcode = "nasexport";
constexpr std::string_view kUuidAttribute = "uuid";
constexpr const char* kTypeAttribute = "type";

std::string stars(size_t n) { return std::string(n, '*'); }

// Bytes of a UTF-8 sequence count as name characters: XML names may hold any letter, and a name read short would
// leave its value unmasked.
bool isNameChar(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    return std::isalnum(byte) || byte >= 0x80 || c == '_' || c == '-' || c == ':' || c == '.';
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
    // The log shows element text as serialised, without its raw line breaks: keys are judged as they will read
    // there, where "pass<line feed>word" reads "password".
    std::erase_if(element.text, [](char c) { return c == '\r' || c == '\n'; });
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

// The first `wanted` at or after a position, for positions that never go back: every byte is searched at most
// once, so a text full of markers costs no more than one pass.
class ForwardFinder {
public:
    ForwardFinder(const std::string& text, char wanted) : text_(text), wanted_(wanted) {}
    size_t find(size_t from)
    {
        if (!searched_ || (found_ != std::string::npos && found_ < from)) {
            found_ = text_.find(wanted_, from);
            searched_ = true;
        }
        return found_;
    }

private:
    const std::string& text_;
    char wanted_;
    bool searched_ = false;
    size_t found_ = std::string::npos;
};

// The end of the name that starts at `begin` (name characters only).
size_t nameEndFrom(const std::string& text, size_t begin)
{
    size_t end = begin;
    while (end < text.size() && isNameChar(text[end]))
        ++end;
    return end;
}

// Where an occurrence of a secret word starts that ends just before `end`, or npos; compared without regard to case.
size_t secretWordEndingAt(const std::string& text, size_t end)
{
    for (std::string_view word : kSecretNameWords) {
        if (end < word.size())
            continue;
        size_t begin = end - word.size();
        bool same = true;
        for (size_t i = 0; i < word.size() && same; ++i)
            same = std::tolower(static_cast<unsigned char>(text[begin + i])) == word[i];
        if (same)
            return begin;
    }
    return std::string::npos;
}

// Text that is not XML: name="value" and name='value' pairs, <name>text of secret elements, and option entries.
// Each part is one forward pass: text sent to the agent must never cost more than linear time to log.
std::string maskUnparsed(std::string text)
{
    const bool nasExport = text.find(kNasExportMarker) != std::string::npos;
    const std::string_view view(text);

    // Attribute-like pairs. The cursor walks up to each pair's name, knowing whether it is inside the start tag
    // of a secret element (after its "<name" and before any ">").
    size_t cursor = 0;
    bool inSecretTag = false;
    auto advanceTo = [&](size_t position) {
        while (cursor < position) {
            if (text[cursor] == '<') {
                size_t nameEnd = nameEndFrom(text, cursor + 1);
                inSecretTag = isSecretName(view.substr(cursor + 1, nameEnd - cursor - 1));
                cursor = nameEnd;
                continue;
            }
            if (text[cursor] == '>')
                inSecretTag = false;
            ++cursor;
        }
    };
    ForwardFinder nextTagOpen(text, '<');
    for (size_t eq = text.find('='); eq != std::string::npos; eq = text.find('=', eq + 1)) {
        size_t nameEnd = eq;
        while (nameEnd > 0 && std::isspace(static_cast<unsigned char>(text[nameEnd - 1])))
            --nameEnd;
        size_t nameBegin = nameEnd;
        while (nameBegin > 0 && isNameChar(text[nameBegin - 1]))
            --nameBegin;
        size_t valueBegin = eq + 1;
        while (valueBegin < text.size() && std::isspace(static_cast<unsigned char>(text[valueBegin])))
            ++valueBegin;
        if (valueBegin >= text.size() || (text[valueBegin] != '"' && text[valueBegin] != '\''))
            continue;
        char quote = text[valueBegin++];
        size_t valueEnd = text.find(quote, valueBegin);
        if (valueEnd == std::string::npos)
            valueEnd = text.size();
        std::string_view name = view.substr(nameBegin, nameEnd - nameBegin);
        advanceTo(nameBegin);
        if (!name.empty() &&
            (isSecretName(name) || (nasExport && isNasExportSecret(name)) || (name != kTypeAttribute && inSecretTag)))
            std::fill(text.begin() + valueBegin, text.begin() + valueEnd, '*');
        // No attribute value holds a "<": a quote that reaches past one opened no value, and the pairs after the
        // "<" (of a secret element, say) are read on their own.
        size_t resume = std::min(valueEnd, nextTagOpen.find(valueBegin));
        eq = resume == text.size() ? resume - 1 : resume;
        // A ">" inside the value does not end the start tag: the next pair of a secret element is still its own.
        cursor = std::max(cursor, resume);
    }

    // Text of secret elements, also where it follows a child of theirs: every text while one is open.
    ForwardFinder nextClose(text, '>');
    ForwardFinder nextOpen(text, '<');
    size_t openSecrets = 0;
    for (size_t open = text.find('<'); open != std::string::npos; open = text.find('<', open + 1)) {
        const bool endTag = open + 1 < text.size() && text[open + 1] == '/';
        const size_t nameBegin = open + (endTag ? 2 : 1);
        size_t nameEnd = nameEndFrom(text, nameBegin);
        const bool secret = isSecretName(view.substr(nameBegin, nameEnd - nameBegin));
        size_t close = nextClose.find(nameEnd);
        if (close == std::string::npos)
            break;
        if (endTag && secret && openSecrets > 0)
            --openSecrets;
        else if (!endTag && secret && text[close - 1] != '/')
            ++openSecrets;
        if (openSecrets == 0)
            continue;
        size_t next = nextOpen.find(close + 1);
        if (next == std::string::npos)
            next = text.size();
        std::fill(text.begin() + close + 1, text.begin() + next, '*');
    }

    // Option entries: key#value up to "|", a quote, "<" or the end, where the key holds a secret word. The key is
    // read both ways the text could be meant: back to a blank, quote, "|", "<", ">" or "=" (an attribute-like
    // value), and back to the "|", "<" or ">" only (element text, where quotes and blanks belong to the key).
    // A value ends at "|", "<" or the quote that opened the attribute-like value it sits in; a quote of another
    // kind, or any quote in element text, belongs to the value. In bare text (a command line) either quote ends it.
    constexpr std::string_view kKeyStops = "|\"'<>= \t\r\n";
    size_t entryBegin = 0;
    size_t lastWordBegin = std::string::npos;
    char openQuote = 0;
    bool inElementText = false;
    char previous = 0; // the last non-blank character before the cursor
    auto passOver = [&](char c) {
        if (c == '<') {
            inElementText = false;
            openQuote = 0;
        } else if (c == '>' && openQuote == 0) {
            inElementText = true;
        } else if ((c == '"' || c == '\'') && !inElementText) {
            if (openQuote == c)
                openQuote = 0;
            else if (openQuote == 0 && previous == '=')
                openQuote = c;
        }
        if (!std::isspace(static_cast<unsigned char>(c)))
            previous = c;
    };
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Only the ">" that ends a tag ends an entry: inside a quoted value or in element text it is a character.
        const bool endsTag = c == '>' && openQuote == 0 && !inElementText;
        passOver(c);
        // A doubled "|" is a "|" of the key, as option lists are read: it ends no entry.
        if (c == '|' && i + 1 < text.size() && text[i + 1] == '|') {
            ++i;
            continue;
        }
        if (c == '|' || c == '<' || endsTag)
            entryBegin = i + 1;
        if (kKeyStops.find(c) != std::string_view::npos)
            continue;
        if (c == '#' && lastWordBegin != std::string::npos && lastWordBegin >= entryBegin) {
            const char* stops = openQuote == '"' ? "|\"<" : openQuote == '\'' ? "|'<" : inElementText ? "|<" : "|\"'<";
            // A doubled "|" belongs to the value.
            size_t valueEnd = text.find_first_of(stops, i + 1);
            while (valueEnd != std::string::npos && text[valueEnd] == '|' && valueEnd + 1 < text.size() &&
                   text[valueEnd + 1] == '|')
                valueEnd = text.find_first_of(stops, valueEnd + 2);
            if (valueEnd == std::string::npos)
                valueEnd = text.size();
            std::fill(text.begin() + i + 1, text.begin() + valueEnd, '*');
            // The value's end is a key stop: the next key starts after it.
            entryBegin = valueEnd + 1;
            i = valueEnd;
            if (valueEnd < text.size())
                passOver(text[valueEnd]);
            continue;
        }
        size_t word = secretWordEndingAt(text, i + 1);
        if (word != std::string::npos)
            lastWordBegin = word;
    }
    return text;
}

// A deep copy made field by field (no second parse), children in their order.
std::unique_ptr<XmlCommand> copyTree(const XmlCommand& element)
{
    auto copy = std::make_unique<XmlCommand>();
    copy->name = element.name;
    copy->text = element.text;
    copy->attributes = element.attributes;
    copy->convertCodePage = element.convertCodePage;
    XmlCommand** tail = &copy->firstChild;
    for (const XmlCommand* child = element.firstChild; child != nullptr; child = child->nextSibling) {
        *tail = copyTree(*child).release();
        tail = &(*tail)->nextSibling;
    }
    return copy;
}

} // namespace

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

std::string maskRequestForLog(const XmlCommand& parsed, const std::string& request)
{
    std::string text = trimSpace(request);
    if (text.empty())
        return text;
    if (!parsed.name.empty()) {
        std::unique_ptr<XmlCommand> copy = copyTree(parsed);
        maskElement(*copy, hasNasExportOpcode(*copy) || text.find(kNasExportMarker) != std::string::npos);
        std::string serialised = copy->toXml(true);
        if (!serialised.empty())
            return serialised;
    }
    return maskUnparsed(text);
}

std::string maskSecretsKeepingLength(const std::string& text) { return maskUnparsed(text); }

std::string maskRequestForLog(const std::string& request)
{
    XmlCommand parsed;
    std::string text = trimSpace(request);
    if (!text.empty())
        parsed.parse(text);
    return maskRequestForLog(parsed, text);
}
