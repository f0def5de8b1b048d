#pragma once
// Where the parts of a network namespace are mounted on this host: one "path TAB mount point TAB share" line per
// part, fields escaped as escapeFilename writes them. Loaded once while the options load, read-only afterwards.
#include <map>
#include <string>

struct VolumeMapEntry {
    std::wstring path;
    std::wstring mountPoint;
    std::wstring share;
};

class VolumeMap {
public:
    // rootPath narrows the map to the part of the namespace the copy starts from; empty for the whole map.
    VolumeMap(const std::wstring& file, const std::wstring& rootPath);

    // False when the file cannot be read or a line is not three tab-separated fields; nothing is kept then.
    // Throws std::runtime_error for an invalid escape sequence.
    bool load();
    // The local place of a namespace path: the covering entry's mount point with the rest of the path appended.
    // A path is covered by an entry only at a whole component.
    bool findMountPoint(const std::wstring& path, std::wstring& mappedPath, std::wstring* mountPoint = nullptr) const;

    const std::map<std::wstring, VolumeMapEntry>& entries() const { return entries_; }
    const std::wstring& rootPath() const { return rootPath_; }

private:
    std::wstring file_;
    std::wstring rootPath_;
    std::map<std::wstring, VolumeMapEntry> entries_;
};

// "/" in front when missing, trailing "/" removed, "/" for an empty result; with keepEmpty an empty path stays
// empty.
std::wstring makeRootedPath(const std::wstring& path, bool keepEmpty = false);
// a and b with one separator between them, keeping the separators each already has ("\" when neither has one).
std::wstring joinPath(const std::wstring& a, const std::wstring& b);
