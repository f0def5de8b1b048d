/*
 * Checks what setPermissionOnFiles does to prepared disk files and their folder, on real files
 * below a temporary root. The fixture gives them to user 4321 with wide-open modes, so the
 * expected owner and access list can only come from the call. One test reads both back; the others
 * make the security call fail by an injected fault and judge by the captured log. The fault is not
 * held by the fixture, so TearDown has to clear it.
 */
#include "hostagents/zurozira/virtualization/hyperv_mount_service.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/path_mapping.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/disk/testing/diskpart_tool.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace {

// Counts matches that do not overlap, as each search resumes behind the last match. The part must
// not be empty: an empty text is found where the search starts, and the loop would never advance.
size_t occurrences(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

class PreparedFilePermissionsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip leaves SetUp here and the test body is not run, but TearDown still is.
        if (::geteuid() != 0)
            GTEST_SKIP() << "giving files away needs root";
        std::filesystem::create_directories(host("C:\\VMs\\vm1"));
        for (const char* file : {"C:\\VMs\\vm1\\disk.vhdx", "C:\\VMs\\vm1\\parent.vhdx"}) {
            std::ofstream(host(file)) << "disk";
            ASSERT_EQ(::chown(host(file).c_str(), 4321, 4321), 0);
            ASSERT_EQ(::chmod(host(file).c_str(), 0666), 0);
        }
        ASSERT_EQ(::chown(host("C:\\VMs\\vm1").c_str(), 4321, 4321), 0);
        ASSERT_EQ(::chmod(host("C:\\VMs\\vm1").c_str(), 0777), 0);
    }
    void TearDown() override { platform::clearFaults(); }

    static std::string host(const std::string& windowsPath) { return platform::hostPath(windowsPath); }
    static std::string acl(const std::string& windowsPath)
    {
        return disk_testing::commandOutput("getfacl --omit-header --numeric --absolute-names '" + host(windowsPath) +
                                           "'");
    }

    core_testing::TempPlatformRoot root_{"vmperm"};
    core_testing::LogCapture log_;
    HypervMountService service_{nullptr, nullptr};
};

TEST_F(PreparedFilePermissionsTest, FilesAndFolderBelongToTheAgentWithAdministratorsAndNobodyElse)
{
    service_.setPermissionOnFiles({"C:\\VMs\\vm1\\disk.vhdx", "C:\\VMs\\vm1\\parent.vhdx"});

    // The owning group gets nothing and group 0 gets access through a named entry, which counts
    // only as far as the mask allows, hence the mask of rwx. getfacl ends its output with an empty
    // line, so there are two newlines.
    const std::string expected = "user::rwx\ngroup::---\ngroup:0:rwx\nmask::rwx\nother::---\n\n";
    for (const char* object : {"C:\\VMs\\vm1\\disk.vhdx", "C:\\VMs\\vm1\\parent.vhdx", "C:\\VMs\\vm1"}) {
        struct stat st {};
        ASSERT_EQ(::stat(host(object).c_str(), &st), 0) << object;
        EXPECT_EQ(st.st_uid, ::geteuid()) << object;
        EXPECT_EQ(acl(object), expected) << object;
    }
    const std::string text = log_.text();
    EXPECT_NE(text.find("Updating permissions on 2 files"), std::string::npos) << text;
    // The computer account has no identity on this host: said once, and left out of the list.
    EXPECT_EQ(occurrences(text, "setPermissionOnFiles: LookupAccountName("), 1u) << text;
    EXPECT_EQ(occurrences(text, "SetNamedSecurityInfoA"), 0u) << text;
}

TEST_F(PreparedFilePermissionsTest, TheFolderOfTwoFilesIsTreatedTwiceAndEachFileOnce)
{
    // Every security change fails, so that each object treated shows as its two warnings.
    platform::setFault("SetNamedSecurityInfo", 5);
    // The second path has doubled backslashes. Its folder is still logged as C:\VMs\vm1, which
    // makes the count two, while the file itself is logged as it was spelled.
    service_.setPermissionOnFiles({"C:\\VMs\\vm1\\disk.vhdx", "C:\\\\VMs\\vm1\\\\parent.vhdx"});

    const std::string text = log_.text();
    EXPECT_EQ(occurrences(text, "SetNamedSecurityInfoA(Owner, C:\\VMs\\vm1, "), 2u) << text;
    EXPECT_EQ(occurrences(text, "SetNamedSecurityInfoA(ACL, C:\\VMs\\vm1)"), 2u) << text;
    EXPECT_EQ(occurrences(text, "SetNamedSecurityInfoA(Owner, C:\\VMs\\vm1\\disk.vhdx, "), 1u) << text;
    EXPECT_EQ(occurrences(text, "SetNamedSecurityInfoA(ACL, C:\\VMs\\vm1\\disk.vhdx)"), 1u) << text;
    EXPECT_EQ(occurrences(text, "SetNamedSecurityInfoA(Owner, C:\\\\VMs\\vm1\\\\parent.vhdx, "), 1u) << text;
    // The failures leave the files as they were.
    struct stat st {};
    ASSERT_EQ(::stat(host("C:\\VMs\\vm1\\disk.vhdx").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
}

TEST_F(PreparedFilePermissionsTest, AnEmptyListDoesAndLogsNothing)
{
    // With the fault set, any attempt would leave a warning, so an empty log shows that nothing
    // was tried.
    platform::setFault("SetNamedSecurityInfo", 5);
    service_.setPermissionOnFiles({});
    EXPECT_EQ(log_.text(), "");
}

} // namespace
