/*
 * Turns the lines of a volume map file into a sorted map from namespace path to mount point, and
 * uses it to translate paths. load() has to succeed before findMountPoint can find anything. With
 * a root path, keys are made relative to it: the nearest entry at or above the root becomes the
 * key "/", entries below it lose the root's part, and the others are dropped. The lookup depends
 * on that key form and on the map's sort order.
 */
#include "hostagents/velmor/src/volume_map.h"

#include "hostagents/platform/files.h"
#include "hostagents/velmor/src/path_rules.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "rux/common/utils/encoding.h"
#include "rux/common/utils/filename_escape.h"
#include "rux/common/utils/string_split.h"

#include <vector>

namespace {

constexpr unsigned kVolumeMapEscapes = kUnescapeNewline | kUnescapeBackslash | kUnescapeTab;

bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// Whether path lies at or below prefix in "/"-separated namespace text: "/vol/a" holds "/vol/a/x" but not
// "/vol/ab", which only shares its spelling.
bool namespaceHasPrefix(const std::wstring& path, const std::wstring& prefix)
{
    if (path.compare(0, prefix.size(), prefix) != 0)
        return false;
    // A prefix that ends in "/" can only be the root itself, below which "/vol" has no second
    // separator to look for.
    return path.size() == prefix.size() || (!prefix.empty() && prefix.back() == L'/') || path[prefix.size()] == L'/';
}

void logEntry(const char* format, const char* shortFormat, const std::wstring& first, const VolumeMapEntry& e)
{
    if (e.share.empty())
        TAL_LOG(LogChannel::VELMOR, LogLevel::TRACE, shortFormat, first, e.path, e.mountPoint);
    else
        TAL_LOG(LogChannel::VELMOR, LogLevel::TRACE, format, first, e.path, e.mountPoint, e.share);
}

} // namespace

std::wstring makeRootedPath(const std::wstring& path, bool keepEmpty)
{
    if (path.empty() && keepEmpty)
        return path;
    std::wstring rooted = path;
    if (rooted.empty() || rooted.front() != L'/')
        rooted.insert(rooted.begin(), L'/');
    // "vol/a//" becomes "/vol/a", while "/" and an empty path are stripped to nothing and come
    // back as "/" below.
    while (!rooted.empty() && rooted.back() == L'/')
        rooted.pop_back();
    return rooted.empty() ? L"/" : rooted;
}

std::wstring joinPath(const std::wstring& a, const std::wstring& b)
{
    if (a.empty())
        return b;
    if (b.empty())
        return a;
    bool aEnds = isSeparator(a.back());
    bool bBegins = isSeparator(b.front());
    if (!aEnds && !bBegins)
        return a + L"\\" + b;
    if (aEnds && bBegins)
        return a.substr(0, a.size() - 1) + b;
    return a + b;
}

VolumeMap::VolumeMap(const std::wstring& file, const std::wstring& rootPath) : file_(file)
{
    if (!rootPath.empty())
        rootPath_ = makeRootedPath(rootPath);
}

bool VolumeMap::load()
{
    entries_.clear();
    std::string text;
    if (!platform::files().readFile(toNarrowString(file_), text)) {
        SystemError error;
        LOG_WARN("VolumeMap: Failed to open volume map file %W: %s", file_, error);
        return false;
    }
    TAL_LOG(LogChannel::VELMOR, LogLevel::DEBUG, "Loading volume map, root path is %W",
            rootPath_.empty() ? std::wstring(L"empty") : rootPath_);

    // Everything is gathered in locals and entries_ is filled only after the last line, so a bad
    // line or escape leaves the map empty.
    std::map<std::wstring, VolumeMapEntry> kept;
    std::vector<VolumeMapEntry> candidates;
    std::vector<std::string> lines;
    splitString(lines, text, "\n", false);
    if (lines.back().empty())
        lines.pop_back(); // the line break of the last line
    for (std::string& line : lines) {
        // Without this, a file with CRLF line ends would carry the carriage return into share.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::vector<std::string> fields;
        splitString(fields, line, "\t", false);
        if (fields.size() != 3) {
            LOG_WARN("VolumeMap: Invalid volume map entry: '%s'", line);
            return false;
        }
        VolumeMapEntry entry;
        // Unescaping comes after the split, so a tab escaped inside a field does not count as a
        // separator.
        entry.path = makeRootedPath(toWString(unescapeFilename(fields[0], kVolumeMapEscapes)));
        entry.mountPoint = toWString(unescapeFilename(fields[1], kVolumeMapEscapes));
        entry.share = toWString(unescapeFilename(fields[2], kVolumeMapEscapes));
        if (rootPath_.empty()) {
            // emplace keeps the first of two lines with the same path.
            kept.emplace(entry.path, entry);
        } else if (namespaceHasPrefix(rootPath_, entry.path)) {
            logEntry("Volume mapping candidate for root path %W: %W => %W => %W",
                     "Volume mapping candidate for root path %W: %W => %W", rootPath_, entry);
            candidates.push_back(entry);
        } else if (namespaceHasPrefix(entry.path, rootPath_)) {
            logEntry("Volume mapping is child of root path %W: %W => %W => %W",
                     "Volume mapping is child of root path %W: %W => %W", rootPath_, entry);
            // With the root "/vol/a", "/vol/a/x" gets the key "/x"; with the root "/", "/vol" gets
            // "vol" without a slash, which findMountPoint allows for.
            std::wstring key = entry.path.substr(rootPath_.size());
            entry.path = key;
            kept.emplace(key, entry);
        } else {
            TAL_LOG(LogChannel::VELMOR, LogLevel::DEBUG, "Ignoring irrelevant volume map for %W due to root path %W",
                    entry.path, rootPath_);
        }
    }

    if (!candidates.empty()) {
        // Every candidate is a prefix of the root path, so the greatest is the longest: the nearest mount.
        VolumeMapEntry root = candidates.front();
        for (const VolumeMapEntry& c : candidates) {
            if (c.path > root.path)
                root = c;
        }
        // For the root "/vol/a/b" and the candidate "/vol/a" mounted at D:\m, rest is "/b" and the
        // mount point becomes D:\m/b.
        if (root.path.size() < rootPath_.size()) {
            std::wstring rest = rootPath_.substr(root.path.size());
            root.mountPoint = joinPath(root.mountPoint, rest);
            if (!root.share.empty() && !rest.empty())
                root.share = joinPath(root.share, rest);
        }
        TAL_LOG(LogChannel::VELMOR, LogLevel::TRACE,
                "Volume mapping for %W will be used as the root because the root path is %W: %W", root.path, rootPath_,
                root.mountPoint);
        root.path = L"/";
        entries_.emplace(root.path, root);
    }
    for (auto& item : kept)
        entries_.emplace(item.first, item.second);

    for (const auto& item : entries_) {
        const VolumeMapEntry& e = item.second;
        if (e.share.empty())
            TAL_LOG(LogChannel::VELMOR, LogLevel::INFO, "VolumeMap: path %W; mountpoint %W", item.first, e.mountPoint);
        else
            TAL_LOG(LogChannel::VELMOR, LogLevel::INFO, "VolumeMap: path %W; mountpoint %W; share %W", item.first,
                    e.mountPoint, e.share);
    }
    return true;
}

bool VolumeMap::findMountPoint(const std::wstring& path, std::wstring& mappedPath, std::wstring* mountPoint) const
{
    // The engine's keys separate with "\", the namespace with "/": both name the same components here.
    // The rest appended keeps the path's own separators.
    std::wstring given = path;
    // p is used for matching and given for the result; they keep the same length, so an index into
    // one holds for the other.
    std::wstring p = path;
    for (wchar_t& c : p) {
        if (c == L'\\')
            c = L'/';
    }
    if (!p.empty() && p.front() == L'/') {
        p.erase(0, 1);
        given.erase(0, 1);
    }
    // A key sorts after its own prefixes, so walking backwards tries "/vol/a" before "/vol" and
    // the nearest mount wins.
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
        const std::wstring& key = it->first;
        std::wstring rest;
        if (key == L"/") {
            // Without a root path, an entry for "/" does not map what the other entries leave
            // over: the path counts as not covered.
            if (rootPath_.empty())
                return false;
            rest = given;
        } else {
            std::wstring part = key.front() == L'/' ? key.substr(1) : key;
            // The key "/vol/a" takes vol/a and vol/a/x but not vol/ab.
            if (p.compare(0, part.size(), part) != 0 || (p.size() > part.size() && p[part.size()] != L'/'))
                continue;
            rest = given.substr(part.size());
            if (!rest.empty())
                rest.erase(0, 1); // the "/" after the key: the rest goes below the mount point with one "\"
        }
        std::wstring mount = tidyPath(it->second.mountPoint);
        mappedPath = rest.empty() ? mount : appendPath(mount, rest);
        if (mountPoint)
            *mountPoint = mount;
        return true;
    }
    // On a false result neither output has been written.
    return false;
}
