/*
 * Rewrites and classifies Windows paths purely as text, without asking the file system.
 * parentPath, toLongPath, stripLongPathPrefix and toDevicePath build on normalizePath, which
 * collapses separator runs and then drops a trailing separator. The prefix tests compare
 * backslashes exactly, so a prefix written with forward slashes is not recognised until
 * withPreferredSeparators has changed it.
 */
#include "hostagents/zurozira/core/path_utils.h"

#include <utility>

namespace {

bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }
bool isLetter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }
bool startsWith(const std::wstring& text, const wchar_t* prefix) { return text.rfind(prefix, 0) == 0; }

size_t prefixLength(const std::wstring& t)
{
    if (startsWith(t, L"\\\\?\\") || startsWith(t, L"\\\\.\\"))
        return 2;
    // "\\server\share" keeps its double start because another backslash follows; "\\server" alone
    // gets length 0, so its two leading separators collapse to one.
    if (startsWith(t, L"\\\\") && t.find(L'\\', 2) != std::wstring::npos)
        return 2;
    return 0;
}

bool isLongDriveRoot(const std::wstring& t)
{
    return t.size() == 7 && startsWith(t, L"\\\\?\\") && isLetter(t[4]) && t[5] == L':' && isSeparator(t[6]);
}

} // namespace

std::wstring collapseSeparators(std::wstring path)
{
    // In place: the text only shrinks, and a path may be tens of thousands of characters long.
    const size_t p = prefixLength(path);
    // Most paths hold no doubled separator: they are handed back without a write.
    size_t first = p + 1;
    while (first < path.size() && !(isSeparator(path[first]) && isSeparator(path[first - 1])))
        ++first;
    if (first >= path.size())
        return path;
    size_t out = first;
    // Comparing with the last character kept shrinks a whole run to its first: in "C:\\\a" both
    // indexes start at 3, two separators are skipped, "a" lands at 3 and the size becomes 4.
    for (size_t i = first; i < path.size(); ++i) {
        // The character at the prefix's end is never removed, even when it follows a separator.
        if (i > p && isSeparator(path[i]) && isSeparator(path[out - 1]))
            continue;
        path[out++] = path[i];
    }
    path.resize(out);
    return path;
}

std::wstring withPreferredSeparators(std::wstring path)
{
    for (wchar_t& c : path)
        if (c == L'/')
            c = L'\\';
    return path;
}

std::wstring normalizePath(std::wstring path)
{
    std::wstring t = collapseSeparators(std::move(path));
    // A lone "\" is a root and keeps its single character.
    if (t.size() > 1 && isSeparator(t.back())) {
        bool driveRoot = t.size() == 3 && isLetter(t[0]) && t[1] == L':';
        if (!driveRoot && !isLongDriveRoot(t))
            t.pop_back();
    }
    return t;
}

std::wstring parentPath(const std::wstring& path)
{
    std::wstring t = normalizePath(path);
    size_t sep = t.find_last_of(L"\\/");
    if (sep == std::wstring::npos) {
        if (t.size() > 2 && isLetter(t[0]) && t[1] == L':')
            return t.substr(0, 2); // "C:abc"
        return {};
    }
    if (sep == t.size() - 1) {
        // A root with its separator: "C:\" -> "C:", "\" -> "".
        return t.substr(0, t.size() == 1 ? 0 : sep);
    }
    // In "C:\a" the separator belongs to the root and is kept: "C:" alone would mean the current
    // directory on that drive.
    if (sep == 2 && isLetter(t[0]) && t[1] == L':')
        return t.substr(0, 3);
    if (sep == 0)
        return t.substr(0, 1);
    std::wstring parent = t.substr(0, sep);
    return parent;
}

bool isDriveRoot(const std::wstring& path)
{
    if (path.size() == 2)
        return isLetter(path[0]) && path[1] == L':';
    if (path.size() == 3)
        return isLetter(path[0]) && path[1] == L':' && isSeparator(path[2]);
    return false;
}

std::wstring toLongPath(const std::wstring& path)
{
    if (startsWith(path, L"\\\\?\\"))
        return path;
    // "\\server\share" loses its first backslash and becomes "\\?\UNC\server\share".
    if (startsWith(path, L"\\\\"))
        return normalizePath(L"\\\\?\\UNC" + path.substr(1));
    return normalizePath(L"\\\\?\\" + path);
}

std::wstring stripLongPathPrefix(const std::wstring& path)
{
    if (!startsWith(path, L"\\\\?\\"))
        return path;
    // Index 7 is the separator after UNC, so one more backslash in front restores
    // "\\server\share".
    if (startsWith(path, L"\\\\?\\UNC\\"))
        return L"\\" + path.substr(7);
    return normalizePath(path.substr(4));
}

bool hasLongUncPrefix(const std::wstring& path) { return startsWith(path, L"\\\\?\\UNC\\"); }

bool isUncPathW(const std::wstring& path)
{
    if (startsWith(path, L"\\\\?\\UNC"))
        return true;
    return startsWith(path, L"\\\\") && !startsWith(path, L"\\\\?\\") && !startsWith(path, L"\\\\.\\");
}

std::wstring toDevicePath(const std::wstring& path)
{
    std::wstring t;
    if (startsWith(path, L"\\\\?\\"))
        t = L"\\\\.\\" + path.substr(4);
    else if (startsWith(path, L"\\\\.\\"))
        t = path;
    else
        t = L"\\\\.\\" + path;
    // "C:\" becomes "\\.\C:", which names the volume's device rather than its root directory.
    while (!t.empty() && t.back() == L'\\')
        t.pop_back();
    return normalizePath(t);
}
