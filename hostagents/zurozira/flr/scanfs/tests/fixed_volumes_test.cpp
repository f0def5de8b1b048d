#include "hostagents/zurozira/flr/scanfs/filesystem_scanner.h"

#include "hostagents/platform/atomic_file.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/testing/volume_fixture.h"
#include "hostagents/platform/volume_mount_points.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace {

constexpr const wchar_t* kVolumeJob = L"\\\\?\\Volume{7a7a7a7a-0000-0000-0000-00000000007a}\\";
constexpr const wchar_t* kVolumeW = L"\\\\?\\Volume{7b7b7b7b-0000-0000-0000-00000000007b}\\";
constexpr const wchar_t* kVolumeBeside = L"\\\\?\\Volume{7c7c7c7c-0000-0000-0000-00000000007c}\\";

// The fixture host (C:, E:, C:\mnt\vol1, removable R:) and three volumes more: one the agent mounted below
// C:\Windows\tal only, W: that it also mounted there, and one in a folder beside tal whose name begins the same.
class ListFixedVolumesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(platform::testing::writeVolumeFixture(root_.path()));
        for (const char* folder : {"drives/C/Windows/tal/job1", "drives/C/Windows/TAL/job2", "drives/C/Windows/talent",
                                   "drives/C/data", "drives/W", "volumes/job", "volumes/beside"})
            fs::create_directories(root_.path() / folder);
        std::string xml;
        ASSERT_TRUE(platform::readWholeFile((root_.path() / "volumes.xml").string(), xml));
        xml.insert(xml.find("</volumes>"),
                   "  <volume guid=\"{7a7a7a7a-0000-0000-0000-00000000007a}\" folder=\"volumes/job\"/>\n"
                   "  <volume guid=\"{7b7b7b7b-0000-0000-0000-00000000007b}\" letter=\"W\"/>\n"
                   "  <volume guid=\"{7c7c7c7c-0000-0000-0000-00000000007c}\" folder=\"volumes/beside\"/>\n");
        ASSERT_EQ(platform::writeFileAtomically((root_.path() / "volumes.xml").string(), xml), 0);
        // Mounted as the agent mounts them, through the system's own call.
        ASSERT_TRUE(platform::setVolumeMountPointW(L"C:\\Windows\\tal\\job1\\", kVolumeJob));
        ASSERT_TRUE(platform::setVolumeMountPointW(L"C:\\Windows\\TAL\\job2\\", kVolumeW));
        ASSERT_TRUE(platform::setVolumeMountPointW(L"C:\\Windows\\talent\\", kVolumeBeside));
        // A second mount point of E: lists it once, by its first.
        ASSERT_TRUE(platform::setVolumeMountPointW(L"C:\\data\\", platform::testing::kVolumeE));
    }
    void TearDown() override { platform::clearFaults(); }

    core_testing::TempPlatformRoot root_{"fixedvolumes"};
    core_testing::LogCapture log_;
};

TEST_F(ListFixedVolumesTest, EachFixedVolumeOnceByItsFirstMountPathWithoutTheAgentsOwnMounts)
{
    EXPECT_EQ(listFixedVolumes(), (std::vector<std::wstring>{L"C:", L"E:", L"C:\\mnt\\vol1", L"C:\\Windows\\talent"}))
        << log_.text();
}

TEST_F(ListFixedVolumesTest, AFailedEnumerationListsNothing)
{
    struct Case {
        const char* call;
        unsigned use;
        const char* message;
    } cases[] = {
        {"FindFirstVolumeW", 0, "FindFirstVolume failed: Access is denied [ERROR_ACCESS_DENIED]"},
        // The volumes found before the failure go too.
        {"GetVolumePathNamesForVolumeNameW", 3,
         "GetVolumePathNamesForVolumeName(\\\\?\\Volume{a1a1a1a1-0000-0000-0000-0000000000a1}\\) failed "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        platform::clearFaults();
        platform::setFault(c.call, 5, c.use);
        ASSERT_TRUE(log_.clear());
        EXPECT_TRUE(listFixedVolumes().empty());
        EXPECT_NE(log_.text().find(c.message), std::string::npos) << log_.text();
    }
}

} // namespace
