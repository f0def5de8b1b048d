/*
 * Runs tables of wide-character paths through the path helpers and checks the text, relation or
 * flag that comes back. The first tests cover rewriting: tidying, building a comparison key and
 * joining. The middle ones cover comparison, where a reader splits a path into components, a match
 * counts the leading ones two paths share, and the relation follows from those counts. The last
 * ones check which paths are accepted and how device prefixes are recognised.
 */
#include "hostagents/velmor/src/path_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

struct TextCase {
    const wchar_t* in;
    const wchar_t* out;
};

TEST(PathRules, TidyKeepsPrefixesAndDriveRoots)
{
    // Doubled separators shrink to one, but a slash is not turned into a backslash: C:\a//b/
    // becomes C:\a/b. The double backslash at the start survives before a server and share, while
    // \\x alone loses one. A trailing separator goes unless it is the root.
    const TextCase cases[] = {
        {L"", L""},
        {L"C:\\", L"C:\\"},
        {L"C:/", L"C:/"},
        {L"\\\\?\\C:\\", L"\\\\?\\C:\\"},
        {L"C:\\a\\\\b\\", L"C:\\a\\b"},
        {L"C:\\a//b/", L"C:\\a/b"},
        {L"\\\\server\\share\\\\x\\", L"\\\\server\\share\\x"},
        {L"\\\\?\\GLOBALROOT\\Device\\\\X\\", L"\\\\?\\GLOBALROOT\\Device\\X"},
        {L"\\\\x", L"\\x"},
        {L"\\", L"\\"},
    };
    for (const TextCase& c : cases)
        EXPECT_EQ(tidyPath(c.in), c.out) << c.in;
}

TEST(PathRules, CanonicalKeyUsesBackslashesWithoutTrailingSeparators)
{
    const TextCase cases[] = {
        {L"C:\\", L"C:"},
        {L"C:/data//x/", L"C:\\data\\x"},
        {L"\\\\server\\share\\", L"\\\\server\\share"},
        {L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy5\\",
         L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy5"},
        {L"\\Users\\\\a.txt", L"\\Users\\a.txt"},
        {L"/vol\\/x", L"\\vol\\x"},
        {L"\\", L""},
        {L"", L""},
    };
    for (const TextCase& c : cases)
        EXPECT_EQ(canonicalPathKey(c.in), c.out) << c.in;
}

TEST(PathRules, AppendPutsOneBackslashBetween)
{
    // Separators at the join and at the end of b collapse or go, while inner slashes stay as
    // written. An empty a adds no leading backslash, so the result stays relative.
    struct {
        const wchar_t* a;
        const wchar_t* b;
        const wchar_t* out;
    } const cases[] = {
        {L"C:", L"x", L"C:\\x"},
        {L"C:\\", L"x", L"C:\\x"},
        {L"E:\\stage", L".talvoro", L"E:\\stage\\.talvoro"},
        {L"E:\\stage\\", L"\\x", L"E:\\stage\\x"},
        {L"", L"x\\", L"x"},
        {L"E:\\mnt\\a/b", L"x/y", L"E:\\mnt\\a/b\\x/y"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(appendPath(c.a, c.b), c.out) << c.a << " + " << c.b;
}

TEST(PathRules, ComparePrefixByWholeComponentsWithoutCase)
{
    // The relation is told from a's side: kPathAbove means that a's components are a proper
    // leading part of b's. C:\data2 and C:\data share only C: and the root separator, so a common
    // text prefix is not enough.
    struct {
        const wchar_t* a;
        const wchar_t* b;
        int relation;
    } const cases[] = {
        {L"C:\\data", L"c:\\DATA\\", kPathsSame},
        {L"C:\\", L"C:\\data", kPathAbove},
        {L"C:", L"C:\\data", kPathAbove},
        {L"C:\\data\\x", L"C:\\data", kPathBelow},
        {L"C:\\data2", L"C:\\data", kPathsUnrelated},
        {L"D:\\data", L"C:\\data", kPathsUnrelated},
        {L"\\\\server\\share\\x", L"\\\\server\\share", kPathBelow},
        {L"\\\\server2\\share", L"\\\\server\\share", kPathsUnrelated},
        {L"\\a/b", L"\\a\\b", kPathsSame},
        {L"", L"\\d", kPathAbove},
        {L"", L"", kPathsSame},
        // The root separator is a component of its own, whatever its spelling.
        {L"C:", L"C:\\", kPathAbove},
        {L"C:/", L"c:\\", kPathsSame},
        {L"\\", L"/", kPathsSame},
        {L"C:x", L"C:\\x", kPathsUnrelated},
        {L"C:x\\y", L"c:X", kPathBelow},
        // A long drive and a "\\\\server" root are one name each; doubled and trailing separators give nothing.
        {L"\\\\?\\C:\\a", L"\\\\?\\c:", kPathBelow},
        {L"\\\\?\\C:\\a", L"C:\\a", kPathsUnrelated},
        {L"\\\\server", L"\\server", kPathsUnrelated},
        {L"\\\\server\\\\share//", L"\\\\SERVER\\share", kPathsSame},
        {L"\\\\\\x", L"\\x", kPathsSame},
        {L"a\\b", L"a\\bc", kPathsUnrelated},
        {L"\\a\\b", L"\\a\\B\\c", kPathAbove},
    };
    for (const auto& c : cases)
        EXPECT_EQ(comparePathPrefix(c.a, c.b), c.relation) << c.a << " vs " << c.b;
}

TEST(PathRules, ComponentsAreReadInPlaceWithTheirEnds)
{
    struct {
        const wchar_t* path;
        std::vector<std::pair<std::wstring, size_t>> components;
    } const cases[] = {
        {L"", {}},
        {L"C:", {{L"C:", 2}}},
        {L"C:/a\\\\b\\", {{L"C:", 2}, {L"\\", 3}, {L"a", 4}, {L"b", 7}}},
        {L"C:ab", {{L"C:", 2}, {L"ab", 4}}},
        {L"\\\\?\\C:\\x", {{L"\\\\?\\C:", 6}, {L"\\", 7}, {L"x", 8}}},
        {L"\\\\srv\\share", {{L"\\\\srv", 5}, {L"\\", 6}, {L"share", 11}}},
        {L"//", {{L"\\", 1}}},
        {L"a/b", {{L"a", 1}, {L"b", 3}}},
    };
    for (const auto& c : cases) {
        const std::wstring path = c.path;
        std::vector<std::pair<std::wstring, size_t>> read;
        PathComponentReader reader(path);
        while (reader.next())
            read.emplace_back(std::wstring(reader.text(), reader.size()), reader.end());
        EXPECT_EQ(read, c.components) << c.path;
    }
}

TEST(PathRules, RelationOfAPathsFirstComponentsFollowsFromOneMatch)
{
    // Each of a's leading parts compared with b is what matching a once with b tells for that many components.
    struct {
        const wchar_t* a;
        const wchar_t* b;
    } const cases[] = {
        {L"C:\\data\\x\\y", L"C:\\data"},  {L"C:\\data\\x", L"C:\\data\\x\\y\\z"}, {L"C:\\data\\x", L"C:\\other"},
        {L"\\a\\b\\c", L"\\a\\B\\d"}, {L"\\a", L""},                         {L"D:\\x", L"C:\\x"},
    };
    for (const auto& c : cases) {
        const std::wstring a = c.a;
        const PathPrefixMatch match = matchPathPrefix(a, c.b);
        PathComponentReader reader(a);
        // count is the number of components read so far, and end() is the length of the part of a
        // that holds them. For C:\data\x\y against C:\data three are common, so counts 1 and 2
        // give above, 3 gives same, 4 and 5 give below.
        for (size_t count = 1; reader.next(); ++count)
            EXPECT_EQ(relationOfFirstComponents(count, match), comparePathPrefix(a.substr(0, reader.end()), c.b))
                << c.a << " (" << count << " components) vs " << c.b;
    }
}

TEST(PathRules, DeepPathsCompareWhole)
{
    std::wstring deep = L"C:\\data";
    for (int level = 0; level < 3000; ++level)
        deep += L"\\d" + std::to_wstring(level % 10);
    EXPECT_EQ(comparePathPrefix(deep, L"c:\\DATA"), kPathBelow);
    EXPECT_EQ(comparePathPrefix(deep, deep + L"\\"), kPathsSame);
    EXPECT_EQ(comparePathPrefix(L"C:\\data\\d0", deep), kPathAbove);
    std::wstring other = deep;
    // Changes only the last component, d9 to dx, so a comparison that stops early would miss it.
    // C:, the root separator, data and 3000 levels make 3003 components, 3002 of them common.
    other.back() = L'x';
    EXPECT_EQ(comparePathPrefix(deep, other), kPathsUnrelated);
    const PathPrefixMatch match = matchPathPrefix(deep, other);
    EXPECT_EQ(match.common, 3002u);
    EXPECT_EQ(match.left, 3003u);
    EXPECT_EQ(match.right, 3003u);
}

TEST(PathRules, ValidStartAndPrunePaths)
{
    // A dot component passes as the last one but not in the middle. A drive letter must be
    // followed by a backslash or by nothing.
    struct {
        const wchar_t* path;
        bool valid;
    } const cases[] = {
        {L"C:", true},           {L"C:\\x", true},      {L"\\\\server\\share\\x", true},
        {L"C:\\a\\.", true},     {L"", false},          {L"C:dir", false},
        {L"C:/dir", false},      {L"x\\y", false},      {L"C:\\a\\..\\b", false},
        {L"C:\\a\\.\\b", false}, {L"C:\\*.txt", false}, {L"C:\\a?", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isValidPath(c.path), c.valid) << c.path;
}

} // namespace

namespace {

TEST(PathRules, DevicePathPrefixes)
{
    // Case does not matter, but the whole prefix does: CSV without its opening brace is no match,
    // while csv{ with nothing after it is.
    struct Case {
        const wchar_t* path;
        bool shadowCopy;
        bool clusterSharedVolume;
    } cases[] = {
        {L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy5\\dir", true, false},
        {L"\\\\?\\globalroot\\device\\harddiskvolumeshadowcopy12", true, false},
        {L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCop", false, false}, // one character short
        {L"\\\\?\\GLOBALROOT\\Device\\CSV{0a1b}\\x", false, true},
        {L"\\\\?\\GlobalRoot\\Device\\csv{", false, true},
        {L"\\\\?\\GLOBALROOT\\Device\\CSV", false, false},
        {L"C:\\", false, false},
        {L"", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isShadowCopyDevicePath(c.path), c.shadowCopy) << c.path;
        EXPECT_EQ(isClusterSharedVolumePath(c.path), c.clusterSharedVolume) << c.path;
    }
}

} // namespace
