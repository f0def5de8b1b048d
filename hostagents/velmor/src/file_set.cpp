/*
 * Decides what belongs to a copy by turning paths into keys relative to the roots and comparing
 * them with stored rules. The add methods and the rule lookups both go through normalizePath, so
 * the roots, restoreJob and the volume map that steer it must be set before the first rule is
 * added. getExclusionReason folds a folder's relations to the rule lists into one verdict, from
 * the top folder down. resolveSpecifiedFiles replaces the specified files by what the source holds
 * and makes open files of them, so it belongs after the last addSpecifiedFile and before
 * markSpecifiedFileSeen.
 */
#include "hostagents/velmor/src/file_set.h"

#include "hostagents/platform/files.h"
#include "hostagents/velmor/src/path_rules.h"
#include "hostagents/velmor/src/volume_map.h"
#include "hostagents/velmor/win/vl_exc.h"
#include "hostagents/velmor/win/win32.h"
#include "hostagents/zurozira/core/file_utils.h"
#include "hostagents/zurozira/core/path_utils.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "rux/common/utils/encoding.h"

#include <algorithm>
#include <cwctype>
#include <utility>

namespace {

bool startsWith(const std::wstring& text, const wchar_t* prefix) { return text.rfind(prefix, 0) == 0; }

// The relation of a path to a list, from its relation to each element: 3 when it is one of them, else 2 when it lies
// below one, else 1 when it lies above one, else 0.
template <typename List, typename RelationTo>
int fold(const List& list, RelationTo relationTo)
{
    // Only a 3 may end the loop early: a 2 can still be raised by a later element, and a 1 does
    // not replace a 2.
    int result = 0;
    for (const auto& element : list) {
        int relation = relationTo(element);
        if (relation == kPathsSame)
            return 3;
        if (relation == kPathBelow)
            result = 2;
        else if (relation == kPathAbove && result == 0)
            result = 1;
    }
    return result;
}

bool isKeySeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// Whether a component of the path is "..".
bool climbs(const std::wstring& path)
{
    for (size_t i = 0; i < path.size();) {
        size_t end = i;
        while (end < path.size() && !isKeySeparator(path[end]))
            ++end;
        // Only a whole component of two dots counts: "a..b" and "..." pass, while C:\a\..\b is
        // caught at its third component.
        if (end - i == 2 && path[i] == L'.' && path[i + 1] == L'.')
            return true;
        i = end + 1;
    }
    return false;
}

// The relation of the folder with `count` components to the list, from each element's match with the whole path.
int foldMatches(const std::vector<PathPrefixMatch>& matches, size_t count)
{
    return fold(matches, [count](const PathPrefixMatch& match) { return relationOfFirstComponents(count, match); });
}

std::vector<PathPrefixMatch> matchesWith(const std::wstring& path, const std::vector<std::wstring>& list)
{
    std::vector<PathPrefixMatch> matches;
    matches.reserve(list.size());
    for (const std::wstring& element : list)
        matches.push_back(matchPathPrefix(path, element));
    return matches;
}

// The rest of path after the first count characters, tidied.
std::wstring restAfter(const std::wstring& path, size_t count)
{
    return tidyPath(count < path.size() ? path.substr(count) : std::wstring());
}

std::wstring lastComponent(const std::wstring& path)
{
    size_t sep = path.find_last_of(L"\\/");
    return sep == std::wstring::npos ? path : path.substr(sep + 1);
}

bool exists(const std::wstring& path)
{
    platform::FileStatus status;
    return platform::files().getStatus(toNarrowString(path), status);
}

// Transaction logs named E + 7 or 10 characters + ".log" are written only by appending and are copied like any
// other file rather than always.
bool isTransactionLogName(const std::wstring& name)
{
    // E, 7 characters and the 4 of ".log" make 12; with 10 characters they make 15. E0000012.log
    // fits, E00.log with its 7 characters does not.
    if (name.size() != 12 && name.size() != 15)
        return false;
    if (std::towupper(name[0]) != L'E')
        return false;
    std::wstring extension = name.substr(name.size() - 4);
    for (wchar_t& c : extension)
        c = static_cast<wchar_t>(std::towlower(c));
    return extension == L".log";
}

// Appends to paths without clearing it. A folder that cannot be listed adds nothing and is not
// reported.
void listFilesBelow(const std::wstring& folder, std::vector<std::wstring>& paths)
{
    std::vector<platform::FolderEntry> entries;
    if (!platform::files().listFolder(toNarrowString(folder), entries))
        return;
    for (const platform::FolderEntry& entry : entries) {
        std::wstring child = appendPath(folder, utf8ToWide(entry.name));
        if (entry.isDirectory)
            listFilesBelow(child, paths);
        else
            paths.push_back(child);
    }
}

} // namespace

// Spellings that differ only in case are equivalent here, so the map of specified files holds them
// as one key. When one text begins the other, the shorter comes first: \d1 sorts before \D1\f.
bool PathLessNoCase::operator()(const std::wstring& a, const std::wstring& b) const
{
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        wint_t x = std::towlower(a[i]);
        wint_t y = std::towlower(b[i]);
        if (x != y)
            return x < y;
    }
    return a.size() < b.size();
}

// The key is fixed at this moment. With source root C:\src, the path C:\src\d1 is stored relative
// to the root; a root set afterwards does not change keys already stored.
void FileSet::addStartPath(const std::wstring& path) { startPaths_.push_back(normalizePath(path)); }

void FileSet::addPrunePath(const std::wstring& path) { prunePaths_.push_back(normalizePath(path)); }

void FileSet::addBuiltInInclude(const std::wstring& path) { builtInIncludes_.push_back(normalizePath(path)); }

// The value tells whether the file was seen. emplace keeps an existing entry, so adding a path
// twice does not reset its mark.
void FileSet::addSpecifiedFile(const std::wstring& path) { specifiedFiles_.emplace(normalizePath(path), false); }

void FileSet::addOpenFile(const std::wstring& path) { openFiles_.insert(normalizePath(path)); }

void FileSet::addBuiltInExcludes()
{
    builtInExcludes_.push_back(normalizePath(appendPath(sourceRoot, L"\\System Volume Information")));
}

void FileSet::addDedupStoreIncludes()
{
    addBuiltInInclude(appendPath(sourceRoot, L"\\System Volume Information\\Dedup\\ChunkStore"));
    addBuiltInInclude(appendPath(sourceRoot, L"\\System Volume Information\\Dedup\\Settings"));
}

bool FileSet::isOnSource(const std::wstring& path) const
{
    // A path that climbs with ".." may end anywhere, whatever its beginning says: it is on no source.
    if (climbs(path))
        return false;
    if (sourceRoot.empty())
        return true;
    int relation = comparePathPrefix(path, sourceRoot);
    return relation == kPathsSame || relation == kPathBelow;
}

std::wstring FileSet::normalizePath(const std::wstring& path) const
{
    auto atOrBelow = [](const std::wstring& a, const std::wstring& root) {
        int relation = comparePathPrefix(a, root);
        return relation == kPathsSame || relation == kPathBelow;
    };
    // The snapshot root is tested on the path as given, before its form is changed. With S:\snap
    // as root, S:\snap\d1\f loses 7 characters and leaves \d1\f.
    if (!snapshotRoot.empty() && atOrBelow(path, snapshotRoot))
        return canonicalPathKey(restAfter(path, snapshotRoot.size()));
    if (sourceRoot.empty() && !targetRoot.empty())
        return canonicalPathKey(path);

    // The path in the long or short form that the source root has.
    std::wstring a = path;
    bool rootLong = startsWith(sourceRoot, L"\\\\?\\");
    // Root and path need one form because the root is cut off by its length. For a short root,
    // \\?\UNC\server\share drops 7 characters and gets one backslash back, giving \\server\share,
    // while \\?\C:\d1 drops 4 and becomes C:\d1.
    if (rootLong && !startsWith(a, L"\\\\?\\"))
        a = L"\\\\?\\" + a;
    else if (!rootLong && startsWith(a, L"\\\\?\\"))
        a = startsWith(a, L"\\\\?\\UNC\\") ? L"\\" + a.substr(7) : a.substr(4);

    if (volumeMap) {
        for (const auto& item : volumeMap->entries()) {
            std::wstring mount = tidyPath(item.second.mountPoint);
            // The mount point is the first argument here, so "above" means that the path lies
            // inside the mounted volume. The first entry that fits ends the search, and its own
            // path takes the place of the mount point; no root is cut off after that.
            int relation = comparePathPrefix(mount, a);
            if (relation == kPathsSame || relation == kPathAbove) {
                std::wstring rest = mount.size() < a.size() ? a.substr(mount.size()) : std::wstring();
                return canonicalPathKey(tidyPath(item.second.path) + rest);
            }
        }
    }

    // The order matters when one root lies inside the other, since only the first that fits is cut
    // off. In a copy from D:\a to D:\a\copy, the path D:\a\copy\f gives \f and not \copy\f,
    // because the target root is tried first.
    const std::wstring& first = restoreJob ? sourceRoot : targetRoot;
    const std::wstring& second = restoreJob ? targetRoot : sourceRoot;
    std::wstring k = a;
    for (const std::wstring* root : {&first, &second}) {
        if (root->empty() || !atOrBelow(a, *root))
            continue;
        k = restAfter(a, root->size());
        while (startsWith(k, L"\\\\"))
            k = tidyPath(k.substr(1));
        break;
    }
    return canonicalPathKey(std::move(k));
}

FileSetVerdict FileSet::getExclusionReason(const std::wstring& path) const
{
    // Built-in includes are not asked: they only win folders back from other rules and restrict
    // nothing alone.
    if (startPaths_.empty() && prunePaths_.empty() && builtInExcludes_.empty() && specifiedFiles_.empty())
        return FileSetVerdict(true, true, false);
    std::wstring key = normalizePath(path);

    if (!specifiedFiles_.empty()) {
        // Specified files replace all other rules, and path is taken as a folder. For the file
        // \a\b\f.txt, \a is only passed through, \a\b is included and \a\c is pruned. An "above"
        // does not end the loop, because a later file may lie directly in this folder.
        FileSetVerdict verdict(false, false, true);
        for (const auto& item : specifiedFiles_) {
            std::wstring folder = normalizePath(parentPath(item.first));
            int relation = comparePathPrefix(key, folder);
            if (relation == kPathsSame)
                return FileSetVerdict(true, true, false);
            if (relation == kPathAbove) {
                verdict = FileSetVerdict(false, true, true);
                verdict.reason = kNotInFileSet;
            }
        }
        return verdict;
    }

    if (key.empty())
        key = L"\\";
    // The rules decide folder by folder from the top of the key down to the key itself; each folder is the key's
    // first names joined as appendPath joins them. A folder's relation to a rule follows from how many components
    // the rule shares with the deepest folder, so the key is read a few times however deep it lies.
    std::wstring deepest;
    // Each entry is the length of deepest at which a folder ends: \d1\d2 has the folders \, \d1
    // and \d1\d2, so the entries are 1, 3 and 6.
    std::vector<size_t> folderEnds;
    for (size_t i = 0; i < key.size();) {
        if (i == 0 && isKeySeparator(key[0])) {
            deepest = L"\\";
            folderEnds.push_back(1);
            i = 1;
            continue;
        }
        size_t end = i;
        while (end < key.size() && !isKeySeparator(key[end]))
            ++end;
        if (end > i) {
            if (!deepest.empty() && !isKeySeparator(deepest.back()))
                deepest.push_back(L'\\');
            deepest.append(key, i, end - i);
            folderEnds.push_back(deepest.size());
        }
        i = end + 1;
    }
    const std::vector<PathPrefixMatch> prune = matchesWith(deepest, prunePaths_);
    const std::vector<PathPrefixMatch> includes = matchesWith(deepest, builtInIncludes_);
    const std::vector<PathPrefixMatch> excludes = matchesWith(deepest, builtInExcludes_);
    const std::vector<PathPrefixMatch> starts = matchesWith(deepest, startPaths_);

    FileSetVerdict verdict(true, true, false);
    PathComponentReader reader(deepest);
    bool more = reader.next();
    size_t count = 0;
    for (size_t folderEnd : folderEnds) {
        // The components of this folder: those that end within it.
        for (; more && reader.end() <= folderEnd; more = reader.next())
            ++count;
        // The values are those of fold: 3 on a rule, 2 below one, 1 above one, 0 unrelated.
        // Without start paths m is 2, as if everything lay below one.
        int h = foldMatches(prune, count);
        int d = foldMatches(includes, count);
        int f = foldMatches(excludes, count);
        int m = startPaths_.empty() ? 2 : foldMatches(starts, count);
        // A prune path outranks the other lists and ends the loop, so no include or start path
        // deeper down can bring the folder back.
        if (h == 2 || h == 3) {
            verdict = FileSetVerdict(false, false, true);
            verdict.reason = kMatchesPrunePath;
            break;
        }
        if (d == 3) {
            verdict = FileSetVerdict(true, true, false);
        } else if (f == 3) {
            // The walk enters an excluded folder only when a built-in include lies deeper. prune
            // is false, so processEntry does not delete the target's folder on this account.
            verdict = FileSetVerdict(false, d == 1, false);
            verdict.reason = kBuiltInExclude;
        } else if (f == 2) {
            // When d is 2, no case applies and the verdict of the folder above stands. \System
            // Volume Information has f 3 and d 1 and is only entered, as is Dedup with f 2 and d
            // 1. ChunkStore has d 3 and is included, and a folder inside it, with f 2 and d 2,
            // inherits that. A sibling of Dedup has d 0 and is closed.
            if (d == 1) {
                verdict = FileSetVerdict(false, true, false);
                verdict.reason = kBuiltInExclude;
            } else if (d == 0) {
                verdict = FileSetVerdict(false, false, false);
            }
        } else if (m == 2 || m == 3) {
            verdict = FileSetVerdict(true, true, false);
        } else {
            // With the start path \d1\d2, the folder \d1 has m 1 and is entered without being
            // included, while \x has m 0 and counts as pruned.
            verdict = FileSetVerdict(false, m == 1, true);
            verdict.reason = kNotIncludedByStartPaths;
        }
    }
    return verdict;
}

bool FileSet::matchesPathList(const std::wstring& path) const
{
    if (prunePaths_.empty())
        return false;
    const std::wstring normalized = normalizePath(path);
    // Only an exact match counts. processEntry asks getExclusionReason about directories alone, so
    // this test is what makes a prune path work when it names a file.
    return fold(prunePaths_, [&](const std::wstring& prune) { return comparePathPrefix(normalized, prune); }) == 3;
}

bool FileSet::isSpecifiedFile(const std::wstring& path) const
{
    return specifiedFiles_.empty() || specifiedFiles_.count(normalizePath(path)) != 0;
}

void FileSet::markSpecifiedFileSeen(const std::wstring& path)
{
    if (specifiedFiles_.empty())
        return;
    auto found = specifiedFiles_.find(normalizePath(path));
    if (found != specifiedFiles_.end())
        found->second = true;
}

bool FileSet::isOpenFile(const std::wstring& path) const
{
    return !openFiles_.empty() && openFiles_.count(normalizePath(path)) != 0;
}

std::wstring FileSet::sourceBase() const { return snapshotRoot.empty() ? sourceRoot : snapshotRoot; }

bool FileSet::existsInSource(const std::wstring& key) const
{
    std::wstring root = sourceBase();
    std::wstring rest = normalizePath(key);
    if (volumeMap) {
        std::wstring mapped;
        if (!volumeMap->findMountPoint(rest, mapped, &root))
            return false;
        // The length of root is read after the call, which was given its address; min keeps substr
        // from throwing when mapped is shorter.
        rest = mapped.substr(std::min(root.size(), mapped.size()));
        std::replace(rest.begin(), rest.end(), L'/', L'\\');
    }
    // Names match without regard to case, as the walk matches them: a start path C:\D1 names the folder d1.
    try {
        rest = correctPathCase(root, rest);
    } catch (const VL_Exc&) {
        // a folder that cannot be listed: the name is looked for as given
    }
    return exists(appendPath(root, rest));
}

bool FileSet::expandWildcard(const std::wstring& specifiedPath, std::vector<std::wstring>& keys) const
{
    std::wstring pattern = lastComponent(specifiedPath);
    // Only the last component is a pattern. For \d1\*.log the folder is \d1 below the source base,
    // and the names directly in it are matched with *.log.
    std::wstring folder = appendPath(sourceBase(), normalizePath(parentPath(specifiedPath)));
    if (folder.empty() || folder.back() != L'\\')
        folder += L'\\';
    platform::FileStatus status;
    if (!platform::files().getStatus(toNarrowString(folder), status) || !status.isDirectory)
        return false;
    std::vector<platform::FolderEntry> entries;
    if (!platform::files().listFolder(toNarrowString(folder), entries))
        return false;
    for (const platform::FolderEntry& entry : entries) {
        std::wstring name = utf8ToWide(entry.name);
        if (!matchPathSpec(name, pattern))
            continue;
        std::wstring child = appendPath(folder, name);
        std::vector<std::wstring> found;
        if (entry.isDirectory)
            listFilesBelow(child, found);
        else
            found.push_back(child);
        for (const std::wstring& file : found)
            keys.push_back(normalizePath(file));
    }
    return true;
}

bool FileSet::resolveSpecifiedFiles()
{
    std::wstring base = sourceBase();
    std::map<std::wstring, bool, PathLessNoCase> resolved;
    for (const auto& item : specifiedFiles_) {
        const std::wstring& key = item.first;
        std::wstring c = correctPathCase(base, key);
        if (c != key)
            LOG_DEBUG("Corrected case of %W to %W\n", key, c);
        if (lastComponent(c).find_first_of(L"*?") != std::wstring::npos) {
            std::vector<std::wstring> found;
            // A wildcard whose folder is missing is only logged, even when allowMissingFiles is
            // false; that option governs names without wildcards.
            if (expandWildcard(c, found)) {
                LOG_INFO("Resolved %W to %u files\n", c, static_cast<uint32_t>(found.size()));
                for (const std::wstring& k : found) {
                    LOG_DEBUG("  %W\n", k);
                    resolved.emplace(k, false);
                }
            } else {
                LOG_INFO("Specified file with wildcard doesn't exist, skipping %W\n", c);
            }
            continue;
        }
        if (exists(appendPath(base, normalizePath(c)))) {
            resolved.emplace(c, false);
        } else if (allowMissingFiles) {
            LOG_INFO("Specified file doesn't exist, ignoring %W\n", c);
        } else {
            LOG_WARN("Error: Specified file doesn't exist: %W\n", c);
            return false;
        }
    }
    // Patterns give way to the files they matched, and the marks start again at false, so files
    // seen before this call are forgotten.
    specifiedFiles_ = resolved;
    for (const auto& item : specifiedFiles_) {
        if (!isTransactionLogName(lastComponent(item.first)))
            openFiles_.insert(normalizePath(item.first));
    }
    return true;
}
