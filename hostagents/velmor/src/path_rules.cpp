/*
 * Joins, tidies, checks and compares Windows paths as text. To compare two paths,
 * PathComponentReader splits each in place, matchPathPrefix counts the components they share and
 * relationOfFirstComponents turns the counts into a relation. Joined paths and keys get their last
 * tidying from normalizePath. The plain prefix test knows nothing of components, so a caller that
 * needs whole ones must check the boundary itself.
 */
#include "hostagents/velmor/src/path_rules.h"

#include "hostagents/zurozira/core/path_utils.h"

#include <cwctype>
#include <utility>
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

// The length of the root name that the path library sees: a drive, or "\\" and the name after it; else 0.
size_t rootNameLength(const std::wstring& p)
{
    size_t i = driveLength(p);
    // "\\server\share" gives 8, the two backslashes and "server"; "\\?\GLOBALROOT\x" gives 3, for
    // "\\?". A third separator in a row means that there is no name.
    if (i == 0 && p.size() > 2 && isSeparator(p[0]) && isSeparator(p[1]) && !isSeparator(p[2])) {
        i = 2;
        while (i < p.size() && !isSeparator(p[i]))
            ++i;
    }
    return i;
}

bool sameNoCase(const PathComponentReader& a, const PathComponentReader& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::towlower(a.text()[i]) != std::towlower(b.text()[i]))
            return false;
    }
    return true;
}

// Runs of c shrink to one from `from` on, in place.
void collapseRuns(std::wstring& text, size_t from, wchar_t c)
{
    size_t out = from;
    for (size_t i = from; i < text.size(); ++i) {
        // The character before `from` belongs to the prefix, not to the run. Without i > from, the
        // first separator after "\\?\" would be dropped, and with from at 0 the index would fall
        // below 0.
        if (text[i] == c && i > from && text[out - 1] == c)
            continue;
        text[out++] = text[i];
    }
    text.resize(out);
}

} // namespace

std::wstring tidyPath(std::wstring path) { return normalizePath(std::move(path)); }

std::wstring appendPath(const std::wstring& a, const std::wstring& b)
{
    // One text built and tidied in place: the engine joins every entry's name to its folder's path.
    std::wstring joined;
    joined.reserve(a.size() + 1 + b.size());
    joined = a;
    // A bare drive gets its separator whatever b is: "C:" and "" give "C:\", and "C:" and "\x"
    // give "C:\\x", which the tidying shrinks to "C:\x".
    bool driveOnly = !a.empty() && driveLength(a) == a.size();
    if (driveOnly || (!a.empty() && !isSeparator(a.back()) && (b.empty() || !isSeparator(b.front()))))
        joined.push_back(L'\\');
    joined += b;
    return normalizePath(std::move(joined));
}

std::wstring canonicalPathKey(std::wstring path)
{
    std::wstring key = std::move(path);
    while (!key.empty() && isSeparator(key.back()))
        key.pop_back();
    size_t prefix = 0;
    // The four-character prefixes are tested first, because they begin with "\\" too.
    if (startsWith(key, L"\\\\?\\") || startsWith(key, L"\\\\.\\"))
        prefix = 4;
    else if (startsWith(key, L"\\\\"))
        prefix = 2;
    // Each call shrinks runs of one character, so a mixed "\/" passes both and becomes "\\" below;
    // the final normalizePath shrinks that.
    collapseRuns(key, prefix, L'\\');
    collapseRuns(key, prefix, L'/');
    for (wchar_t& c : key) {
        if (c == L'/')
            c = L'\\';
    }
    return normalizePath(std::move(key));
}

int comparePathPrefix(const std::wstring& a, const std::wstring& b)
{
    const PathPrefixMatch match = matchPathPrefix(a, b);
    // All of a is compared: "C:\a" has 3 components (drive, separator, name), all shared with the
    // 4 of "C:\a\b", so it lies above.
    return relationOfFirstComponents(match.left, match);
}

PathPrefixMatch matchPathPrefix(const std::wstring& a, const std::wstring& b)
{
    // Read in place: the copy core compares every path it handles with its roots and rules, and a path may have
    // thousands of components.
    PathPrefixMatch match;
    PathComponentReader left(a);
    PathComponentReader right(b);
    bool moreLeft = left.next();
    bool moreRight = right.next();
    for (; moreLeft && moreRight && sameNoCase(left, right); moreLeft = left.next(), moreRight = right.next())
        ++match.common;
    // The first pair that differs is read but not yet counted, so both counts go on from the
    // shared ones: "C:\a\b" and "C:\x" give common 2, left 4, right 3.
    match.left = match.right = match.common;
    for (; moreLeft; moreLeft = left.next())
        ++match.left;
    for (; moreRight; moreRight = right.next())
        ++match.right;
    return match;
}

// One match serves every parent of a. With common 2 and right 3, a count of 2 is above b and a
// count of 3 is unrelated. The count must not exceed match.left.
int relationOfFirstComponents(size_t count, const PathPrefixMatch& match)
{
    // Unrelated once a compared component differs: the count reaches past the shared ones while b has more.
    if (count > match.common && match.right > match.common)
        return kPathsUnrelated;
    if (count == match.right)
        return kPathsSame;
    return count < match.right ? kPathAbove : kPathBelow;
}

// Keeps a reference, and text() may point into the path, so the string must outlive the reader
// unchanged.
PathComponentReader::PathComponentReader(const std::wstring& path) : path_(path), rootNameEnd_(rootNameLength(path)) {}

bool PathComponentReader::next()
{
    static const wchar_t kRootSeparator[] = L"\\";
    if (stage_ == 0) {
        stage_ = 1;
        if (rootNameEnd_ > 0) {
            text_ = path_.data();
            size_ = end_ = rootNameEnd_;
            return true;
        }
    }
    if (stage_ == 1) {
        stage_ = 2;
        if (end_ < path_.size() && isSeparator(path_[end_])) {
            text_ = kRootSeparator;
            size_ = 1;
            ++end_;
            return true;
        }
    }
    size_t begin = end_;
    while (begin < path_.size() && isSeparator(path_[begin]))
        ++begin;
    // text, size and end still describe the last component after this, and another call returns
    // false again.
    if (begin == path_.size())
        return false;
    size_t end = begin;
    while (end < path_.size() && !isSeparator(path_[end]))
        ++end;
    text_ = path_.data() + begin;
    size_ = end - begin;
    end_ = end;
    return true;
}

bool isValidPath(const std::wstring& path)
{
    if (path.empty())
        return false;
    bool drive = path.size() >= 2 && isLetter(path[0]) && path[1] == L':';
    if (!startsWith(path, L"\\\\") && !drive)
        return false;
    // "C:x" is refused, as it depends on the drive's current folder; so is "C:/x".
    if (drive && path.size() > 2 && path[2] != L'\\')
        return false;
    // The search covers the whole text, so a path with the "\\?\" prefix is refused as well.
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
        // "C:\." passes, while "C:\.\x" and "C:\.\" do not, since a part follows the dot.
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
    // The 8 characters of "\\?\UNC\" give way to "\\", so the server name follows it directly.
    if (pathStartsWithNoCase(path.substr(4, 4), L"UNC\\"))
        return L"\\\\" + path.substr(8);
    return path.substr(4);
}

bool isShadowCopyDevicePath(const std::wstring& path)
{
    // No separator is asked for after the name, because the copy's number follows it at once.
    return pathStartsWithNoCase(path, L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy");
}

bool isClusterSharedVolumePath(const std::wstring& path)
{
    return pathStartsWithNoCase(path, L"\\\\?\\GLOBALROOT\\Device\\CSV{");
}
