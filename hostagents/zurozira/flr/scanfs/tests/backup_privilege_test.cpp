/*
 * Checks what enableBackupPrivilege returns and logs when the privilege is granted, when it is
 * missing, and when a system call on the way fails. The tests run on a temporary platform root
 * with accounts made for the purpose, set faults to make a named call fail, and read the captured
 * log. Impersonation and faults are undone by the fixture after each test.
 */
#include "hostagents/zurozira/flr/scanfs/filesystem_scanner.h"

#include "hostagents/platform/accounts.h"
#include "hostagents/platform/computer_name.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/process_token.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <unistd.h>

namespace {

const char* const kBuiltInAdministrator = "Insufficient privileges. Disable Admin Approval mode for the built-in "
                                          "Administrator account in the Windows Group Policy.";

std::string namedUserMessage(const std::string& user)
{
    return "Insufficient privileges. Please ensure user " + user +
           " is a local administrator on this VM and Admin Approval Mode is disabled for all administrators in the "
           "Windows Group Policy.";
}

// The log holds the line once, and no other line (each line carries the logger's prefix).
void expectOnlyLine(const std::string& log, const std::string& line)
{
    // The line break is part of the search, so nothing may follow the message; the count then
    // rules out a second line.
    EXPECT_NE(log.find(line + "\n"), std::string::npos) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

class BackupPrivilegeTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // A failed ASSERT leaves the test before its own revert, and the next test must not run as
        // that account.
        platform::revertToSelf();
        platform::clearFaults();
    }

    core_testing::TempPlatformRoot root_{"backupprivilege"};
    core_testing::LogCapture log_;
};

TEST_F(BackupPrivilegeTest, HeldByTheAgentsAccount)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root holds the backup privilege here";
    EXPECT_TRUE(enableBackupPrivilege());
    EXPECT_EQ(log_.text(), "");
}

TEST_F(BackupPrivilegeTest, WithoutItTheMessageFitsTheAccount)
{
    std::string computer;
    ASSERT_TRUE(platform::computerNameNetBios(computer));
    // The built-in account is known by its whole name, in either case and with either domain, so
    // "administrators" and "notadministrator" get the other message. A domain of "." is shown as
    // the computer's name.
    struct Case {
        const char* name;
        const char* domain;
        std::string message;
    } cases[] = {
        {"administrator", ".", kBuiltInAdministrator},
        {"ADMINISTRATOR", ".", kBuiltInAdministrator},
        {"Administrator", "CORP", kBuiltInAdministrator},
        {"bob", ".", namedUserMessage(computer + "\\bob")},
        {"administrators", ".", namedUserMessage(computer + "\\administrators")},
        {"notadministrator", "CORP", namedUserMessage("CORP\\notadministrator")},
    };
    // AdjustTokenPrivileges can succeed and still report this error when the token lacks the
    // privilege. The fault stays set for all cases, and for the agent's own account below.
    platform::setFault("AdjustTokenPrivileges", platform::ERROR_NOT_ALL_ASSIGNED);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::AccountRecord record;
        record.name = c.name;
        record.domain = c.domain;
        ASSERT_EQ(platform::createAccount(record, "pw", 1), 0u);
        platform::TokenHandle token;
        const std::string domain = c.domain;
        ASSERT_TRUE(platform::accounts().logonUser(c.name, &domain, "pw", platform::kLogonInteractive,
                                                   platform::kProviderDefault, token));
        ASSERT_TRUE(platform::impersonateLoggedOnUser(token));
        ASSERT_TRUE(log_.clear());
        EXPECT_FALSE(enableBackupPrivilege());
        expectOnlyLine(log_.text(), c.message);
        // Back to the agent's account before the impersonated one is removed.
        ASSERT_TRUE(platform::revertToSelf());
        ASSERT_EQ(platform::removeAccount(c.domain, c.name), 0u);
    }
    // The agent's own account, root's here.
    if (::geteuid() == 0) {
        ASSERT_TRUE(log_.clear());
        EXPECT_FALSE(enableBackupPrivilege());
        expectOnlyLine(log_.text(), namedUserMessage("NT AUTHORITY\\SYSTEM"));
    }
}

TEST_F(BackupPrivilegeTest, EachFailingStepIsLoggedAndRefuses)
{
    struct Case {
        const char* call;
        const char* message;
    } cases[] = {
        {"OpenProcessToken", "OpenProcessToken failed: Access is denied [ERROR_ACCESS_DENIED]"},
        {"LookupPrivilegeValue",
         "LookupPrivilegeValue(SeBackupPrivilege) failed: Access is denied [ERROR_ACCESS_DENIED]"},
        {"AdjustTokenPrivileges", "AdjustTokenPrivileges failed: Access is denied [ERROR_ACCESS_DENIED]"},
        {"GetUserNameExW", "Insufficient privileges. GetUserNameEx failed: Access is denied [ERROR_ACCESS_DENIED]."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        // A fault left from the case before would stop the call at the earlier step.
        platform::clearFaults();
        // The user's name is needed to word the refusal, so the privilege has to be missing before
        // that call can fail.
        if (std::string(c.call) == "GetUserNameExW")
            platform::setFault("AdjustTokenPrivileges", platform::ERROR_NOT_ALL_ASSIGNED);
        // 5 is ERROR_ACCESS_DENIED, which the expected messages spell out.
        platform::setFault(c.call, 5);
        ASSERT_TRUE(log_.clear());
        EXPECT_FALSE(enableBackupPrivilege());
        expectOnlyLine(log_.text(), c.message);
    }
}

} // namespace
