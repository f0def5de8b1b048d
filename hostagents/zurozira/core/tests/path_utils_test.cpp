/*
 * Pins down the exact text that the Windows path helpers return, using tables that pair an input
 * with its expected result. The conversions, the predicates and the step to the parent are tested
 * separately, with most weight on roots, prefixes and repeated separators.
 */
#include "hostagents/zurozira/core/path_utils.h"

#include <gtest/gtest.h>

namespace {

struct FormCase {
    const wchar_t* in;
    const wchar_t* out;
};

TEST(PathUtilsTest, Normalisation)
{
    const FormCase cases[] = {
        {L"", L""},
        {L"C:\\dir\\\\\\sub\\", L"C:\\dir\\sub"},
        {L"C:\\", L"C:\\"},
        {L"C:/", L"C:/"},
        {L"\\\\?\\C:\\", L"\\\\?\\C:\\"},
        {L"\\\\server", L"\\server"},
        {L"\\\\server\\share\\\\x\\", L"\\\\server\\share\\x"},
        {L"\\\\?\\\\\\x", L"\\\\?\\x"}, // the character at the prefix's end stays, the run after it shrinks
        {L"a//\\b", L"a/b"},            // forward slashes are not turned into backslashes
        {L"\\", L"\\"},
        {L"C:\\x\\", L"C:\\x"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(normalizePath(c.in), c.out) << c.in;
    // Collapsing alone keeps one trailing separator; dropping it is normalizePath's part.
    EXPECT_EQ(collapseSeparators(L"C:\\a\\\\b\\\\"), L"C:\\a\\b\\");
}

TEST(PathUtilsTest, LongAndDeviceForms)
{
    // A path that already has the long prefix comes back untouched; others are normalised first. A
    // share swaps its two leading backslashes for \\?\UNC\, and a relative path gets the prefix
    // without being made absolute.
    const FormCase longCases[] = {
        {L"\\\\?\\C:\\x", L"\\\\?\\C:\\x"},
        {L"\\\\?\\C:\\x\\\\", L"\\\\?\\C:\\x\\\\"}, // returned as a plain copy
        {L"C:\\x", L"\\\\?\\C:\\x"},
        {L"C:\\x\\\\y\\", L"\\\\?\\C:\\x\\y"},
        {L"\\\\srv\\sh", L"\\\\?\\UNC\\srv\\sh"},
        {L"\\\\.\\C:", L"\\\\?\\UNC\\.\\C:"},
        {L"relative", L"\\\\?\\relative"},
    };
    for (const auto& c : longCases)
        EXPECT_EQ(toLongPath(c.in), c.out) << c.in;

    // Only the drive form is normalised after stripping. A path without the prefix is returned as
    // it is, trailing separator included.
    const FormCase stripCases[] = {
        {L"\\\\?\\UNC\\srv\\sh", L"\\\\srv\\sh"},
        {L"\\\\?\\UNC\\srv\\\\sh\\", L"\\\\srv\\\\sh\\"}, // not normalised
        {L"\\\\?\\C:\\x\\", L"C:\\x"},
        {L"\\\\?\\C:\\", L"C:\\"},
        {L"C:\\x\\", L"C:\\x\\"},
    };
    for (const auto& c : stripCases)
        EXPECT_EQ(stripLongPathPrefix(c.in), c.out) << c.in;

    const FormCase deviceCases[] = {
        {L"C:\\\\\\\\", L"\\\\.\\C:"},
        {L"C:", L"\\\\.\\C:"},
        {L"C:\\", L"\\\\.\\C:"},
        {L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume1\\", L"\\\\.\\GLOBALROOT\\Device\\HarddiskVolume1"},
        {L"\\\\?\\Volume{1234}\\", L"\\\\.\\Volume{1234}"},
        {L"\\\\.\\PhysicalDrive2", L"\\\\.\\PhysicalDrive2"},
        {L"PhysicalDrive2", L"\\\\.\\PhysicalDrive2"},
    };
    for (const auto& c : deviceCases)
        EXPECT_EQ(toDevicePath(c.in), c.out) << c.in;
}

TEST(PathUtilsTest, Predicates)
{
    // The long UNC prefix needs the separator after UNC, so \\?\UNC counts as UNC but not as long
    // UNC. A drive root is a letter in either case and a colon, with at most one slash of either
    // kind.
    struct Case {
        const wchar_t* path;
        bool unc;
        bool longUnc;
        bool driveRoot;
    } cases[] = {
        {L"\\\\srv\\sh", true, false, false}, {L"\\\\?\\UNC\\srv", true, true, false},
        {L"\\\\?\\UNC", true, false, false},  {L"\\\\?\\C:\\", false, false, false},
        {L"\\\\.\\C:", false, false, false},  {L"C:\\x", false, false, false},
        {L"1:", false, false, false},         {L"c:/", false, false, true},
        {L"Z:", false, false, true},          {L"C:\\", false, false, true},
        {L"", false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isUncPathW(c.path), c.unc) << c.path;
        EXPECT_EQ(hasLongUncPrefix(c.path), c.longUnc) << c.path;
        EXPECT_EQ(isDriveRoot(c.path), c.driveRoot) << c.path;
    }
}

TEST(PathUtilsTest, ParentPath)
{
    // The separator stays when the parent is a root: C:\a gives C:\. From there the steps are C:
    // and then the empty string, so a walk upwards ends. A trailing separator does not count as a
    // level.
    const FormCase cases[] = {
        {L"C:\\a\\b", L"C:\\a"},
        {L"C:\\a", L"C:\\"},
        {L"C:\\", L"C:"},
        {L"C:", L""},
        {L"a", L""},
        {L"\\a", L"\\"},
        {L"a\\b\\", L"a"},
        {L"\\\\srv\\sh\\x", L"\\\\srv\\sh"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parentPath(c.in), c.out) << c.in;
}

} // namespace
