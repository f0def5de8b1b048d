#pragma once
// The copy engine's rules for Windows path text: tidying, joining, the canonical key of a path, how two paths
// relate and which start and prune paths are acceptable. "\" and "/" are both separators throughout.
#include <string>

// Runs of separators shrink to one (a leading "\\?\", "\\.\" or "\\server\" keeps its two backslashes); one
// trailing separator goes, except at a drive root ("C:\", "\\?\C:\").
std::wstring tidyPath(std::wstring path);
// a and b with one "\" between them (none added when a is empty, ends with a separator or b begins with one),
// tidied.
std::wstring appendPath(const std::wstring& a, const std::wstring& b);
// The path without trailing separators, doubled separators collapsed after its "\\?\", "\\.\" or "\\" prefix,
// every "/" turned into "\", tidied: "C:\" becomes "C:".
std::wstring canonicalPathKey(std::wstring path);

// How a relates to b, component by component without regard to case.
enum PathRelation { kPathsUnrelated = 0, kPathsSame = 1, kPathAbove = 2, kPathBelow = 3 };
int comparePathPrefix(const std::wstring& a, const std::wstring& b);

// How many leading components a and b share, compared as comparePathPrefix compares them, and how many each has.
struct PathPrefixMatch {
    size_t common = 0;
    size_t left = 0;
    size_t right = 0;
};
PathPrefixMatch matchPathPrefix(const std::wstring& a, const std::wstring& b);
// The relation that comparePathPrefix gives between a's first `count` components and b, from a's match with b.
int relationOfFirstComponents(size_t count, const PathPrefixMatch& match);

// The components of a path as comparePathPrefix splits it, read in place: the root name (a drive, or "\\" and the
// name after it), the root separator (read as "\"), then the names; doubled or trailing separators give nothing.
class PathComponentReader {
public:
    explicit PathComponentReader(const std::wstring& path);
    // Moves to the next component; false when there is none left.
    bool next();
    const wchar_t* text() const { return text_; }
    size_t size() const { return size_; }
    // Where the component ends in the path.
    size_t end() const { return end_; }

private:
    const std::wstring& path_;
    size_t rootNameEnd_;
    int stage_ = 0;
    size_t end_ = 0;
    const wchar_t* text_ = nullptr;
    size_t size_ = 0;
};

// Whether a start or prune path is acceptable: a drive ("C:", "C:\...") or a "\\" path, without wildcards, without
// ".." and without "." except as the last component.
bool isValidPath(const std::wstring& path);

// Whether the text begins with prefix, letters compared without regard to case (no component rule).
bool pathStartsWithNoCase(const std::wstring& path, const std::wstring& prefix);
// The ordinary form of a long path: "\\?\C:\x" is "C:\x" and "\\?\UNC\server\share" is "\\server\share";
// "\\?\GLOBALROOT\..." and every other path keep their form.
std::wstring withoutLongPathPrefix(const std::wstring& path);
// Whether the path names a shadow copy device ("\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy...") or a cluster
// shared volume device ("\\?\GLOBALROOT\Device\CSV{..."), without regard to case.
bool isShadowCopyDevicePath(const std::wstring& path);
bool isClusterSharedVolumePath(const std::wstring& path);
