/*
 * Translates WMI object paths between text and their parts, and holds the case-insensitive name
 * comparison used with them. Parsing first splits off the server and namespace, then reads the
 * class name and the keys from left to right with one shared position that each reader advances.
 * Formatting writes only the relative part, with keys in a fixed order. Quoting and reading a
 * quoted value are inverses, so a value survives the round trip.
 */
#include "hostagents/platform/wmi_object_path.h"

#include <algorithm>
#include <cwctype>

namespace platform {
namespace {

// ASCII only: a name stops at the first character outside this set, and the caller then decides
// whether that character may follow.
bool isNameChar(wchar_t c)
{
    return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9') || c == L'_';
}

// Reads a name at pos; false when there is none.
bool readName(const std::wstring& text, size_t& pos, std::wstring& name)
{
    size_t start = pos;
    while (pos < text.size() && isNameChar(text[pos]))
        ++pos;
    name = text.substr(start, pos - start);
    return !name.empty();
}

// Appends to key.value in the quoted form, so it needs a fresh key. A quoted value may be empty,
// an unquoted one may not.
bool readValue(const std::wstring& text, size_t& pos, WbemKeyBinding& key)
{
    if (pos < text.size() && (text[pos] == L'"' || text[pos] == L'\'')) {
        wchar_t quote = text[pos];
        key.quoted = true;
        ++pos;
        while (pos < text.size() && text[pos] != quote) {
            // A backslash makes the next character literal: "a\"b" reads as a"b. One at the very
            // end of the text has nothing to escape and fails.
            if (text[pos] == L'\\') {
                if (pos + 1 >= text.size())
                    return false;
                ++pos;
            }
            key.value += text[pos++];
        }
        if (pos >= text.size())
            return false;
        ++pos;
        return true;
    }
    size_t start = pos;
    while (pos < text.size() && text[pos] != L',')
        ++pos;
    key.value = text.substr(start, pos - start);
    // Enough for forms such as -5, 1.5 or TRUE; spaces and other punctuation need quotes.
    return !key.value.empty() && std::all_of(key.value.begin(), key.value.end(),
                                             [](wchar_t c) { return isNameChar(c) || c == L'-' || c == L'.'; });
}

} // namespace

bool equalsNoCase(const std::wstring& a, const std::wstring& b) { return lowerAscii(a) == lowerAscii(b); }

// Letters outside A-Z stay as they are, so the result does not depend on the locale.
std::wstring lowerAscii(std::wstring text)
{
    for (wchar_t& c : text)
        if (c >= L'A' && c <= L'Z')
            c = wchar_t(c - L'A' + L'a');
    return text;
}

// On failure path may already hold the parts read so far.
bool parseObjectPath(const std::wstring& text, WbemObjectPath& path)
{
    path = WbemObjectPath();
    size_t pos = 0;
    std::wstring rest = text;
    size_t colon = std::wstring::npos;
    // The namespace part ends at the first colon outside quotes.
    wchar_t quote = 0;
    // Quotes matter because values may contain colons: in Disk.Id="C:" the colon belongs to the
    // key, and no namespace is found.
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == L'\\' && quote) {
            ++i;
            continue;
        }
        if (quote && text[i] == quote)
            quote = 0;
        else if (!quote && (text[i] == L'"' || text[i] == L'\''))
            quote = text[i];
        else if (text[i] == L':' && !quote) {
            colon = i;
            break;
        }
    }
    if (colon != std::wstring::npos) {
        std::wstring prefix = text.substr(0, colon);
        if (prefix.rfind(L"\\\\", 0) == 0) {
            // The search starts behind the two leading backslashes: \\.\root\cimv2 gives the
            // server "." and the namespace root\cimv2.
            size_t slash = prefix.find(L'\\', 2);
            if (slash == std::wstring::npos)
                return false;
            path.server = prefix.substr(2, slash - 2);
            path.nameSpace = prefix.substr(slash + 1);
        } else {
            path.nameSpace = prefix;
        }
        // A colon with nothing before it is refused rather than read as a path without a
        // namespace.
        if (path.nameSpace.empty())
            return false;
        rest = text.substr(colon + 1);
    }
    if (!readName(rest, pos, path.className))
        return false;
    if (pos == rest.size())
        return true;
    if (rest[pos] == L'=') {
        ++pos;
        if (rest.compare(pos, std::wstring::npos, L"@") == 0) {
            path.singleton = true;
            return true;
        }
        // The short form Class=value gives a single key whose name stays empty.
        WbemKeyBinding key;
        if (!readValue(rest, pos, key) || pos != rest.size())
            return false;
        path.keys.push_back(key);
        return true;
    }
    if (rest[pos] != L'.')
        return false;
    ++pos;
    for (;;) {
        WbemKeyBinding key;
        // A trailing comma fails here, since another name and "=" must follow it.
        if (!readName(rest, pos, key.name) || pos >= rest.size() || rest[pos] != L'=')
            return false;
        ++pos;
        if (!readValue(rest, pos, key))
            return false;
        path.keys.push_back(key);
        if (pos == rest.size())
            return true;
        if (rest[pos] != L',')
            return false;
        ++pos;
    }
}

// Single quotes need no escape because the result is wrapped in double ones. For example a\b
// becomes "a\\b".
std::wstring quotePathValue(const std::wstring& value)
{
    std::wstring out = L"\"";
    for (wchar_t c : value) {
        if (c == L'\\' || c == L'"')
            out += L'\\';
        out += c;
    }
    return out + L"\"";
}

std::wstring formatRelativePath(const WbemObjectPath& path)
{
    if (path.singleton)
        return path.className + L"=@";
    if (path.keys.empty())
        return path.className;
    // Sorting a copy by lower-case name makes paths that differ only in key order come out alike:
    // B=2 and A="x" give Class.A="x",B=2.
    std::vector<WbemKeyBinding> keys = path.keys;
    std::sort(keys.begin(), keys.end(),
              [](const WbemKeyBinding& a, const WbemKeyBinding& b) { return lowerAscii(a.name) < lowerAscii(b.name); });
    std::wstring out = path.className;
    for (size_t i = 0; i < keys.size(); ++i) {
        out += i == 0 ? L"." : L",";
        out += keys[i].name + L"=" + (keys[i].quoted ? quotePathValue(keys[i].value) : keys[i].value);
    }
    return out;
}

} // namespace platform
