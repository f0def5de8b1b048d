/*
 * Literal lists pin down the option text format: name#value entries separated by a bar, where a
 * doubled bar stands for one bar inside the text. Splitting, reading, editing and decrypting each
 * have their own test, and one more edits a list and reads it back through the other functions.
 * The getter matches names by exact case and ignores blanks around them, while the setter ignores
 * case but counts blanks.
 */
#include "hostagents/zurozira/common/option_list.h"
#include "hostagents/zurozira/common/crypto_keys.h"
#include "hostagents/zurozira/common/protected_values.h"

#include <gtest/gtest.h>

namespace {

std::vector<std::string> split(const std::string& text)
{
    std::vector<std::string> entries;
    splitByChar(text, '|', entries);
    return entries;
}

TEST(OptionList, SplitByChar)
{
    using V = std::vector<std::string>;
    EXPECT_EQ(split("a#1|b#2"), (V{"a#1", "b#2"}));
    EXPECT_EQ(split("|a"), (V{"", "a"}));
    EXPECT_EQ(split("a|"), (V{"a"}));
    EXPECT_EQ(split("a||b"), (V{"a|b"}));
    // Bars pair up from the left: the first two give a literal bar, the third ends the entry, so
    // the result is "a|" and "b".
    EXPECT_EQ(split("a|||b"), (V{"a|", "b"}));
    EXPECT_EQ(split("a||"), (V{"a|"}));
    EXPECT_EQ(split(""), V{});
    EXPECT_EQ(split("a||b|c"), (V{"a|b", "c"}));
    // The splitter appends to the vector it is given, so a caller that reuses one must clear it
    // first.
    std::vector<std::string> entries = {"kept"};
    splitByChar("x,y", ',', entries);
    EXPECT_EQ(entries, (V{"kept", "x", "y"}));
}

TEST(OptionList, GetOptionValue)
{
    struct Case {
        const char* list;
        const char* key;
        bool found;
        const char* value;
    };
    // The value starts after the first '#', so "k#a#b" yields "a#b", and blanks are trimmed from
    // the name but kept in the value. An entry without '#' is no option, an empty name is not
    // found, and the first of two duplicates wins.
    const Case cases[] = {
        {"numberofchannels#4|authtype#os", "authtype", true, "os"},
        {"numberofchannels#4|authtype#os", "AuthType", false, ""},
        {"numberofchannels#4| authtype #os", "authtype", true, "os"},
        {"k#a#b", "k", true, "a#b"},
        {"path#C:\\a||b|k#v", "path", true, "C:\\a|b"},
        {"authtype", "authtype", false, ""},
        {"authtype#os", "auth", false, ""},
        {"xauth#1|auth# v ", "auth", true, " v "},
        {"k#", "k", true, ""},
        {"k#1|k#2", "k", true, "1"},
        {"#v", "", false, ""},
    };
    for (const Case& c : cases) {
        std::string value = "unchanged";
        EXPECT_EQ(getOptionValue(c.list, c.key, value), c.found) << c.list << " / " << c.key;
        EXPECT_EQ(value, c.found ? c.value : "unchanged") << c.list << " / " << c.key;
    }
}

TEST(OptionList, SetOptionValue)
{
    struct Case {
        const char* list;
        const char* key;
        const char* value;
        bool found;
        const char* result;
    };
    // An empty value removes the entry, every duplicate is changed, and bars in a new value are
    // doubled. The list is rebuilt on a successful edit, which drops an empty leading entry.
    const Case cases[] = {
        {"authtype#os|k#v", "AUTHTYPE", "x", true, "authtype#x|k#v"},
        {"authtype#os|k#v", "AUTHTYPE", "", true, "k#v"},
        {"authtype#os|k#v", "missing", "x", false, "authtype#os|k#v"},
        {"a#1|b#2|a#3", "a", "9", true, "a#9|b#2|a#9"},
        {"|a#1||x|b#2", "b", "3", true, "a#1||x|b#3"},
        {" a#1|a#2", "a", "5", true, " a#1|a#5"}, // the name is compared as written
        {"start#C:\\x||y|prune#z", "prune", "w", true, "start#C:\\x||y|prune#w"},
        {"k#v", "k", "a|b", true, "k#a||b"},
    };
    for (const Case& c : cases) {
        std::string list = c.list;
        EXPECT_EQ(setOptionValue(list, c.key, c.value), c.found) << c.list;
        EXPECT_EQ(list, c.result) << c.list;
    }
}

TEST(OptionList, EditedListReadsBackAsMeant)
{
    std::string list = "pattern#*.tmp||*.bak|retries#3";
    ASSERT_TRUE(setOptionValue(list, "retries", "4"));
    std::string value;
    ASSERT_TRUE(getOptionValue(list, "pattern", value));
    EXPECT_EQ(value, "*.tmp|*.bak");
    ASSERT_TRUE(getOptionValue(list, "retries", value));
    EXPECT_EQ(value, "4");
    // Had the edit written the pattern's bar back undoubled, this would count three entries.
    EXPECT_EQ(split(list).size(), 2u);
}

TEST(OptionList, DecryptedOptionValue)
{
    setKeyFileDirectory("");
    // The plain text holds both '#' and '|', yet the encrypted form needs no doubling because
    // base64 uses neither character.
    std::string list = "user#admin|password#" + encryptString("s3cr#t|x") + "|bad#notbase64!|empty#";
    std::string value = "unchanged";
    EXPECT_TRUE(getDecryptedOptionValue(list, "password", value));
    EXPECT_EQ(value, "s3cr#t|x");
    // True means only that the option exists: text that does not decrypt gives an empty value, and
    // only a missing option leaves the output untouched.
    EXPECT_TRUE(getDecryptedOptionValue(list, "bad", value));
    EXPECT_EQ(value, "");
    value = "unchanged";
    EXPECT_TRUE(getDecryptedOptionValue(list, "empty", value));
    EXPECT_EQ(value, "");
    value = "unchanged";
    EXPECT_FALSE(getDecryptedOptionValue(list, "missing", value));
    EXPECT_EQ(value, "unchanged");
}

} // namespace
