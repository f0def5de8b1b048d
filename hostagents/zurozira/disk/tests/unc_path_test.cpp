/*
 * Checks that isUncPath accepts network paths in both spellings and that toShortUncPath cuts the
 * long prefix to two backslashes, with local, device and very short paths left alone.
 */
#include "hostagents/zurozira/disk/unc_path.h"

#include <gtest/gtest.h>

namespace {

TEST(UncPathTest, NetworkPathsAndTheirShortForm)
{
    struct Case {
        const char* path;
        bool unc;
        const char* shortForm;
    } cases[] = {
        {"\\\\server\\share", true, "\\\\server\\share"},
        {"\\\\server\\share\\dir", true, "\\\\server\\share\\dir"},
        {"\\\\?\\UNC\\server\\share\\x", true, "\\\\server\\share\\x"},
        {"\\\\?\\UNC\\", true, "\\\\"},
        {"\\\\a", false, "\\\\a"}, // not longer than 3 characters
        {"\\\\ab", false, "\\\\ab"},
        {"\\\\abc", true, "\\\\abc"},
        {"\\\\?\\C:\\x", false, "\\\\?\\C:\\x"},
        {"\\\\.\\PhysicalDrive0", false, "\\\\.\\PhysicalDrive0"},
        {"C:\\\\?\\UNC\\x", false, "C:\\\\x"}, // only the first occurrence, wherever it is
        {"C:\\x", false, "C:\\x"},
        {"", false, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isUncPath(c.path), c.unc) << c.path;
        // The conversion edits its argument in place, so it works on a copy:
        // \\?\UNC\server\share\x becomes \\server\share\x, while c.path still names the case.
        std::string path = c.path;
        toShortUncPath(path);
        EXPECT_EQ(path, c.shortForm) << c.path;
    }
}

} // namespace
