/*
 * Runs the symbolic link work item on a link to a file and a link to a folder, first onto free
 * target names and then onto an existing file and an existing folder. Each case builds the item's
 * data from two names with the fixture's makeData, checks what was found there, executes the item
 * and compares the text of both links. The cases share the fixture's options and log, so the
 * counts add up over the whole run.
 */
#include "hostagents/velmor/src/symlink_work_item.h"

#include "hostagents/velmor/src/testing/work_item_file_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace {

using SymlinkWorkItemTest = velmor_testing::WorkItemFileTest;

TEST_F(SymlinkWorkItemTest, RecreatesFileAndDirectoryLinksOverAnOldTarget)
{
    struct Case {
        const char* source;
        const char* target;
        bool directory;
        bool targetExists;
    };
    // The two rows with an existing target are the replacing ones: the old file or folder must
    // give way to a link. Each row counts as one copied file, links to folders included, which
    // gives the 4 below.
    const Case cases[] = {
        {"file link", "file copy", false, false},
        {"dir link", "dir copy", true, false},
        {"file link", "old file", false, true},
        {"dir link", "old dir", true, true},
    };
    fs::create_directories(hostFile("linked"));
    makeFile("linked\\f.txt", "named");
    fs::create_symlink(hostFile("linked\\f.txt"), hostFile("file link"));
    fs::create_directory_symlink(hostFile("linked"), hostFile("dir link"));
    makeFile("old file", "replaced");
    fs::create_directories(hostFile("old dir"));

    for (const Case& c : cases) {
        auto data = makeData(c.source, c.target);
        EXPECT_EQ(data->existed, c.targetExists) << c.target;
        EXPECT_EQ(data->sourceMetadata.type, c.directory ? FileType::DirSymlink : FileType::Symlink) << c.source;
        SymlinkWorkItem item(data);
        item.execute();
        ASSERT_TRUE(fs::is_symlink(hostFile(c.target))) << c.target;
        EXPECT_EQ(fs::read_symlink(hostFile(c.target)), fs::read_symlink(hostFile(c.source))) << c.target;
    }
    // Still a regular file: the items worked on the links themselves and not on what they name.
    EXPECT_TRUE(fs::is_regular_file(hostFile("linked\\f.txt")));
    EXPECT_EQ(options->statistics.copiedFiles.load(), 4u);
    EXPECT_TRUE(logHas("Completed creating symlink C:\\data\\file link")) << log.text();
}

} // namespace
