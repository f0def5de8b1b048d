/*
 * Checks mount-point lookup and volume labels against a throwaway platform root. The fixture
 * points ZUROZIRA_PLATFORM_ROOT at a fresh folder, then writes the volumes there, and takes both
 * away after each test. The label test replaces volumes.xml with its own elements, sets a label by
 * one name of a volume and reads it back by another. Each refused call is followed at once by
 * getLastError, before a further call can change that value.
 */
#include "hostagents/platform/volumes.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/testing/volume_fixture.h"
#include "hostagents/platform/win32_errors.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace fs = std::filesystem;
using platform::testing::kVolumeE;
using platform::testing::kVolumeMounted;

namespace {

class VolumesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps test programs that run side by side out of each other's folder:
        // process 4242 works in zur-volumes-4242.
        root_ = fs::temp_directory_path() / ("zur-volumes-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_);
        ::setenv("ZUROZIRA_PLATFORM_ROOT", root_.c_str(), 1);
        ASSERT_TRUE(platform::testing::writeVolumeFixture(root_));
    }
    void TearDown() override
    {
        platform::clearFaults();
        fs::remove_all(root_);
        ::unsetenv("ZUROZIRA_PLATFORM_ROOT");
    }
    std::wstring labelOf(const std::wstring& root)
    {
        std::wstring label, fileSystem;
        uint32_t serial = 0;
        // An ASSERT macro returns without a value, so it does not compile in a function that gives
        // back a string. EXPECT lets the caller go on and compare whatever label holds.
        EXPECT_TRUE(platform::getVolumeInformationW(root, label, serial, fileSystem));
        return label;
    }
    fs::path root_;
};

TEST_F(VolumesTest, MountPointsDevicesAndPlainFolders)
{
    std::wstring name;
    ASSERT_TRUE(platform::getVolumeNameForVolumeMountPointW(L"C:\\mnt\\vol1\\", name));
    EXPECT_EQ(name, kVolumeMounted);
    // A folder that is not a mount point, and a device that is no volume (a shadow copy), are not reparse points.
    EXPECT_FALSE(platform::getVolumeNameForVolumeMountPointW(L"C:\\mnt\\", name));
    EXPECT_EQ(platform::getLastError(), platform::ERROR_NOT_A_REPARSE_POINT);
    EXPECT_FALSE(
        platform::getVolumeNameForVolumeMountPointW(L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy7\\", name));
    EXPECT_EQ(platform::getLastError(), platform::ERROR_NOT_A_REPARSE_POINT);
    EXPECT_FALSE(platform::getVolumeNameForVolumeMountPointW(L"C:\\missing\\", name));
    EXPECT_EQ(platform::getLastError(), platform::ERROR_FILE_NOT_FOUND);
}

TEST_F(VolumesTest, LabelsAreKeptInTheVolumesElement)
{
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before the first call reads it. E starts with a label, vol1 has no label attribute yet, and
    // R has no fs.
    std::ofstream(root_ / "volumes.xml")
        << "<volumes>\n"
           "  <volume guid=\"{0e0e0e0e-0000-0000-0000-00000000000e}\" letter=\"E\" fs=\"NTFS\" serial=\"7\" "
           "label='Old'/>\n"
           "  <volume guid=\"{a1a1a1a1-0000-0000-0000-0000000000a1}\" mountpoint=\"C:\\mnt\\vol1\" fs=\"NTFS\" "
           "serial=\"8\"/>\n"
           "  <volume guid=\"{0f0f0f0f-0000-0000-0000-00000000000f}\" letter=\"R\"/>\n"
           "</volumes>\n";
    // An ampersand and a less-than sign cannot stand raw in an XML attribute, so equal text on
    // reading back shows that escaping and unescaping match.
    ASSERT_TRUE(platform::setVolumeLabelW(L"E:\\", L"Data & <more>"));
    EXPECT_EQ(labelOf(L"E:\\"), L"Data & <more>");
    ASSERT_TRUE(platform::setVolumeLabelW(L"C:\\mnt\\vol1", L"Added"));
    EXPECT_EQ(labelOf(kVolumeMounted), L"Added");
    EXPECT_EQ(labelOf(kVolumeE), L"Data & <more>"); // the other element is left as it was

    // The first three cases fail for the root, the others for the label. 33 characters is one past
    // the 32 that an NTFS label may have.
    struct Failure {
        std::wstring root;
        std::wstring label;
        uint32_t error;
    } failures[] = {
        {L"C:\\mnt\\", L"x", platform::ERROR_DIR_NOT_ROOT},
        {L"C:\\missing\\", L"x", platform::ERROR_PATH_NOT_FOUND},
        {L"R:\\", L"x", platform::ERROR_UNRECOGNIZED_VOLUME},
        {L"E:\\", std::wstring(33, L'x'), platform::ERROR_LABEL_TOO_LONG},
        // Characters no record of the volume can carry; the labels set later still are.
        {L"E:\\", L"bad \uFFFF", platform::ERROR_INVALID_NAME},
        {L"E:\\", L"\uFFFE", platform::ERROR_INVALID_NAME},
        {L"E:\\", L"bell \a", platform::ERROR_INVALID_NAME},
    };
    for (const auto& f : failures) {
        EXPECT_FALSE(platform::setVolumeLabelW(f.root, f.label));
        EXPECT_EQ(platform::getLastError(), f.error);
    }
    platform::clearFaults(); // uses count from here
    platform::setFault("SetVolumeLabelW", platform::ERROR_ACCESS_DENIED, 1);
    EXPECT_FALSE(platform::setVolumeLabelW(L"E:\\", L"y"));
    EXPECT_EQ(platform::getLastError(), platform::ERROR_ACCESS_DENIED);
    EXPECT_EQ(labelOf(L"E:\\"), L"Data & <more>");
}

} // namespace
