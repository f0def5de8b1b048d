/*
 * Runs createDirectoryRecursive on real folders below root_, where SetUp lays out drive C: with a
 * VMs folder, drive D: and the share \\srv\share. The first test feeds a table of paths and
 * compares the result, the rewritten path, the log and the folder on disk. The second puts a file
 * and a link in the way and expects a refusal.
 */
#include "hostagents/zurozira/virtualization/vm_folder.h"

#include "hostagents/platform/com_values.h"
#include "hostagents/platform/path_mapping.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

class VmFolderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* folder : {"drives/C/VMs", "drives/D", "unc/srv/share"})
            std::filesystem::create_directories(root_.path() / folder);
    }
    static std::filesystem::path host(const std::string& windowsPath) { return platform::hostPath(windowsPath); }

    core_testing::TempPlatformRoot root_{"vmfolder"};
    core_testing::LogCapture log_;
};

TEST_F(VmFolderTest, PathsTakeTheirNormalFormAndTheirFoldersAreMade)
{
    const int fail = static_cast<int>(platform::E_FAIL);
    struct Case {
        std::string given;
        int result;
        std::string path; // as it is left
        std::string logged;
    };
    // No drive Q: and no share "other" exist in the fixture, so those two rows pass the text check
    // and fail at the root lookup. Their text is already normal, which is why the path comes back
    // as given.
    const Case cases[] = {
        {"C:\\VMs\\new", 0, "C:\\VMs\\new\\", ""},
        {"C:\\VMs\\deep\\er\\", 0, "C:\\VMs\\deep\\er\\", ""},
        {"D", 0, "D:\\", ""},
        {"D:", 0, "D:\\", ""},
        {"C:\\\\a\\\\\\\\b", 0, "C:\\a\\b\\", ""},
        {"\\\\\\\\srv\\\\share\\\\x", 0, "\\\\srv\\share\\x\\", ""},
        {"vms\\x", fail, "vms\\x", "Invalid Mount Point vms\\x specified"},
        {"", fail, "", ""},
        {"C:\\VMs\\..\\..\\escape", fail, "C:\\VMs\\..\\..\\escape", "Invalid Mount Point"},
        {"Q:\\VMs\\x", fail, "Q:\\VMs\\x", "drive Q:\\ does not exist for path Q:\\VMs\\x"},
        {"\\\\srv\\other\\x", fail, "\\\\srv\\other\\x", "does not exist"},
    };
    for (const Case& c : cases) {
        std::string path = c.given;
        EXPECT_EQ(createDirectoryRecursive(path), c.result) << c.given;
        EXPECT_EQ(path, c.path) << c.given;
        if (!c.logged.empty())
            EXPECT_NE(log_.text().find(c.logged), std::string::npos) << c.given << "\n" << log_.text();
        if (c.result == 0)
            EXPECT_TRUE(std::filesystem::is_directory(host(c.path))) << c.given;
    }
    // The ".." row must be refused before anything is made, so neither place it could climb to may
    // hold a folder.
    EXPECT_FALSE(std::filesystem::exists(root_.path() / "drives" / "escape"));
    EXPECT_FALSE(std::filesystem::exists(root_.path() / "drives" / "C" / "escape"));
}

TEST_F(VmFolderTest, AnElementThatIsAFileOrALinkIsNoFolder)
{
    std::ofstream(host("C:\\VMs\\file")) << "x";
    std::filesystem::create_directory_symlink("/tmp", host("C:\\VMs\\link"));
    // The first two paths meet the obstacle as a parent folder, the third as the last element,
    // which a separate call makes.
    for (const char* given : {"C:\\VMs\\file\\vm", "C:\\VMs\\link\\vm", "C:\\VMs\\link"}) {
        std::string path = given;
        EXPECT_LT(createDirectoryRecursive(path), 0) << given;
        EXPECT_NE(log_.text().find("failed to create mountpoint"), std::string::npos) << given;
    }
    // A folder made through the link would turn up here.
    EXPECT_FALSE(std::filesystem::exists("/tmp/vm"));
}

} // namespace
