/*
 * Checks that open files move from one table to another by name, and that the incoming stream is
 * closed when its name is already taken, using streams that report their own closing.
 */
#include "hostagents/zurozira/model/volume_config_files.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

namespace {

// Streams that note their closing, so a test sees which handles were closed.
std::set<std::string> closed;

int noteClose(void* cookie)
{
    closed.insert(static_cast<const char*>(cookie));
    return 0;
}

FILE* stream(const char* name)
{
    // Only closing is hooked. The name itself is the cookie, so it must outlive the stream, as a
    // literal does.
    cookie_io_functions_t functions{};
    functions.close = noteClose;
    return fopencookie(const_cast<char*>(name), "r", functions);
}

TEST(VolumeConfigFilesTest, HandingOnKeepsTheCallersFileAndClosesTheSecondOfTheSameName)
{
    closed.clear();
    FILE* callers = stream("caller a");
    ConfigFileTable group{{"a", stream("group a")}, {"b", stream("group b")}};
    // Noted before the move, which empties the group's table.
    FILE* groupB = group["b"];
    ConfigFileTable caller{{"a", callers}};

    volume_config_files::moveInto(group, caller);
    EXPECT_TRUE(group.empty());
    EXPECT_EQ(caller.size(), 2u);
    EXPECT_EQ(caller["a"], callers);
    EXPECT_EQ(caller["b"], groupB);
    EXPECT_EQ(closed, std::set<std::string>{"group a"});

    // An empty table hands on nothing.
    ConfigFileTable empty;
    volume_config_files::moveInto(empty, caller);
    EXPECT_EQ(caller.size(), 2u);

    volume_config_files::closeAll(caller);
    EXPECT_TRUE(caller.empty());
    EXPECT_EQ(closed, (std::set<std::string>{"group a", "group b", "caller a"}));
}

} // namespace
