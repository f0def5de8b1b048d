/*
 * Checks the Windows folder lookups against a private platform root. The functions return Windows
 * paths, while the tests use hostPath to find the same folder on the host and inspect its mode.
 */
#include "hostagents/platform/system_folders.h"

#include "hostagents/platform/last_error.h"
#include "hostagents/platform/path_mapping.h"
#include "hostagents/platform/win32_errors.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace platform {
namespace {

class SystemFoldersTest : public ::testing::Test {
protected:
    // The process id and test name keep tests running side by side out of each other's root. The
    // variable is set before any test body maps a path.
    SystemFoldersTest()
        : root_(fs::temp_directory_path() /
                ("zur-system-folders-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name()))
    {
        fs::remove_all(root_);
        fs::create_directories(root_);
        ::setenv("ZUROZIRA_PLATFORM_ROOT", root_.c_str(), 1);
    }
    ~SystemFoldersTest() override
    {
        // The overload with an error code does not throw on a failed removal, which in a
        // destructor would end the program.
        std::error_code ignored;
        fs::remove_all(root_, ignored);
        ::unsetenv("ZUROZIRA_PLATFORM_ROOT");
    }

    fs::path root_;
};

TEST_F(SystemFoldersTest, TempPathIsMadeAndKeptForTheAgentAlone)
{
    const std::string temp = hostPath(std::wstring(L"C:\\Windows\\Temp"));
    std::wstring path;
    ASSERT_TRUE(getTempPathW(path));
    EXPECT_EQ(L"C:\\Windows\\Temp\\", path);
    struct stat st {};
    ASSERT_EQ(0, ::lstat(temp.c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask 07777 also covers the setuid, setgid and sticky bits, so none of them may be set
    // either.
    EXPECT_EQ(0700u, st.st_mode & 07777);

    // Opened up by someone: closed again.
    fs::permissions(temp, fs::perms::all);
    ASSERT_TRUE(getTempPathW(path));
    ASSERT_EQ(0, ::lstat(temp.c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 07777);
}

TEST_F(SystemFoldersTest, TempPathRefusesALinkInItsPlace)
{
    const std::string temp = hostPath(std::wstring(L"C:\\Windows\\Temp"));
    const fs::path elsewhere = root_ / "elsewhere";
    fs::create_directories(elsewhere);
    // Wide open on purpose: had the call tightened the mode through the link, the 0777 check at
    // the end would fail.
    fs::permissions(elsewhere, fs::perms::all);
    fs::create_directories(fs::path(temp).parent_path());
    fs::create_directory_symlink(elsewhere, temp);
    std::wstring path;
    EXPECT_FALSE(getTempPathW(path));
    EXPECT_EQ(ERROR_ACCESS_DENIED, getLastError());
    // What the link points at is left as it was.
    struct stat st {};
    ASSERT_EQ(0, ::stat(elsewhere.c_str(), &st));
    EXPECT_EQ(0777u, st.st_mode & 07777);
}

TEST_F(SystemFoldersTest, CommonApplicationDataIsProgramData)
{
    std::wstring path;
    ASSERT_TRUE(getCommonAppDataFolder(path));
    EXPECT_EQ(L"C:\\ProgramData", path);
}

} // namespace
} // namespace platform
