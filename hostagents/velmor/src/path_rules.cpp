#include "hostagents/velmor/src/path_rules.h"

#include "hostagents/zurozira/core/path_utils.h"

#include <cwctype>
#include <vector>

namespace {

bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }
bool isLetter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }
bool startsWith(const std::wstring& text, const wchar_t* prefix) { return text.rfind(prefix, 0) == 0; }

// A drive ("C:") or its long form ("\\?\C:") at the start of the path: its length, else 0.
size_t driveLength(const std::wstring& p)
{
    if (p.size() >= 2 && isLetter(p[0]) && p[1] == L':')
        return 2;
    if (p.size() >= 6 && (startsWith(p, L"\\\\?\\") || startsWith(p, L"\\\\.\\")) && isLetter(p[4]) && p[5] == L':')
        return 6;
    return 0;
}

// The components as a path library splits a Windows path: the root name (a drive, or "\\" and the name after it),
// the root separator as "\", then the names. Empty names (doubled or trailing separators) give nothing.
std::vector<std::wstring> components(const std::wstring& p)
{
    std::vector<std::wstring> parts;
    size_t i = driveLength(p);
    if (i == 0 && p.size() > 2 && isSeparator(p[0]) && isSeparator(p[1]) && !isSeparator(p[2])) {
        i = 2;
        while (i < p.size() && !isSeparator(p[i]))
            ++i;
    }
    if (i > 0)
        parts.push_back(p.substr(0, i));
    if (i < p.size() && isSeparator(p[i])) {
        parts.push_back(L"\\");
        ++i;
    }
    while (i < p.size()) {
        size_t end = i;
        while (end < p.size() && !isSeparator(p[end]))
            ++end;
        if (end > i)
            parts.push_back(p.substr(i, end - i));
        i = end + 1;
    }
    return parts;
}

bool equalNoCase(const std::wstring& a, const std::wstring& b)
{
    return a.size() == b.size() && pathStartsWithNoCase(a, b);
}

void collapseRuns(std::wstring& text, size_t from, wchar_t c)
{
    std::wstring out = text.substr(0, from);
    for (size_t i = from; i < text.size(); ++i) {
        if (text[i] == c && i > from && text[i - 1] == c)
            continue;
        out.push_back(text[i]);
    }
    text = out;
}

} // namespace

std::wstring tidyPath(const std::wstring& path) { return normalizePath(path); }

std::wstring appendPath(const std::wstring& a, const std::wstring& b)
{
    if (a.empty())
        return tidyPath(b);
    bool driveOnly = driveLength(a) == a.size();
    if (driveOnly || (!isSeparator(a.back()) && (b.empty() || !isSeparator(b.front()))))
        return tidyPath(a + L"\\" + b);
    return tidyPath(a + b);
}

std::wstring canonicalPathKey(const std::wstring& path)
{
    std::wstring key = path;
    while (!key.empty() && isSeparator(key.back()))
        key.pop_back();
    size_t prefix = 0;
    if (startsWith(key, L"\\\\?\\") || startsWith(key, L"\\\\.\\"))
        prefix = 4;
    else if (startsWith(key, L"\\\\"))
        prefix = 2;
    collapseRuns(key, prefix, L'\\');
    collapseRuns(key, prefix, L'/');
    for (wchar_t& c : key) {
        if (c == L'/')
            c = L'\\';
    }
    return tidyPath(key);
}

int comparePathPrefix(const std::wstring& a, const std::wstring& b)
{
    std::vector<std::wstring> left = components(a);
    std::vector<std::wstring> right = components(b);
    size_t n = 0;
    for (; n < left.size() && n < right.size(); ++n) {
        if (!equalNoCase(left[n], right[n]))
            return kPathsUnrelated;
    }
    if (left.size() == right.size())
        return kPathsSame;
    return left.size() < right.size() ? kPathAbove : kPathBelow;
}

bool isValidPath(const std::wstring& path)
{
    if (path.empty())
        return false;
    bool drive = path.size() >= 2 && isLetter(path[0]) && path[1] == L':';
    if (!startsWith(path, L"\\\\") && !drive)
        return false;
    if (drive && path.size() > 2 && path[2] != L'\\')
        return false;
    if (path.find_first_of(L"*?") != std::wstring::npos)
        return false;
    std::vector<std::wstring> parts;
    size_t start = 0;
    for (;;) {
        size_t end = path.find_first_of(L"\\/", start);
        parts.push_back(path.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start));
        if (end == std::wstring::npos)
            break;
        start = end + 1;
    }
    for (size_t i = 0; i < parts.size(); ++i) {
        if (parts[i] == L"..")
            return false;
        if (parts[i] == L"." && i + 1 != parts.size())
            return false;
    }
    return true;
}

bool pathStartsWithNoCase(const std::wstring& path, const std::wstring& prefix)
{
    // No copy of either text: the copy core asks this for every path it handles.
    if (path.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (std::towlower(path[i]) != std::towlower(prefix[i]))
            return false;
    }
    return true;
}

std::wstring withoutLongPathPrefix(const std::wstring& path)
{
    if (!pathStartsWithNoCase(path, L"\\\\?\\") || pathStartsWithNoCase(path, L"\\\\?\\GLOBALROOT"))
        return path;
    if (pathStartsWithNoCase(path.substr(4, 4), L"UNC\\"))
        return L"\\\\" + path.substr(8);
    return path.substr(4);
}

bool isShadowCopyDevicePath(const std::wstring& path)
{
    return pathStartsWithNoCase(path, L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy");
}

bool isClusterSharedVolumePath(const std::wstring& path)
{
    return pathStartsWithNoCase(path, L"\\\\?\\GLOBALROOT\\Device\\CSV{");
}
