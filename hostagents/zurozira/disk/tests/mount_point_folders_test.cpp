#include "hostagents/zurozira/disk/mount_point_folders.h"

#include "hostagents/zurozira/disk/testing/mount_root_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace {

using MountPointFoldersTest = disk_testing::MountRootFixture;

TEST_F(MountPointFoldersTest, FoldersAreMadeWithTheirParents)
{
    EXPECT_EQ(createDirectoryRecursive(L"C:\\a\\b\\c"), 0);
    EXPECT_TRUE(isFolder("C:\\a\\b\\c"));
    EXPECT_EQ(createDirectoryRecursive(L"C:\\a\\b\\c\\"), 0);
    for (const wchar_t* drive : {L"C", L"C:", L"C:\\", L"Q:"})
        EXPECT_EQ(createDirectoryRecursive(drive), 0) << drive;
    EXPECT_FALSE(exists("Q:\\"));
    EXPECT_EQ(createDirectoryRecursive(L""), static_cast<int>(0x80004005));

    makeFile("C:\\f");
    EXPECT_EQ(createDirectoryRecursive(L"C:\\f\\x\\y"), static_cast<int>(0x8007010B));
    EXPECT_TRUE(logged("createDirectoryRecursive - failed to create mountpoint C:\\f\\x\\y. Error: "));
}

TEST_F(MountPointFoldersTest, RemovalWalksUpWhileParentsAreEmpty)
{
    // b holds only c; a holds b and a file: c and b go.
    makeFolder("C:\\a\\b\\c");
    makeFile("C:\\a\\f");
    EXPECT_EQ(deleteDirectoryRecursive("C:\\a\\b\\c\\"), 0);
    EXPECT_FALSE(exists("C:\\a\\b"));
    EXPECT_TRUE(isFolder("C:\\a"));

    // A missing folder starts with its parent.
    makeFolder("C:\\a\\b");
    EXPECT_EQ(deleteDirectoryRecursive("C:\\a\\b\\c"), 0);
    EXPECT_FALSE(exists("C:\\a\\b"));
    EXPECT_TRUE(isFolder("C:\\a"));

    // Never the drive root; never a folder that is not empty or is a mount point.
    makeFolder("D:\\x\\y");
    EXPECT_EQ(deleteDirectoryRecursive("D:\\x\\y"), 0);
    EXPECT_FALSE(exists("D:\\x"));
    EXPECT_TRUE(fs::is_directory(root_->path() / "drives" / "D"));
    mountE("D:\\m");
    EXPECT_EQ(deleteDirectoryRecursive("D:\\m"), 0);
    EXPECT_TRUE(isFolder("D:\\m"));
    EXPECT_EQ(deleteDirectoryRecursive("D:\\missing"), 0);
}

TEST_F(MountPointFoldersTest, MountPointsAndStaleMountPointsAreToldApart)
{
    makeFolder("D:\\plain");
    mountE("D:\\live");
    fs::create_directory_symlink(host("D:\\plain"), host("D:\\link"));
    mountE("D:\\gone");
    struct Case {
        std::string path;
        bool mountPoint;
        bool stale;
    };
    const Case before[] = {
        {"D:\\plain", false, false},   {"D:\\live", true, false},   {"D:\\link", false, false},
        {"D:\\missing", false, false}, {"D:\\live\\", true, false},
    };
    for (const Case& c : before) {
        EXPECT_EQ(isMountPointReparse(c.path), c.mountPoint) << c.path;
        EXPECT_EQ(isStaleMountPoint(c.path), c.stale) << c.path;
    }
    // Once the volume is gone its mount points are still mount points, and stale.
    removeVolumeE();
    for (const char* path : {"D:\\gone", "D:\\gone\\", "D:\\live"}) {
        EXPECT_TRUE(isMountPointReparse(path)) << path;
        EXPECT_TRUE(isStaleMountPoint(path)) << path;
    }
    // A stale test whose volume lookup fails says no.
    platform::setFault("GetVolumeNameForVolumeMountPointW", 21);
    EXPECT_FALSE(isStaleMountPoint("D:\\gone"));
    EXPECT_TRUE(logged("isStaleMountPoint - GetVolumeNameForVolumeMountPoint for D:\\gone failed: "));
}

} // namespace
