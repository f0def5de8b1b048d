/*
 * Runs the hardlink work item against real files, once with a free target name and once with an
 * occupied one, and checks by inode that both names end up on the first file.
 */
#include "hostagents/velmor/src/hardlink_work_item.h"

#include "hostagents/velmor/src/testing/work_item_file_fixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using HardlinkWorkItemTest = velmor_testing::WorkItemFileTest;

ino_t inodeOf(const std::string& path)
{
    struct stat st {};
    // lstat does not follow symlinks, so a mere symlink to the first file would show its own inode
    // and fail the comparison.
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_ino;
}

TEST_F(HardlinkWorkItemTest, LinksToTheFirstTargetAndReplacesAnExistingEntry)
{
    const struct {
        const char* target;
        bool exists;
    } cases[] = {{"second", false}, {"third", true}};
    makeFile("source", "content");
    std::wstring first = makeFile("first", "content");
    // This starts as a file of its own, so a matching inode later proves the entry was replaced.
    makeFile("third", "an older file");
    for (const auto& c : cases) {
        auto data = makeData("source", c.target);
        EXPECT_EQ(data->existed, c.exists);
        HardlinkWorkItem item(data, first);
        item.execute();
        EXPECT_EQ(inodeOf(hostFile(c.target)), inodeOf(hostFile("first"))) << c.target;
    }
    EXPECT_EQ(options->statistics.hardlinkedFiles.load(), 2u);
    EXPECT_TRUE(logHas("Completed creating hardlink C:\\data\\source")) << log.text();
}

} // namespace
