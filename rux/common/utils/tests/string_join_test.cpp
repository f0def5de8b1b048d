#include "rux/common/utils/string_join.h"

#include <gtest/gtest.h>

TEST(JoinStrings, SeparatorOnlyAfterNonEmptyText)
{
    struct Case {
        std::vector<std::string> elements;
        std::string joined;
    };
    const Case cases[] = {
        {{}, ""},
        {{"a"}, "a"},
        {{"a", "b"}, "a, b"},
        {{"", "b"}, "b"}, // an empty first element adds nothing
        {{"", "", "c", "d"}, "c, d"},
        {{"a", "", "c"}, "a, , c"}, // later empty elements still get their separator
    };
    for (const auto& c : cases)
        EXPECT_EQ(joinStrings(c.elements, ", "), c.joined) << c.joined;
}
