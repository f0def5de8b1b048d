/*
 * Checks the table that ties a disk number to the file behind it, and what the path mapping makes
 * of that table. The fixture points ZUROZIRA_PLATFORM_ROOT at a folder named by the process id, so
 * table lines and disk images stay in there and go away with it. A number with a line maps to the
 * line's path; one without falls back to disks/<number>.img under the root.
 */
#include "hostagents/platform/physical_drives.h"

#include "hostagents/platform/file_io.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/path_mapping.h"
#include "hostagents/platform/win32_errors.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

class PhysicalDrivesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = (fs::temp_directory_path() / ("zur-drives-" + std::to_string(::getpid()))).string();
        fs::remove_all(root_);
        fs::create_directories(root_ + "/disks");
        setenv("ZUROZIRA_PLATFORM_ROOT", root_.c_str(), 1);
    }
    void TearDown() override
    {
        fs::remove_all(root_);
        unsetenv("ZUROZIRA_PLATFORM_ROOT");
    }
    std::string root_;
};

TEST_F(PhysicalDrivesTest, TheTableNamesTheBackingOfADiskAndOthersStayImagesUnderTheRoot)
{
    std::string elsewhere = root_ + "/elsewhere.img";
    // The unnamed stream closes at the end of this statement, so the 4096 bytes are in the file
    // before its length is asked for.
    std::ofstream(elsewhere) << std::string(4096, 'x');
    ASSERT_TRUE(platform::setPhysicalDrive(7, elsewhere));

    EXPECT_EQ(platform::hostPath(std::wstring(L"\\\\.\\PhysicalDrive7")), elsewhere);
    EXPECT_EQ(platform::hostPath(std::wstring(L"\\\\.\\PHYSICALDRIVE7")), elsewhere);
    EXPECT_EQ(platform::hostPath(std::wstring(L"\\\\.\\PhysicalDrive3")), root_ + "/disks/3.img");

    uint64_t length = 0;
    ASSERT_TRUE(platform::getDeviceLength(L"\\\\.\\PhysicalDrive7", length));
    EXPECT_EQ(length, 4096u);

    ASSERT_TRUE(platform::removePhysicalDrive(7));
    EXPECT_EQ(platform::hostPath(std::wstring(L"\\\\.\\PhysicalDrive7")), root_ + "/disks/7.img");
    EXPECT_TRUE(platform::removePhysicalDrive(7)) << "no line is no failure";
}

TEST_F(PhysicalDrivesTest, ARelativeOrMultiLinePathIsRefused)
{
    // The last path holds a line break: written as it is, it would add a second line to the table,
    // for disk 9. The empty table after the loop shows that no part of a refused path was stored.
    for (const char* path : {"", "disk.img", "/a\n9=/etc/passwd"}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(platform::setPhysicalDrive(4, path));
        EXPECT_EQ(platform::getLastError(), platform::ERROR_INVALID_PARAMETER);
    }
    EXPECT_TRUE(platform::readPhysicalDriveTable().empty());
}

TEST_F(PhysicalDrivesTest, AFreeNumberHasNeitherALineNorAnImage)
{
    std::ofstream(root_ + "/disks/2.img") << "x";
    ASSERT_TRUE(platform::setPhysicalDrive(3, root_ + "/any.img"));
    // Counting starts at 2, which has an image, then 3, which has a line though its image file
    // does not exist, so 4 is the first free number.
    EXPECT_EQ(platform::freePhysicalDriveNumber(2), 4u);
    EXPECT_EQ(platform::freePhysicalDriveNumber(0), 0u);
}

} // namespace
