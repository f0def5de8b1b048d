/*
 * Tests password logon, service logon without a password, and the rights kept per account. Each
 * test gets a platform root of its own through ZUROZIRA_PLATFORM_ROOT, fills it with createAccount
 * and then asks accounts() for tokens, SIDs or rights. Logon and lookup calls answer with a bool
 * and leave the reason in the last error, which is read straight after a refusal; createAccount
 * and the rights calls return their code directly.
 */
#include "hostagents/platform/accounts.h"

#include "hostagents/platform/last_error.h"
#include "hostagents/platform/win32_errors.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace platform {
namespace {

namespace fs = std::filesystem;

class AccountsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = fs::temp_directory_path() / ("zur-accounts-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Removed but not created: the first createAccount starts from a root that does not exist
        // yet.
        fs::remove_all(root_);
        ::setenv("ZUROZIRA_PLATFORM_ROOT", root_.c_str(), 1);
    }
    void TearDown() override
    {
        ::unsetenv("ZUROZIRA_PLATFORM_ROOT");
        fs::remove_all(root_);
    }
    fs::path root_;
};

TEST_F(AccountsTest, LogonOutcomes)
{
    AccountRecord plain;
    plain.name = "Alice";
    ASSERT_EQ(createAccount(plain, "pw", 1000), 0u);
    AccountRecord disabled;
    disabled.name = "dora";
    disabled.disabled = true;
    disabled.rights = {kBatchLogonRight};
    ASSERT_EQ(createAccount(disabled, "pw", 1000), 0u);
    AccountRecord mapped;
    mapped.name = "ghost";
    mapped.linuxUser = "no-such-linux-user-zz";
    ASSERT_EQ(createAccount(mapped, "pw", 1000), 0u);

    const std::string local = ".";
    // The name matches in any case ("alice" finds "Alice"), the password does not. dora holds the
    // batch right, so it is the disabled flag that refuses her. An unknown name gives the same
    // code as a wrong password; ghost differs because the account exists but its Linux user does
    // not.
    struct Case {
        const char* name;
        const char* password;
        int type;
        bool ok;
        uint32_t code;
    } cases[] = {
        {"alice", "pw", kLogonInteractive, true, 0},
        {"alice", "PW", kLogonInteractive, false, ERROR_LOGON_FAILURE},
        {"alice", "pw", kLogonBatch, false, kErrorLogonTypeNotGranted},
        {"dora", "pw", kLogonBatch, false, kErrorAccountDisabled},
        {"ghost", "pw", kLogonInteractive, false, kErrorNoSuchUser},
        {"../alice", "pw", kLogonInteractive, false, ERROR_LOGON_FAILURE},
        {"nobody", "pw", kLogonInteractive, false, ERROR_LOGON_FAILURE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TokenHandle token;
        EXPECT_EQ(accounts().logonUser(c.name, &local, c.password, c.type, kProviderDefault, token), c.ok);
        if (!c.ok) {
            EXPECT_EQ(getLastError(), c.code);
        }
        EXPECT_EQ(static_cast<bool>(token), c.ok);
    }
}

TEST_F(AccountsTest, ServiceLogonForAUserNeedsNoPasswordButAKnownEnabledAccount)
{
    AccountRecord grid;
    grid.name = "grid";
    grid.linuxUser = "root";
    ASSERT_EQ(createAccount(grid, "secret", 1000), 0u);
    AccountRecord disabled;
    disabled.name = "dora";
    disabled.disabled = true;
    ASSERT_EQ(createAccount(disabled, "pw", 1000), 0u);

    const std::string local = ".";
    TokenHandle token;
    ASSERT_TRUE(accounts().logonServiceForUser("GRID", &local, token));
    EXPECT_EQ(token->userName, "grid");
    ASSERT_TRUE(token->linuxIdentity.has_value());
    EXPECT_EQ(token->linuxIdentity->uid, 0u);
    struct Case {
        const char* name;
        uint32_t code;
    } refused[] = {{"dora", kErrorAccountDisabled}, {"nobody", kErrorNoSuchUser}, {"../grid", kErrorNoSuchUser},
                   {"", ERROR_INVALID_PARAMETER}};
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        // On the first pass token still holds grid's logon, so the empty token expected below
        // shows that a refused call clears it.
        EXPECT_FALSE(accounts().logonServiceForUser(c.name, &local, token));
        EXPECT_EQ(getLastError(), c.code);
        EXPECT_FALSE(token);
    }
}

TEST_F(AccountsTest, RightsFollowTheSid)
{
    AccountRecord record;
    record.name = "bob";
    record.domain = "CORP";
    ASSERT_EQ(createAccount(record, "pw", 1000), 0u);
    std::string sid, domain;
    ASSERT_TRUE(accounts().lookupAccountName("corp\\BOB", sid, domain));
    EXPECT_EQ(sid.rfind("S-1-5-21-", 0), 0u);
    EXPECT_EQ(domain, "CORP");
    std::vector<std::string> rights;
    // An account without rights is answered with ERROR_FILE_NOT_FOUND, not with 0 and an empty
    // list. Granting the same right twice succeeds both times and lists it once.
    EXPECT_EQ(accounts().enumerateAccountRights(sid, rights), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(accounts().addAccountRight(sid, kBatchLogonRight), 0u);
    EXPECT_EQ(accounts().addAccountRight(sid, kBatchLogonRight), 0u);
    EXPECT_EQ(accounts().enumerateAccountRights(sid, rights), 0u);
    EXPECT_EQ(rights, std::vector<std::string>{kBatchLogonRight});
    // Bob belongs to CORP, so the bare name does not find him.
    EXPECT_FALSE(accounts().lookupAccountName("bob", sid, domain));
    EXPECT_EQ(getLastError(), kErrorNoneMapped);
    EXPECT_EQ(accounts().addAccountRight("S-1-5-21-1-2-3-4", kBatchLogonRight), kErrorNoneMapped);
}

} // namespace
} // namespace platform
