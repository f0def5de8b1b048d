#include "hostagents/platform/file_system.h"

#include "hostagents/platform/file_streams.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/testing/volume_fixture.h"
#include "hostagents/platform/win32_errors.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace platform {
namespace {

// Hidden and system have no place in the mode: they are kept beside the file and read back by every listing, so
// a folder the agent hides stays hidden; read-only still goes through the owner's write permission.
TEST(FileSystem, SetFileAttributesKeepsTheBitsTheModeCannotHold)
{
    std::string root = (fs::temp_directory_path() / ("zur-fs-" + std::to_string(::getpid()))).string();
    fs::remove_all(root);
    fs::create_directories(root + "/drives/C/state");
    setenv("ZUROZIRA_PLATFORM_ROOT", root.c_str(), 1);

    const std::wstring folder = L"C:\\state";
    uint32_t before = getFileAttributesW(folder);
    ASSERT_NE(before, INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(before & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM), 0u);
    ASSERT_TRUE(setFileAttributesW(folder, before | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
    uint32_t after = getFileAttributesW(folder);
    EXPECT_EQ(after & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
    EXPECT_NE(after & FILE_ATTRIBUTE_DIRECTORY, 0u);

    ASSERT_TRUE(setFileAttributesW(folder, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY));
    after = getFileAttributesW(folder);
    EXPECT_EQ(after & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_READONLY),
              FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY);

    fs::permissions(root + "/drives/C/state", fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(root);
    unsetenv("ZUROZIRA_PLATFORM_ROOT");
}

} // namespace
} // namespace platform

namespace {

class FileSystemTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = fs::temp_directory_path() / ("zur-filesystem-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "drives" / "C" / "d");
        fs::create_directories(root_ / "drives" / "E");
        ::setenv("ZUROZIRA_PLATFORM_ROOT", root_.c_str(), 1);
        ASSERT_TRUE(platform::testing::writeVolumeFixture(root_));
    }
    void TearDown() override
    {
        platform::clearFaults();
        fs::remove_all(root_);
        ::unsetenv("ZUROZIRA_PLATFORM_ROOT");
    }
    fs::path host(const std::string& relative) const { return root_ / "drives" / relative; }
    void write(const std::string& relative, const std::string& text) { std::ofstream(host(relative)) << text; }
    std::string read(const std::string& relative) const
    {
        std::ifstream in(host(relative));
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    fs::path root_;
};

TEST_F(FileSystemTest, MoveFileExRenamesWithoutReplacing)
{
    write("C/d/a", "a");
    write("C/d/b", "b");
    struct Case {
        const wchar_t* from;
        const wchar_t* to;
        uint32_t flags;
        uint32_t error; // 0: moved
    };
    const Case cases[] = {
        {L"C:\\d\\a", L"C:\\d\\b", 0, platform::ERROR_ALREADY_EXISTS},
        {L"C:\\d\\a", L"C:\\d\\c", 1, platform::ERROR_INVALID_PARAMETER},
        {L"C:\\d\\missing", L"C:\\d\\c", 0, platform::ERROR_FILE_NOT_FOUND},
        {L"C:\\d\\a", L"E:\\a", 0, platform::ERROR_NOT_SAME_DEVICE},
        {L"C:\\d\\a", L"C:\\d\\c", 0, 0},
    };
    for (const Case& c : cases) {
        platform::setLastError(0);
        EXPECT_EQ(platform::moveFileExW(c.from, c.to, c.flags), c.error == 0) << c.error;
        if (c.error != 0) {
            EXPECT_EQ(platform::getLastError(), c.error);
        }
    }
    EXPECT_EQ(read("C/d/b"), "b");
    EXPECT_EQ(read("C/d/c"), "a");
    EXPECT_FALSE(fs::exists(host("C/d/a")));
    platform::setFault("MoveFileExW", platform::ERROR_ACCESS_DENIED);
    EXPECT_FALSE(platform::moveFileExW(L"C:\\d\\c", L"C:\\d\\e", 0));
    EXPECT_EQ(platform::getLastError(), platform::ERROR_ACCESS_DENIED);
}

TEST_F(FileSystemTest, RemoveDirectoryRemovesALinkToAFolderButNotWhatItNames)
{
    fs::create_directories(host("C/d/folder"));
    write("C/d/folder/kept", "kept");
    write("C/d/file", "file");
    fs::create_directory_symlink(host("C/d/folder"), host("C/d/folder link"));
    fs::create_symlink(host("C/d/file"), host("C/d/file link"));

    EXPECT_TRUE(platform::removeDirectoryW(L"C:\\d\\folder link"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(host("C/d/folder link"))));
    EXPECT_EQ(read("C/d/folder/kept"), "kept");

    EXPECT_FALSE(platform::removeDirectoryW(L"C:\\d\\file link"));
    EXPECT_EQ(platform::getLastError(), platform::ERROR_DIRECTORY);
    EXPECT_TRUE(fs::is_symlink(host("C/d/file link")));
}

} // namespace
