#pragma once
// Path text of file recovery: the Windows paths of a recoverfiles request, the mounted image and the target folder,
// taken apart and joined without leaving the folder a name from the request is meant to stay in.
#include <string>

namespace flr_paths {

bool isSeparator(wchar_t c);
// Separators as "\", runs of them one (a leading pair, a share's, is kept), no trailing one unless the path is a
// drive's root (also after "\\?\").
std::wstring normalised(const std::wstring& path);
// The folder and the rest joined with one "\"; the folder alone when the rest is empty.
std::wstring joined(const std::wstring& folder, const std::wstring& rest);
// Whether a relative path holds a ".." element (it could leave the folder it is joined below).
bool climbsOut(const std::wstring& relative);
// The path without its last element, and that element (trailing separators do not count); a path of one element
// ("E:") has it as its folder and no name.
std::wstring folderOf(const std::wstring& path);
std::wstring nameOf(const std::wstring& path);

} // namespace flr_paths
