/*
 * Checks that an archive streams into a temporary file and takes its target's name only through
 * finish(). The tests open targets by their Windows path below C:\out and read the results through
 * the Linux path of the same folder, below a temporary platform root. Listing that whole folder
 * once the objects are gone shows whether a temporary stayed behind.
 */
#include "hostagents/zurozira/flr/archive_target_file.h"

#include "hostagents/zurozira/core/testing/temp_platform_root.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

class ArchiveTargetFileTest : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(out_); }
    std::string contents(const fs::path& path) const
    {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // Sorted because a directory iterator promises no order and the tests compare whole lists.
    std::vector<std::string> names() const
    {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(out_))
            found.push_back(entry.path().filename().string());
        std::sort(found.begin(), found.end());
        return found;
    }

    // Must stay declared before out_, whose initialiser reads its path.
    core_testing::TempPlatformRoot root_{"archive-target"};
    fs::path out_ = root_.path() / "drives" / "C" / "out";
};

TEST_F(ArchiveTargetFileTest, TwoArchivesToOneTargetEachWriteTheirOwnFileAndTheTargetHoldsTheOneThatEnded)
{
    // The second starts while the first streams; whichever order they end in, each reports its own archive.
    for (const bool firstEndsFirst : {true, false}) {
        SCOPED_TRACE(firstEndsFirst);
        std::unique_ptr<ArchiveTargetFile> first = ArchiveTargetFile::open("C:\\out\\x.zip");
        ASSERT_TRUE(first);
        // The first archive is written in two parts around the opening of the second. An open that
        // emptied or replaced the first one's temporary would lose "first-" from the contents
        // compared below.
        ASSERT_TRUE(first->write("first-", 6));
        std::unique_ptr<ArchiveTargetFile> second = ArchiveTargetFile::open("C:\\out\\x.zip");
        ASSERT_TRUE(second);
        EXPECT_NE(first->temporaryName(), second->temporaryName());
        ASSERT_TRUE(first->write("archive", 7));
        ASSERT_TRUE(second->write("second archive", 14));
        ArchiveTargetFile& ending = firstEndsFirst ? *first : *second;
        ASSERT_TRUE(ending.finish());
        // The target holds whichever archive finished last. When the first ends first, x.zip reads
        // "first-archive" here and "second archive" after the other finish().
        EXPECT_EQ(firstEndsFirst ? "first-archive" : "second archive", contents(out_ / "x.zip"));
        ArchiveTargetFile& last = firstEndsFirst ? *second : *first;
        ASSERT_TRUE(last.finish());
        EXPECT_EQ(firstEndsFirst ? "second archive" : "first-archive", contents(out_ / "x.zip"));
        // Both objects are destroyed before the listing, so it also covers what their destructors
        // leave. The second round then starts with x.zip already present.
        first.reset();
        second.reset();
        EXPECT_EQ(std::vector<std::string>{"x.zip"}, names());
    }
}

TEST_F(ArchiveTargetFileTest, ALeftoverTemporaryIsReplacedAndAnArchiveThatDoesNotEndLeavesNothing)
{
    std::ofstream(out_ / "x.zip.partial") << "left by an agent that stopped";
    {
        std::unique_ptr<ArchiveTargetFile> file = ArchiveTargetFile::open("C:\\out\\x.zip");
        ASSERT_TRUE(file);
        ASSERT_TRUE(file->write("cut short", 9));
    }
    // The object went out of scope without finish(), so neither a target nor a temporary may
    // remain, and the leftover from before the open is gone as well.
    EXPECT_EQ(std::vector<std::string>{}, names());
    // A link at the temporary name is neither followed nor written through.
    std::ofstream(root_.path() / "elsewhere") << "kept";
    fs::create_symlink(root_.path() / "elsewhere", out_ / "y.zip.partial");
    std::unique_ptr<ArchiveTargetFile> file = ArchiveTargetFile::open("C:\\out\\y.zip");
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write("whole", 5));
    ASSERT_TRUE(file->finish());
    EXPECT_EQ("whole", contents(out_ / "y.zip"));
    EXPECT_EQ("kept", contents(root_.path() / "elsewhere"));
}

} // namespace
