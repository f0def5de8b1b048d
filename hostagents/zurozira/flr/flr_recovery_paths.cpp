/*
 * Takes Windows paths apart and puts them together purely as text, without touching the disk or
 * keeping state. Both slashes count as separators throughout. Splitting a path into folder and
 * name shares one helper, so both parts agree on where the last element begins.
 */
#include "hostagents/zurozira/flr/flr_recovery_paths.h"

namespace flr_paths {

bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

std::wstring normalised(const std::wstring& path)
{
    std::wstring out;
    for (size_t i = 0; i < path.size(); ++i) {
        if (!isSeparator(path[i])) {
            out += path[i];
            continue;
        }
        // Two leading separators are kept as a pair, so //srv//share becomes \\srv\share.
        if (out.empty() && i + 1 < path.size() && isSeparator(path[i + 1])) {
            out += L"\\\\";
            ++i;
        } else if (out.empty() || out.back() != L'\\') {
            out += L'\\';
        }
        while (i + 1 < path.size() && isSeparator(path[i + 1]))
            ++i;
    }
    const bool driveRoot = (out.size() == 3 && out[1] == L':') ||
                           (out.size() == 7 && out.compare(0, 4, L"\\\\?\\") == 0 && out[5] == L':');
    if (out.size() > 1 && out.back() == L'\\' && !driveRoot && out != L"\\\\")
        out.pop_back();
    return out;
}

std::wstring joined(const std::wstring& folder, const std::wstring& rest)
{
    size_t start = 0;
    while (start < rest.size() && isSeparator(rest[start]))
        ++start;
    // A rest that is empty or only separators adds nothing.
    if (start == rest.size())
        return folder;
    if (folder.empty() || isSeparator(folder.back()))
        return folder + rest.substr(start);
    return folder + L'\\' + rest.substr(start);
}

bool climbsOut(const std::wstring& relative)
{
    size_t begin = 0;
    while (begin <= relative.size()) {
        size_t end = begin;
        while (end < relative.size() && !isSeparator(relative[end]))
            ++end;
        // Only a whole element counts: a\..\b climbs, a..b does not.
        if (relative.compare(begin, end - begin, L"..") == 0)
            return true;
        begin = end + 1;
    }
    return false;
}

namespace {

// The path without trailing separators, and where its last element begins (npos for a path of one element).
size_t lastElementOf(const std::wstring& path, std::wstring& trimmed)
{
    trimmed = path;
    while (!trimmed.empty() && isSeparator(trimmed.back()))
        trimmed.pop_back();
    const size_t separator = trimmed.find_last_of(L"\\/");
    return separator;
}

} // namespace

std::wstring folderOf(const std::wstring& path)
{
    std::wstring trimmed;
    const size_t separator = lastElementOf(path, trimmed);
    if (separator == std::wstring::npos)
        return trimmed;
    return trimmed.substr(0, separator + 1 == 3 && trimmed[1] == L':' ? 3 : separator);
}

std::wstring nameOf(const std::wstring& path)
{
    std::wstring trimmed;
    const size_t separator = lastElementOf(path, trimmed);
    if (separator == std::wstring::npos)
        return L"";
    return trimmed.substr(separator + 1);
}

} // namespace flr_paths
