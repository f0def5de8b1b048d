/*
 * Checks the account name a thread reports, also while it impersonates, and how privilege changes
 * answer, telling return value and last error apart. Each test has its own platform root, named in
 * ZUROZIRA_PLATFORM_ROOT. Impersonation and faults outlast the call that set them, so TearDown
 * undoes both even when a failed ASSERT left the test early.
 */
#include "hostagents/platform/process_token.h"

#include "hostagents/platform/accounts.h"
#include "hostagents/platform/computer_name.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/win32_errors.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace platform {
namespace {

namespace fs = std::filesystem;

class ProcessTokenTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = fs::temp_directory_path() / ("zur-token-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        ::setenv("ZUROZIRA_PLATFORM_ROOT", root_.c_str(), 1);
    }
    void TearDown() override
    {
        revertToSelf();
        clearFaults();
        ::unsetenv("ZUROZIRA_PLATFORM_ROOT");
        fs::remove_all(root_);
    }
    fs::path root_;
};

TEST_F(ProcessTokenTest, TheSamCompatibleNameIsTheThreadsAccount)
{
    std::string computer;
    ASSERT_TRUE(computerNameNetBios(computer));
    std::wstring name;
    ASSERT_TRUE(getUserNameExSamCompatible(512, name));
    // Root is reported as the system account; any other user is named behind the computer name, so
    // only that prefix can be checked.
    if (::geteuid() == 0)
        EXPECT_EQ(name, L"NT AUTHORITY\\SYSTEM");
    else
        EXPECT_EQ(name.rfind(fromUtf8(computer) + L"\\", 0), 0u);
    const std::wstring own = name;

    AccountRecord record;
    record.name = "Operator";
    ASSERT_EQ(createAccount(record, "pw", 1), 0u);
    const std::string local = ".";
    struct Case {
        int logonType;
        std::wstring expected;
    } cases[] = {
        {kLogonInteractive, fromUtf8(computer) + L"\\Operator"},
        // Credentials for the network only: locally the thread stays who it was.
        {kLogonNewCredentials, own},
    };
    for (const Case& c : cases) {
        TokenHandle token;
        ASSERT_TRUE(accounts().logonUser("operator", &local, "pw", c.logonType, kProviderDefault, token));
        ASSERT_TRUE(impersonateLoggedOnUser(token));
        ASSERT_TRUE(getUserNameExSamCompatible(512, name));
        EXPECT_EQ(name, c.expected);
        ASSERT_TRUE(revertToSelf());
    }

    // The terminator must fit too.
    EXPECT_FALSE(getUserNameExSamCompatible(own.size(), name));
    EXPECT_EQ(getLastError(), ERROR_MORE_DATA);
    // The size counts the terminator: the 19 characters of NT AUTHORITY\SYSTEM are refused with 19
    // and fit with 20.
    EXPECT_TRUE(getUserNameExSamCompatible(own.size() + 1, name));
    setFault("GetUserNameExW", ERROR_ACCESS_DENIED);
    EXPECT_FALSE(getUserNameExSamCompatible(512, name));
    EXPECT_EQ(getLastError(), ERROR_ACCESS_DENIED);
}

TEST_F(ProcessTokenTest, APrivilegeTakenAwayIsNoFailedCall)
{
    const std::vector<std::string> backup{"SeBackupPrivilege"};
    // With this code the call still returns true, so a caller must read the last error even after
    // success. ERROR_ACCESS_DENIED below makes the call itself fail.
    setFault("AdjustTokenPrivileges", ERROR_NOT_ALL_ASSIGNED);
    EXPECT_TRUE(adjustTokenPrivileges(backup));
    EXPECT_EQ(getLastError(), ERROR_NOT_ALL_ASSIGNED);
    clearFaults();
    setFault("AdjustTokenPrivileges", ERROR_ACCESS_DENIED);
    EXPECT_FALSE(adjustTokenPrivileges(backup));
    EXPECT_EQ(getLastError(), ERROR_ACCESS_DENIED);
    clearFaults();
    EXPECT_TRUE(adjustTokenPrivileges(backup));
    // With no fault set the result depends on the effective user: root gets the privilege, others
    // get true with ERROR_NOT_ALL_ASSIGNED.
    EXPECT_EQ(getLastError(), ::geteuid() == 0 ? 0u : ERROR_NOT_ALL_ASSIGNED);
}

} // namespace
} // namespace platform
