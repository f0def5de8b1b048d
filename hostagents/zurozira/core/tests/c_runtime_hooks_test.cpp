/*
 * Exercises two C runtime patches against a temporary platform root. One test asks a child shell
 * whether it can see a stream opened after PatchFopen; the other rewrites os_version.txt and
 * follows PatchStat's result. The fixture sets ZUROZIRA_PLATFORM_ROOT before each test and removes
 * the folder afterwards.
 */
#include "hostagents/zurozira/core/c_runtime_hooks.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

class CRuntimeHooksTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = std::filesystem::temp_directory_path() / ("crt_hooks_" + std::to_string(::getpid()));
        std::filesystem::create_directories(root_);
        setenv("ZUROZIRA_PLATFORM_ROOT", root_.c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("ZUROZIRA_PLATFORM_ROOT");
        std::filesystem::remove_all(root_);
    }
    std::filesystem::path root_;
};

TEST_F(CRuntimeHooksTest, FilesOpenedAfterPatchFopenAreNotInheritedByChildren)
{
    std::string path = (root_ / "file.txt").string();
    std::ofstream(path) << "x";
    ASSERT_EQ(PatchFopen(), 0);
    FILE* stream = std::fopen(path.c_str(), "r");
    ASSERT_NE(stream, nullptr);
    // The shell's test exits with 0 when the child holds the descriptor, so a nonzero exit is the
    // passing outcome. WIFEXITED keeps a shell killed by a signal from counting as one.
    std::string probe = "[ -e /proc/self/fd/" + std::to_string(::fileno(stream)) + " ]";
    int status = std::system(probe.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << "the child saw the stream's descriptor";
    std::fclose(stream);
}

TEST_F(CRuntimeHooksTest, PatchStatDependsOnTheWindowsVersion)
{
    EXPECT_EQ(PatchStat(), 0); // the default host is Windows 10.0
    std::ofstream(root_ / "os_version.txt") << "Major=6\nMinor=0\n";
    EXPECT_EQ(PatchStat(), 0);
    std::ofstream(root_ / "os_version.txt") << "Major=5\nMinor=2\n";
    EXPECT_NE(PatchStat(), 0);
}

} // namespace
