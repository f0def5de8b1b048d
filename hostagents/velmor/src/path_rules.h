#pragma once
// The copy engine's rules for Windows path text: tidying, joining, the canonical key of a path, how two paths
// relate and which start and prune paths are acceptable. "\" and "/" are both separators throughout.
#include <string>

// Runs of separators shrink to one (a leading "\\?\", "\\.\" or "\\server\" keeps its two backslashes); one
// trailing separator goes, except at a drive root ("C:\", "\\?\C:\").
std::wstring tidyPath(const std::wstring& path);
// a and b with one "\" between them (none added when a is empty, ends with a separator or b begins with one),
// tidied.
std::wstring appendPath(const std::wstring& a, const std::wstring& b);
// The path without trailing separators, doubled separators collapsed after its "\\?\", "\\.\" or "\\" prefix,
// every "/" turned into "\", tidied: "C:\" becomes "C:".
std::wstring canonicalPathKey(const std::wstring& path);

// How a relates to b, component by component without regard to case.
enum PathRelation { kPathsUnrelated = 0, kPathsSame = 1, kPathAbove = 2, kPathBelow = 3 };
int comparePathPrefix(const std::wstring& a, const std::wstring& b);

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
