/*
 * Asks OsdepVdsManager whether single drive letters are free and lets it search for a free one in
 * both directions. SetUp builds one host on which letters are held in different ways, through
 * volumes, network drives, WMI, the registry and a cluster, and both tests run against it. They
 * check the log as well as the answers, because the log tells which source gave a letter away.
 */
#include "hostagents/platform/registry.h"
#include "hostagents/platform/testing/fake_clock.h"
#include "hostagents/platform/testing/volume_fixture.h"
#include "hostagents/platform/testing/wmi_repository_fixture.h"
#include "hostagents/platform/volumes_file.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

namespace fs = std::filesystem;

namespace {

// C, E and R are local volumes, W, X and Z too; Y is a connected network drive, N a remembered one whose share is
// gone; P is mapped (WMI) and M mapped by another user (registry); V belongs to a cluster disk.
class DriveLettersTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The repository fixture comes first, because the volumes, network files and WMI classes
        // that follow are written under its root.
        wmi_.emplace("driveletters");
        log_.emplace();
        fs::path root = wmi_->root();
        ASSERT_TRUE(platform::testing::writeVolumeFixture(root));
        // Together with the connected Y these take W to Z, so a search upwards from W has nothing
        // left to find.
        for (const char* volume : {"guid=\"{77777777-0000-0000-0000-000000000077}\" letter=\"W\"",
                                   "guid=\"{78787878-0000-0000-0000-000000000078}\" letter=\"X\"",
                                   "guid=\"{7a7a7a7a-0000-0000-0000-00000000007a}\" letter=\"Z\""})
            ASSERT_TRUE(platform::appendVolumeElement(volume));
        fs::create_directories(root / "unc" / "files" / "public");
        fs::create_directories(root / "network");
        // Only Y's share has a directory behind it, created above as unc/files/public. That is
        // what sets Y apart from N, whose entry has the same form.
        std::ofstream(root / "network" / "remembered.conf") << "Y:=\\\\files\\public\nN:=\\\\files\\gone\n";
        wmi_->writeClass("root\\cimv2", "Win32_MappedLogicalDisk",
                         "class Win32_MappedLogicalDisk\nproperty DeviceID string key\nproperty Name string\n"
                         "instance\nDeviceID = \"P:\"\nName = \"P:\"\n");
        // The backslash is escaped in the C++ literal and again in the repository text, so four in
        // the source make one in the value, v:\. The lower-case v also has to match a question
        // about V.
        wmi_->writeClass("root\\MSCluster", "MSCluster_DiskPartition",
                         "class MSCluster_DiskPartition\nproperty Path string key\ninstance\nPath = \"v:\\\\\"\n");
        platform::registry().createKey(platform::RegistryRoot::Users, L"S-1-5-21-9-1104\\Network\\m");
    }
    void TearDown() override
    {
        log_.reset();
        wmi_.reset();
    }
    bool logged(const std::string& text) { return log_->text().find(text) != std::string::npos; }

    platform::testing::FakeClock clock_;
    std::optional<platform::testing::WmiRepositoryFixture> wmi_;
    std::optional<core_testing::LogCapture> log_;
    // Constructed with the fixture, before SetUp has written the host, so the manager has to find
    // these letters when it is asked.
    OsdepVdsManager manager_;
};

TEST_F(DriveLettersTest, FormsAndEveryKindOfTakenLetter)
{
    struct Case {
        const char* letter;
        bool free;
        const char* warning; // empty: none
    } cases[] = {
        {"f", true, ""},
        {"F:", true, ""},
        {"f:\\", true, ""},
        {"e", false, "isDriveLetterFree - DriveLetter=e Unavailable"},
        {"E:", false, "isDriveLetterFree - DriveLetter=E: Unavailable"},
        {"E:\\", false, "isDriveLetterFree - DriveLetter=E:\\ Unavailable"},
        {"E:\\x", false, "isDriveLetterFree - DriveLetter=E:\\x false, invalid format"},
        {"1:", false, "isDriveLetterFree - DriveLetter=1: false, invalid format"},
        {"", false, "isDriveLetterFree - DriveLetter= false, invalid format"},
        {"EE", false, "isDriveLetterFree - DriveLetter=EE false, invalid format"},
        {"Y:", false, "isDriveLetterFree - DriveLetter=Y: Unavailable"},
        {"N", false, "isDriveLetterFree - DriveLetter=N found mapped drive"},
        {"M", false, "isDriveLetterFree - DriveLetter=M found mapped drive"},
        {"P", false, "isDriveLetterFree - DriveLetter=P found mapped drive"},
        {"V", false, "isDriveLetterFree - DriveLetter=V false, found cluster drive v:\\"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(manager_.isDriveLetterFree(c.letter), c.free) << c.letter;
        // An empty text is found in any log, so checking for it would prove nothing.
        if (*c.warning) {
            EXPECT_TRUE(logged(c.warning)) << c.warning;
        }
    }
    EXPECT_FALSE(logged("DriveLetter=f"));
}

TEST_F(DriveLettersTest, SearchingUpwardsAndDownwards)
{
    std::string letter = "unchanged";
    EXPECT_FALSE(manager_.getNextFreeDriveLetter("W:\\", letter, true));
    EXPECT_EQ(letter, "unchanged"); // every letter tested had its bit set
    // Bit 0 stands for A, so these are C, E, R, W, X, Y and Z, which make 0x3c20014. M, N, P and V
    // are not in this mask although isDriveLetterFree refuses them.
    uint32_t mask = (1u << 2) | (1u << 4) | (1u << 17) | (1u << 22) | (1u << 23) | (1u << 24) | (1u << 25);
    char expected[64];
    std::snprintf(expected, sizeof expected, "No free drive letter available 0x%x", mask);
    EXPECT_TRUE(logged(expected)) << expected;
    // The search logs M and P as mapped but not N, unlike isDriveLetterFree, which warns about N
    // as well.
    for (const char* drive : {"M:", "N:", "P:"})
        EXPECT_EQ(logged(std::string("getNextFreeDriveLetter - Found Mapped drive ") + drive), drive[0] != 'N')
            << drive;
    EXPECT_TRUE(logged("getNextFreeDriveLetter - Found Cluster Volume v:\\"));

    // Downwards the cluster's V is passed over.
    ASSERT_TRUE(manager_.getNextFreeDriveLetter("Z:\\", letter, false));
    EXPECT_EQ(letter, "U:\\");
    // M and N are both passed over, N without a log line of its own, which leaves O. Starting at o
    // gives O again, so the start letter is itself a candidate.
    ASSERT_TRUE(manager_.getNextFreeDriveLetter("m", letter, true));
    EXPECT_EQ(letter, "O:\\");
    ASSERT_TRUE(manager_.getNextFreeDriveLetter("o:", letter, true));
    EXPECT_EQ(letter, "O:\\");
    // Downwards from D: D, B and A are free, C is taken.
    ASSERT_TRUE(manager_.getNextFreeDriveLetter("D", letter, false));
    EXPECT_EQ(letter, "D:\\");

    letter = "unchanged";
    // A malformed start ends the search with false and leaves the output as it was.
    EXPECT_FALSE(manager_.getNextFreeDriveLetter("", letter, true));
    EXPECT_FALSE(manager_.getNextFreeDriveLetter("1:", letter, true));
    EXPECT_EQ(letter, "unchanged");
}

} // namespace
