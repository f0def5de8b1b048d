/*
 * Feeds release files to getHostDetails() and checks the record it fills and the lines it logs.
 * The files are written below a temporary platform root, where drives/C/etc takes the place of
 * /etc, so the machine's own files don't affect the result. One test copies the real os-release
 * in, one runs a table of made-up files, and one leaves the folder empty.
 */
#include "hostagents/zurozira/common/host_details.h"

#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"

#include <gtest/gtest.h>

#include <fstream>

namespace fs = std::filesystem;

namespace {

class HostDetailsTest : public ::testing::Test {
protected:
    // The folder must exist before write() runs, since an ofstream does not create directories and
    // would fail silently.
    void SetUp() override { fs::create_directories(root_.path() / "drives/C/etc"); }
    void write(const std::string& name, const std::string& content)
    {
        // The temporary stream is closed at the end of the statement, so the content is on disk
        // before getHostDetails() reads it.
        std::ofstream(root_.path() / "drives/C/etc" / name) << content;
    }
    core_testing::TempPlatformRoot root_{"hostdet"};
};

TEST_F(HostDetailsTest, ThisMachinesOsReleaseReadFromTheCurrentDrive)
{
    std::ifstream in("/etc/os-release");
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The expected values below hold for Debian 12 only, so other machines skip the test.
    if (content.find("PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"") == std::string::npos)
        GTEST_SKIP() << "this machine is not Debian 12";
    write("os-release", content);
    HostDetails details;
    getHostDetails(details);
    EXPECT_EQ(details.kind, 2);
    EXPECT_EQ(details.major, 12u);
    // A version without a dot, such as 12, leaves the minor number at 0.
    EXPECT_EQ(details.minor, 0u);
    EXPECT_EQ(details.release, "Debian GNU/Linux 12 (bookworm)");
    EXPECT_TRUE(details.isListedRelease);
    EXPECT_FALSE(details.isAmazonLinux);
}

// Covers each release file with good and bad content. Code names and architectures in parentheses
// are dropped, and SuSE's PATCHLEVEL = 4 becomes "SP4" in the release text. The major version
// 99999999999 does not fit in 32 bits (at most 4294967295), so that record stays at zero and the
// failure is logged.
TEST_F(HostDetailsTest, ReleaseFilesTable)
{
    struct Case {
        const char* file;
        const char* content;
        int32_t kind;
        uint32_t major, minor;
        const char* release;
        bool listed, amazon;
        // Text the log must contain; an empty one means that nothing may be logged.
        const char* logged;
    } cases[] = {
        {"redhat-release", "Red Hat Enterprise Linux Server release 7.9 (Maipo)\n", 0, 7, 9,
         "Red Hat Enterprise Linux Server release 7.9", true, false, ""},
        {"redhat-release", "Fedora release 33 (Thirty Three)\n", 0, 0, 0, "", false, false,
         "could not parse /etc/redhat-release"},
        {"redhat-release", "CentOS release 99999999999.1 (Big)\n", 0, 0, 0, "", false, false,
         "unable to convert major version 99999999999 and minor version 1"},
        {"SuSE-release", "SUSE Linux Enterprise Server 11 (x86_64)\nVERSION = 11\nPATCHLEVEL = 4\n", 1, 11, 4,
         "SUSE Linux Enterprise Server 11 SP4", false, false, ""},
        {"SuSE-release", "VERSION = 12\n", 0, 0, 0, "", false, false, "could not parse /etc/SuSe-release"},
        {"os-release", "NAME=\"Amazon Linux\"\nPRETTY_NAME=\"Amazon Linux 2\"\nVERSION_ID=\"2\"\n", 2, 2, 0,
         "Amazon Linux 2", true, true, ""},
        {"os-release", "PRETTY_NAME=\"SUSE Linux Enterprise Server 15 SP3\"\nID=\"sles\"\nVERSION_ID=\"15.3\"\n", 1, 15,
         3, "SUSE Linux Enterprise Server 15 SP3", false, false, ""},
        {"os-release", "PRETTY_NAME=\"Something\"\n", 3, 0, 0, "", false, false, "could not parse /etc/os-release"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        // The previous case's file has to go, or a leftover redhat-release could be read in place
        // of the file under test.
        fs::remove_all(root_.path() / "drives/C/etc");
        fs::create_directories(root_.path() / "drives/C/etc");
        write(c.file, c.content);
        core_testing::LogCapture log;
        HostDetails details;
        getHostDetails(details);
        EXPECT_EQ(details.kind, c.kind);
        EXPECT_EQ(details.major, c.major);
        EXPECT_EQ(details.minor, c.minor);
        EXPECT_EQ(details.release, c.release);
        EXPECT_EQ(details.isListedRelease, c.listed);
        EXPECT_EQ(details.isAmazonLinux, c.amazon);
        if (*c.logged)
            EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
        else
            EXPECT_EQ(log.text(), "");
    }
}

TEST_F(HostDetailsTest, NoReleaseFileLeavesTheRecordEmpty)
{
    core_testing::LogCapture log;
    HostDetails details;
    getHostDetails(details);
    // The parsed Red Hat case has kind 0 too, so the empty release text is what tells the two
    // apart.
    EXPECT_EQ(details.kind, 0);
    EXPECT_EQ(details.major, 0u);
    EXPECT_EQ(details.release, "");
    EXPECT_FALSE(details.isListedRelease);
    EXPECT_NE(log.text().find("INFO  ["), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("getHostDetails: unknown Linux distribution, so reporting only the kernel version"),
              std::string::npos);
}

} // namespace
