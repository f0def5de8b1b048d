/*
 * Covers two helpers: removal of a whole directory tree given by a Windows path, and duplication
 * of socket descriptors. The tree tests build a small drive C under a temporary platform root and
 * look at the real file system to see what was deleted and what was spared. The socket test needs
 * no root; it moves bytes through a socket pair to show which descriptors share a socket.
 */
#include "hostagents/platform/directory_tree.h"

#include "hostagents/platform/last_error.h"
#include "hostagents/platform/socket_handle.h"
#include "hostagents/platform/win32_errors.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

class DirectoryTreeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = (fs::temp_directory_path() / ("zur-tree-" + std::to_string(::getpid()))).string();
        fs::remove_all(root_);
        fs::create_directories(root_ + "/drives/C/Program Files/Talvoro/log");
        std::ofstream(root_ + "/drives/C/Program Files/Talvoro/log/a.log") << "x";
        fs::create_directories(root_ + "/outside");
        // This file lies behind the link, so it would vanish if the removal descended through the
        // link instead of unlinking it.
        std::ofstream(root_ + "/outside/keep.txt") << "x";
        // A link inside the folder to a folder outside it: removed, never followed.
        fs::create_directory_symlink(root_ + "/outside", root_ + "/drives/C/Program Files/Talvoro/link");
        setenv("ZUROZIRA_PLATFORM_ROOT", root_.c_str(), 1);
    }
    void TearDown() override
    {
        fs::remove_all(root_);
        unsetenv("ZUROZIRA_PLATFORM_ROOT");
    }
    std::string root_;
};

TEST_F(DirectoryTreeTest, RemovesTheFolderWithoutFollowingLinks)
{
    // The trailing backslash is accepted; the second call further down names the same folder
    // without it.
    EXPECT_TRUE(platform::removeDirectoryTree("C:\\Program Files\\Talvoro\\"));
    EXPECT_FALSE(fs::exists(root_ + "/drives/C/Program Files/Talvoro"));
    EXPECT_TRUE(fs::exists(root_ + "/outside/keep.txt"));
    EXPECT_TRUE(fs::exists(root_ + "/drives/C/Program Files"));

    EXPECT_FALSE(platform::removeDirectoryTree("C:\\Program Files\\Talvoro"));
    EXPECT_EQ(platform::getLastError(), platform::ERROR_FILE_NOT_FOUND);
}

TEST_F(DirectoryTreeTest, RefusesWholeDrivesSharesAndEmptyPaths)
{
    // "C:\.." has a component after the drive but still names the drive's root, so it gets the
    // same refusal as "C:\".
    struct Case {
        const char* path;
        uint32_t error;
    } cases[] = {
        {"C:\\", platform::ERROR_ACCESS_DENIED},   {"C:", platform::ERROR_ACCESS_DENIED},
        {"C:\\..", platform::ERROR_ACCESS_DENIED}, {"\\\\server\\share", platform::ERROR_ACCESS_DENIED},
        {"", platform::ERROR_INVALID_PARAMETER},   {"relative\\folder", platform::ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_FALSE(platform::removeDirectoryTree(c.path));
        EXPECT_EQ(platform::getLastError(), c.error);
    }
    EXPECT_TRUE(fs::exists(root_ + "/drives/C/Program Files/Talvoro/log/a.log"));
}

TEST(SocketHandleTest, DuplicatesReferToTheSameSocketAndAreNotInherited)
{
    // The second pair only supplies an open descriptor number, other[0], for
    // duplicateSocketHandleOnto to replace.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    int other[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, other), 0);

    int duplicate = platform::duplicateSocketHandle(pair[0]);
    ASSERT_GE(duplicate, 0);
    EXPECT_NE(::fcntl(duplicate, F_GETFD) & FD_CLOEXEC, 0);
    // The number of other[0] now refers to pair[0]'s socket.
    ASSERT_TRUE(platform::duplicateSocketHandleOnto(pair[0], other[0]));
    EXPECT_NE(::fcntl(other[0], F_GETFD) & FD_CLOEXEC, 0);
    // Closing the original number does not close the socket, because duplicate and other[0] still
    // refer to it. The writes below depend on that.
    EXPECT_TRUE(platform::closeSocketHandle(pair[0]));
    ASSERT_EQ(::write(other[0], "a", 1), 1);
    ASSERT_EQ(::write(duplicate, "b", 1), 1);
    char got[2] = {};
    // Both bytes are already queued and a stream socket keeps their order, so a single read of two
    // returns "ab".
    ASSERT_EQ(::read(pair[1], got, 2), 2);
    EXPECT_EQ(std::string(got, 2), "ab");

    EXPECT_FALSE(platform::duplicateSocketHandleOnto(other[0], other[0]));
    // pair[0] was closed above and nothing has been opened since, so its number is not in use.
    // That is also why the final loop leaves it out.
    EXPECT_FALSE(platform::closeSocketHandle(pair[0]));
    EXPECT_EQ(platform::getLastError(), platform::ERROR_INVALID_HANDLE);
    for (int fd : {duplicate, other[0], other[1], pair[1]})
        ::close(fd);
}

} // namespace
