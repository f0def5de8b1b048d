#include "hostagents/zurozira/disk/mount_path_rules.h"

#include "hostagents/platform/file_system.h"
#include "hostagents/platform/handle.h"
#include "hostagents/zurozira/disk/mount_point_folders.h"
#include "rux/common/utils/encoding.h"
#include "rux/common/utils/string_utils.h"

#include <vector>

namespace {

bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Whether the existing entry is a reparse point other than a volume mount point. A mount point's data names a
// volume ("\\?\Volume{...}"); a junction's names a folder; a stale mount point's data no longer reads.
bool isLinkOrJunction(const std::string& path)
{
    uint32_t tag = reparseTagOf(path);
    if (tag == 0)
        return false;
    if (tag != platform::IO_REPARSE_TAG_MOUNT_POINT)
        return true;
    platform::HANDLE handle = platform::openReparsePoint(toWString(path));
    if (handle == platform::INVALID_HANDLE_VALUE)
        return false;
    uint32_t readTag = 0;
    std::wstring target;
    bool read = platform::readReparseTarget(handle, readTag, target);
    platform::closeHandle(handle);
    return read && !startsWithNoCase(wideToUtf8(target), "\\\\?\\Volume{");
}

struct PathPart {
    std::string text;
    size_t end = 0; // where the part ends in the path
};

// The parts of a path between its separators ("\\" or "/"), the empty ones left out; false for a "." or ".." part.
bool splitParts(const std::string& path, std::vector<PathPart>& parts)
{
    parts.clear();
    size_t start = 0;
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != '\\' && path[i] != '/')
            continue;
        std::string part = path.substr(start, i - start);
        if (part == "." || part == "..")
            return false;
        if (!part.empty())
            parts.push_back({part, i});
        start = i + 1;
    }
    return true;
}

} // namespace

bool isWithinFolder(const std::string& path, const std::string& folder)
{
    std::vector<PathPart> pathParts;
    std::vector<PathPart> folderParts;
    if (!splitParts(path, pathParts) || !splitParts(folder, folderParts) || folderParts.empty() ||
        pathParts.size() < folderParts.size())
        return false;
    for (size_t i = 0; i < folderParts.size(); ++i)
        if (!equalsNoCase(pathParts[i].text, folderParts[i].text))
            return false;
    return true;
}

std::string normaliseMountPath(const std::string& path)
{
    std::string text = path;
    for (size_t found = text.find("\\\\"); found != std::string::npos; found = text.find("\\\\"))
        text.replace(found, 2, "\\");
    while (!text.empty() && text.back() == '\\')
        text.pop_back();
    return text;
}

bool isDriveFolderPath(const std::string& path)
{
    return path.size() > 3 && isLetter(path[0]) && path[1] == ':' && path[2] == '\\';
}

bool isPlainMountPath(const std::string& path)
{
    std::vector<PathPart> parts;
    if (!splitParts(path, parts))
        return false;
    for (const PathPart& part : parts) {
        // A drive ("C:") is no folder of its own.
        if (part.end == 2 && part.text.size() == 2 && part.text[1] == ':')
            continue;
        std::string prefix = path.substr(0, part.end);
        if (platform::getFileAttributesW(toWString(prefix)) == platform::INVALID_FILE_ATTRIBUTES)
            break; // what lies below a missing part is made by the agent itself
        if (isLinkOrJunction(prefix))
            return false;
    }
    return true;
}
