#include "hostagents/velmor/src/path_rules.h"

#include <gtest/gtest.h>

namespace {

struct TextCase {
    const wchar_t* in;
    const wchar_t* out;
};

TEST(PathRules, TidyKeepsPrefixesAndDriveRoots)
{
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
    };
    for (const auto& c : cases)
        EXPECT_EQ(comparePathPrefix(c.a, c.b), c.relation) << c.a << " vs " << c.b;
}

TEST(PathRules, ValidStartAndPrunePaths)
{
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
