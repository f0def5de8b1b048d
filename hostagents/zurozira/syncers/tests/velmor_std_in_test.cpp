/*
 * Checks the text that hands the engine its file lists and password on standard input: a line with
 * the option name, then a line with the value, and an empty line as the end. Since line breaks
 * separate the entries, findUnsafeValue looks for values that would break this form.
 */
#include "hostagents/zurozira/syncers/velmor_std_in.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using List = std::vector<std::string>;

// The order is fixed by the list's kind and, within a list, by its items. The double line feed at
// the end closes the last value and adds the empty line.
TEST(VelmorStdInTest, PairsInListOrderEndedByAnEmptyLine)
{
    List files{"C:\\a.txt", "C:\\b.txt"}, open{"C:\\open.db"}, include{"*.doc"}, exclude{"*.tmp"}, prune{"C:\\skip"},
        start{"C:\\docs", "C:\\more"};
    VelmorStdIn input(&files, &open, &include, &exclude, &prune, &start);
    EXPECT_TRUE(input.hasInput());
    EXPECT_EQ(input.getText(), "--file\nC:\\a.txt\n--file\nC:\\b.txt\n--open-file\nC:\\open.db\n--include\n*.doc\n"
                               "--exclude\n*.tmp\n--prune\nC:\\skip\n--start\nC:\\docs\n--start\nC:\\more\n\n");
}

// The end mark is written even without entries, so callers must ask hasInput and not test the text
// for emptiness.
TEST(VelmorStdInTest, NoListsGiveOnlyTheEmptyLineAndNoInput)
{
    List none;
    VelmorStdIn input(&none, &none, &none, &none, &none, &none);
    EXPECT_FALSE(input.hasInput());
    EXPECT_EQ(input.getText(), "\n");
}

TEST(VelmorStdInTest, ThePasswordGoesFirstAsOneLine)
{
    List none, start{"C:\\docs"};
    VelmorStdIn input(&none, &none, &none, &none, &none, &start);
    // The protected form breaks its Base64 text into lines; the engine's reader skips line breaks.
    input.setProtectedPassword("QUJD\nREVG\r\n");
    EXPECT_TRUE(input.hasInput());
    EXPECT_EQ(input.getText(), "--password\nQUJDREVG\n--start\nC:\\docs\n\n");
    std::string key, value;
    // The line breaks in the password were removed, so they do not count as unsafe.
    EXPECT_FALSE(input.findUnsafeValue(key, value));

    List empty;
    VelmorStdIn passwordOnly(&empty, &empty, &empty, &empty, &empty, &empty);
    passwordOnly.setProtectedPassword("QUJD");
    EXPECT_TRUE(passwordOnly.hasInput());
}

TEST(VelmorStdInTest, ValuesWithLineBreaksOrNulAreFound)
{
    struct Case {
        std::string value;
        bool unsafe;
    } const cases[] = {
        {"C:\\plain path\\with blanks\tand tab", false},
        {"C:\\a\n--exclude", true},
        {"C:\\a\r", true},
        {std::string("C:\\a\0b", 6), true},
    };
    for (const Case& c : cases) {
        // Puts the value second in each of the six lists in turn, so the search must go past a
        // good value and report the right option name. A line feed before "--exclude" would
        // otherwise turn the rest of a path into an option line.
        for (int slot = 0; slot < 6; ++slot) {
            List lists[6];
            lists[slot].push_back("C:\\fine");
            lists[slot].push_back(c.value);
            VelmorStdIn input(&lists[0], &lists[1], &lists[2], &lists[3], &lists[4], &lists[5]);
            std::string key, value;
            EXPECT_EQ(input.findUnsafeValue(key, value), c.unsafe) << slot;
            if (c.unsafe) {
                const char* keys[] = {"--file", "--open-file", "--include", "--exclude", "--prune", "--start"};
                EXPECT_EQ(key, keys[slot]);
                EXPECT_EQ(value, c.value);
            }
        }
    }
}

} // namespace
