#include "hostagents/zurozira/vss/applications/application_vss_requestor.h"

#include "hostagents/platform/atomic_file.h"
#include "hostagents/platform/com.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/volume_mount_points.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/zurozira/core/testing/call_journal.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "hostagents/zurozira/disk/testing/recording_vds_manager.h"
#include "hostagents/zurozira/vss/applications/tests/discovery_host.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr wchar_t kVolumeC[] = L"\\\\?\\Volume{0c0c0c0c-0000-0000-0000-00000000000c}\\";
constexpr wchar_t kVolumeData[] = L"\\\\?\\Volume{da7a0000-0000-0000-0000-0000000000da}\\";
constexpr wchar_t kVolumeDeep[] = L"\\\\?\\Volume{dee90000-0000-0000-0000-0000000000de}\\";
const std::string kVolumeCText = "\\\\?\\Volume{0c0c0c0c-0000-0000-0000-00000000000c}\\";
const std::string kVolumeDataText = "\\\\?\\Volume{da7a0000-0000-0000-0000-0000000000da}\\";
const std::string kVolumeDeepText = "\\\\?\\Volume{dee90000-0000-0000-0000-0000000000de}\\";

// "name|volumes|boot" of each application.
std::vector<std::string> fileSystems(const VssRequestor::ApplicationList& applications)
{
    std::vector<std::string> lines;
    for (const auto& entity : applications) {
        auto application = std::dynamic_pointer_cast<VssApplication>(entity);
        std::string volumes;
        for (const std::string& volume : application->getChildNames())
            volumes += volume;
        lines.push_back(application->getName() + "|" + application->getType() + "|" + application->getFriendlyType() +
                        "|" + volumes + (application->isBootVolume() ? "|boot" : ""));
    }
    return lines;
}

// A host with a system drive C:, a removable D:, a data volume without a letter and a volume whose only mount point
// lies on the data volume. The test mounts them with the system's own calls.
class LogicalVolumeDiscoveryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* folder : {"drives/C/mnt", "drives/D", "volumes/data", "volumes/deep"})
            std::filesystem::create_directories(root_.path() / folder);
        ASSERT_EQ(platform::writeFileAtomically(
                      (root_.path() / "volumes.xml").string(),
                      "<volumes>\n"
                      "  <volume guid=\"{0c0c0c0c-0000-0000-0000-00000000000c}\" letter=\"C\"/>\n"
                      "  <volume guid=\"{0d0d0d0d-0000-0000-0000-00000000000d}\" letter=\"D\" type=\"removable\"/>\n"
                      "  <volume guid=\"{da7a0000-0000-0000-0000-0000000000da}\" folder=\"volumes/data\"/>\n"
                      "  <volume guid=\"{dee90000-0000-0000-0000-0000000000de}\" folder=\"volumes/deep\"/>\n"
                      "</volumes>\n"),
                  0);
        diskManager_.bootVolume = kVolumeCText;
    }
    void TearDown() override { platform::clearFaults(); }
    // Mounts the volume in a new folder, as the system would: the folder made, then the mount point set.
    void mount(const std::wstring& folder, const std::wstring& volume)
    {
        ASSERT_TRUE(platform::createDirectoryW(folder.substr(0, folder.size() - 1)));
        ASSERT_TRUE(platform::setVolumeMountPointW(folder, volume));
    }
    bool logged(const std::string& text) { return log_.text().find(text) != std::string::npos; }

    core_testing::TempPlatformRoot root_{"logvol"};
    core_testing::LogCapture log_;
    core_testing::CallJournal journal_;
    disk_testing::RecordingVdsManager diskManager_{journal_};
};

TEST_F(LogicalVolumeDiscoveryTest, FixedVolumesByTheirMountPathsBreadthFirst)
{
    mount(L"C:\\mnt\\data\\", kVolumeData);
    mount(L"C:\\mnt\\data\\deep\\", kVolumeDeep);
    // The data volume in a second place is found there too.
    mount(L"C:\\mnt\\again\\", kVolumeData);
    // The system drive mounted again in one of its own folders leads nowhere new.
    mount(L"C:\\mnt\\self\\", kVolumeC);

    ApplicationVssRequestor requestor;
    VssRequestor::ApplicationList applications;
    ASSERT_EQ(requestor.discoverLogicalVolumes(applications), 0);
    EXPECT_EQ(fileSystems(applications), (std::vector<std::string>{
                                             "C:\\|FileSystem|FileSystem|" + kVolumeCText + "|boot",
                                             "C:\\mnt\\data\\|FileSystem|FileSystem|" + kVolumeDataText,
                                             "C:\\mnt\\again\\|FileSystem|FileSystem|" + kVolumeDataText,
                                             "C:\\mnt\\data\\deep\\|FileSystem|FileSystem|" + kVolumeDeepText,
                                         }));
    EXPECT_TRUE(logged("Found logical volume D:\\: Not a fixed disk (DRIVE_REMOVABLE)"));
    // Appended to what the list held.
    ASSERT_EQ(requestor.discoverLogicalVolumes(applications), 0);
    EXPECT_EQ(applications.size(), 8u);
}

TEST_F(LogicalVolumeDiscoveryTest, WithoutABootVolumeNoneIsMarked)
{
    diskManager_.bootVolume.clear();
    ApplicationVssRequestor requestor;
    VssRequestor::ApplicationList applications;
    ASSERT_EQ(requestor.discoverLogicalVolumes(applications), 0);
    EXPECT_EQ(fileSystems(applications), std::vector<std::string>{"C:\\|FileSystem|FileSystem|" + kVolumeCText});
}

TEST_F(LogicalVolumeDiscoveryTest, ADriveThatCannotBeResolvedIsPassedOver)
{
    mount(L"C:\\mnt\\data\\", kVolumeData);
    // The system drive's volume path cannot be found: it and what is mounted in it are not found.
    platform::setFault("GetVolumePathNameW", platform::ERROR_NOT_READY, 1);
    ApplicationVssRequestor requestor;
    VssRequestor::ApplicationList applications;
    ASSERT_EQ(requestor.discoverLogicalVolumes(applications), 0);
    EXPECT_TRUE(applications.empty());
    EXPECT_TRUE(logged("Failed validating logical volume C:\\: "));
}

TEST_F(LogicalVolumeDiscoveryTest, DriveRootsThatCannotBeReadFailTheDiscovery)
{
    struct Case {
        uint32_t error;
        int32_t expected;
    } cases[] = {
        {platform::ERROR_ACCESS_DENIED, static_cast<int32_t>(0x80070005u)},
        // A failure without an error code is still a failure.
        {0, static_cast<int32_t>(0x80004005u)},
    };
    for (const Case& c : cases) {
        platform::setFault("GetLogicalDriveStringsW", c.error);
        ApplicationVssRequestor requestor;
        VssRequestor::ApplicationList applications;
        EXPECT_EQ(requestor.discoverLogicalVolumes(applications), c.expected) << c.error;
        EXPECT_TRUE(applications.empty());
        EXPECT_EQ(requestor.getErrorMsg().rfind("Discover File Systems failed: ", 0), 0u) << requestor.getErrorMsg();
        platform::clearFaults();
    }
}

TEST_F(LogicalVolumeDiscoveryTest, TheFirstMountPathOfAVolume)
{
    mount(L"C:\\mnt\\data\\", kVolumeData);
    ApplicationVssRequestor requestor;
    struct Case {
        std::string volume;
        std::string expected;
    } cases[] = {
        {kVolumeCText, "C:\\"},
        // Without its trailing backslash it is looked up with one.
        {kVolumeDataText.substr(0, kVolumeDataText.size() - 1), "C:\\mnt\\data\\"},
        // No mount path: nothing, and nothing to say.
        {kVolumeDeepText, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(requestor.getVolumeMountPointForVolumeGuid(c.volume), c.expected) << c.volume;
    EXPECT_FALSE(logged("getVolumeMountPointForVolumeGuid"));

    // A call that keeps asking for more room without saying how much is not asked again and again.
    platform::setFault("GetVolumePathNamesForVolumeNameW", platform::ERROR_MORE_DATA);
    EXPECT_EQ(requestor.getVolumeMountPointForVolumeGuid(kVolumeCText), "");
    platform::clearFaults();

    // An unknown volume cannot be read: nothing, with a warning.
    EXPECT_EQ(requestor.getVolumeMountPointForVolumeGuid("\\\\?\\Volume{99999999-0000-0000-0000-000000000099}\\"), "");
    EXPECT_TRUE(logged("VssBackupService::getVolumeMountPointForVolumeGuid() failed call to get Volume Path Names for "
                       "volume: \\\\?\\Volume{99999999-0000-0000-0000-000000000099}\\"));
}

} // namespace

namespace {

// The disk manager itself says which volume the host boots from (Win32_Volume's BootVolume).
TEST(LogicalVolumeBootFlagTest, TheBootVolumeIsTheOneTheDiskManagerFinds)
{
    core_testing::TempPlatformRoot root("logvolboot");
    core_testing::LogCapture log;
    for (const char* folder : {"drives/C/Windows", "drives/E", "disks"})
        std::filesystem::create_directories(root.path() / folder);
    ASSERT_EQ(platform::writeFileAtomically(
                  (root.path() / "volumes.xml").string(),
                  "<volumes>\n"
                  "  <volume guid=\"{0c0c0c0c-0000-0000-0000-00000000000c}\" letter=\"C\"/>\n"
                  "  <volume guid=\"{0e0e0e0e-0000-0000-0000-00000000000e}\" letter=\"E\" boot=\"true\"/>\n"
                  "</volumes>\n"),
              0);
    // The disk manager reads the volumes through WMI, which needs COM on the thread, as at the agent's start.
    ASSERT_GE(platform::coInitializeEx(platform::COINIT_MULTITHREADED), 0);
    ASSERT_EQ(getVdsManager()->initialize(), 0);
    ApplicationVssRequestor requestor;
    VssRequestor::ApplicationList applications;
    EXPECT_EQ(requestor.discoverLogicalVolumes(applications), 0);
    getVdsManager()->uninitialize();
    platform::coUninitialize();
    EXPECT_EQ(fileSystems(applications),
              (std::vector<std::string>{"C:\\|FileSystem|FileSystem|" + kVolumeCText,
                                        "E:\\|FileSystem|FileSystem|\\\\?\\Volume{0e0e0e0e-0000-0000-0000-00000000000e}\\|boot"}));
}

} // namespace
