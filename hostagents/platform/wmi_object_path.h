#pragma once
// WMI object paths: [\\server\namespace:]Class[.Key="text",Key=5 | =@ | ="text"], as WMI writes them in
// "__RELPATH" and "__PATH" and as callers pass them to GetObject and ExecMethod.
#include <string>
#include <vector>

namespace platform {

struct WbemKeyBinding {
    std::wstring name; // empty for the short form Class="value" of a class with one key
    std::wstring value;
    bool quoted = false; // a text value (in double or single quotes, "\" escaping the next character)
};

struct WbemObjectPath {
    std::wstring server;    // empty when the path has no server part
    std::wstring nameSpace; // empty when the path has no namespace part
    std::wstring className;
    std::vector<WbemKeyBinding> keys;
    bool singleton = false; // Class=@
};

// False for text that is no object path.
bool parseObjectPath(const std::wstring& text, WbemObjectPath& path);
// Class, keys sorted by name without case, in the "__RELPATH" form.
std::wstring formatRelativePath(const WbemObjectPath& path);
// Text in double quotes with "\" and '"' escaped.
std::wstring quotePathValue(const std::wstring& value);

// ASCII case-insensitive comparison, as WMI compares class, property and key names.
bool equalsNoCase(const std::wstring& a, const std::wstring& b);
std::wstring lowerAscii(std::wstring text);

} // namespace platform
