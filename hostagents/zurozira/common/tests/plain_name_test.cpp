/*
 * A table of names checks which ones isPlainName accepts as a single folder entry: slashes,
 * colons, control characters, the empty name, a lone dot and two adjacent dots are refused, while
 * spaces, single dots and UTF-8 letters pass.
 */
#include "hostagents/zurozira/common/plain_name.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(PlainName, OnlyOneEntryInsideItsFolder)
{
    struct Case {
        std::string name;
        bool plain;
    };
    const Case cases[] = {
        {"Job_12345", true},
        {"Catalog.xml", true},
        {"a b.c", true},
        {"", false},
        {".", false},
        {"..", false},
        {"a..b", false},
        {"..\\x", false},
        {"a\\b", false},
        {"a/b", false},
        {"C:x", false},
        {"file:stream", false},
        {std::string("a\nb"), false},
        {std::string("a\tb"), false},
        {std::string("a\x7f"), false},
        {std::string("caf\xc3\xa9"), true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.plain, isPlainName(c.name)) << "[" << c.name << "]";
}

} // namespace
