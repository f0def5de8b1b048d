#pragma once
// Which part of the source a copy takes: the roots, start and prune paths, specified and open files and the
// engine's built-in rules. Every lookup works on keys, paths rewritten relative to the roots, so that a path on the
// source, the same path inside the snapshot and the same path on the target give the same key.
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class VolumeMap;

// The answer about one path: whether it belongs to the set, whether the walk must enter it because something below
// may belong, and whether it counts as pruned when it is neither.
struct FileSetVerdict {
    FileSetVerdict(bool include, bool descend, bool prune) : include(include), descend(descend), prune(prune) {}

    bool include;
    bool descend;
    bool prune;
    const char* reason = "";
};

// Orders wide text without regard to case.
struct PathLessNoCase {
    bool operator()(const std::wstring& a, const std::wstring& b) const;
};

class FileSet {
public:
    static constexpr const char* kNotInFileSet = "Not in the file set";
    static constexpr const char* kBuiltInExclude = "Built-in exclude rule";
    static constexpr const char* kNotIncludedByStartPaths = "Not included by start paths";
    static constexpr const char* kMatchesPrunePath = "Matches a prune path";

    void addStartPath(const std::wstring& path);
    void addPrunePath(const std::wstring& path);
    void addBuiltInInclude(const std::wstring& path);
    void addSpecifiedFile(const std::wstring& path);
    void addOpenFile(const std::wstring& path);
    // "\System Volume Information" below the source root.
    void addBuiltInExcludes();
    // The two folders of the deduplication store inside it, which stay in the set.
    void addDedupStoreIncludes();

    // Whether the path is the source root or below it (true when there is no source root); never for a path with a
    // ".." element.
    bool isOnSource(const std::wstring& path) const;
    std::wstring normalizePath(const std::wstring& path) const;
    FileSetVerdict getExclusionReason(const std::wstring& path) const;
    // Whether the path's key is one of the prune paths.
    bool matchesPathList(const std::wstring& path) const;
    bool isSpecifiedFile(const std::wstring& path) const;
    void markSpecifiedFileSeen(const std::wstring& path);
    bool isOpenFile(const std::wstring& path) const;
    std::set<std::wstring> getOpenFiles() const { return openFiles_; }

    // Spells each specified file as the source does, expands wildcards in its last component and makes the files
    // open files (except transaction logs named E*.log); false, changing nothing, when a file is missing and missing files
    // are not allowed.
    bool resolveSpecifiedFiles();
    // The keys of the non-directory entries that the last component of a specified file matches (a matching
    // directory gives everything below it); false when its folder does not exist.
    bool expandWildcard(const std::wstring& specifiedPath, std::vector<std::wstring>& keys) const;
    bool existsInSource(const std::wstring& key) const;

    // Set while the options load.
    std::wstring sourceRoot;
    std::wstring snapshotRoot;
    std::wstring targetRoot;
    bool restoreJob = false;
    bool allowMissingFiles = false;
    std::shared_ptr<const VolumeMap> volumeMap;

    // Filled when the job state is loaded.
    std::set<std::wstring> addedStartPaths;
    std::set<std::wstring> removedStartPaths;

    const std::vector<std::wstring>& startPaths() const { return startPaths_; }
    const std::vector<std::wstring>& prunePaths() const { return prunePaths_; }
    const std::map<std::wstring, bool, PathLessNoCase>& specifiedFiles() const { return specifiedFiles_; }

private:
    std::wstring sourceBase() const;

    std::vector<std::wstring> prunePaths_;
    std::vector<std::wstring> startPaths_;
    std::vector<std::wstring> builtInIncludes_;
    std::vector<std::wstring> builtInExcludes_;
    std::map<std::wstring, bool, PathLessNoCase> specifiedFiles_;
    std::set<std::wstring> openFiles_;
};
