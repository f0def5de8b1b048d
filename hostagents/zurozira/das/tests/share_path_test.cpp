/*
 * Checks which strings count as the path of a share, with cases for short, malformed and device
 * paths and for dot segments.
 */
#include "hostagents/zurozira/das/share_path.h"

#include <gtest/gtest.h>

namespace {

TEST(SharePathTest, OnlyPathsThatStayInTheirShare)
{
    struct Case {
        const char* path;
        bool valid;
    };
    // Server and share must both be present, and one trailing backslash is allowed. Dot segments
    // are refused behind a forward slash too, as in a/../b.
    const Case cases[] = {
        {"\\\\srv\\a", true},
        {"\\\\srv\\a\\", true},
        {"\\\\srv\\a\\sub\\deeper", true},
        {"\\\\?\\UNC\\srv\\a", true},
        {"\\\\srv.example.com\\a$", true},
        {"\\\\srv", false},
        {"\\\\srv\\", false},
        {"\\srv\\a", false},
        {"C:\\data", false},
        {"", false},
        {"\\\\srv\\a\\..\\b", false},
        {"\\\\srv\\a\\.", false},
        {"\\\\srv\\..", false},
        {"\\\\srv\\a/../b", false},
        {"\\\\srv\\\\a", false},
        {"\\\\srv\\a\\\\", false},
        {"\\\\.\\pipe\\x", false},
        {"\\\\?\\C:\\x", false},
        {"\\\\?\\UNC\\srv\\a\\..\\b", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(isSharePath(c.path), c.valid) << c.path;
}

} // namespace
