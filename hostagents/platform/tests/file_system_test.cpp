#include "hostagents/platform/file_system.h"

#include "hostagents/platform/file_streams.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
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
