#pragma once
// Whether the folders that lead from a root down to an entry are plain folders. A path named relative to a tree (a
// change-list entry, a specified file) must stay in that tree: a symbolic link, junction or mount point on the way
// would lead the engine's reads, writes and deletes to wherever the link points, outside both roots. Folders found
// plain are remembered, so a list of many entries in a few folders costs one look at each folder.
#include <set>
#include <string>

class PlainFolderCheck {
public:
    // The first folder strictly between root and path (path itself is not looked at) that is a link or mount
    // point, or whose kind cannot be read; empty when there is none. A folder that does not exist (or a file) ends
    // the search: nothing can lie through it. path must be root or below it.
    std::wstring firstLinkBetween(const std::wstring& root, const std::wstring& path);

private:
    std::set<std::wstring> plainFolders_;
};
