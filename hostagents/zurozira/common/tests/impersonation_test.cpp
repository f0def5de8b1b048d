/*
 * Exercises WinImpersonator, the authenticators and child processes started under another account.
 * Accounts are created in a store below a temporary root, and a fault set by call name makes that
 * one platform call fail, so each step of a log-on can be broken in turn. A log-on picks the
 * domain from the name, grants the batch right if its lack was the reason for refusal, and loads
 * the profile; impersonation then puts the token on the thread. The tests judge this by return
 * values, the stored account, the thread token and the log.
 */
#include "hostagents/zurozira/common/impersonation.h"

#include "child_process_test_support.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/zurozira/common/child_process_runner.h"
#include "hostagents/zurozira/common/user_authentication.h"

#include <algorithm>
#include <pwd.h>

namespace {

using childtest::ChildTest;
namespace fs = std::filesystem;

constexpr unsigned kTestIterations = 1000; // cheap hashes for tests

class ImpersonationTest : public ChildTest {
protected:
    void SetUp() override
    {
        ChildTest::SetUp();
        // Faults are set through free functions and outlast a single test, so they are cleared on
        // both sides of each one.
        platform::clearFaults();
    }
    void TearDown() override
    {
        // TearDown() runs even when a fatal assertion ended the test early, so a fault set there
        // cannot reach the next test.
        platform::clearFaults();
        ChildTest::TearDown();
    }

    // Domain "." makes a local account. The linuxUser is the system user a child runs as when
    // started under this account. A fatal failure in here ends only this helper, not the test that
    // called it.
    void addAccount(const std::string& domain, const std::string& name, const std::string& password,
                    std::vector<std::string> rights = {}, const std::string& upn = "",
                    const std::string& linuxUser = "")
    {
        platform::AccountRecord record;
        record.domain = domain;
        record.name = name;
        record.rights = std::move(rights);
        record.upn = upn;
        record.linuxUser = linuxUser;
        ASSERT_EQ(platform::createAccount(record, password, kTestIterations), 0u);
    }

    // Reads the account back from the store, so it shows what a grant really saved and not what an
    // impersonator remembers.
    std::vector<std::string> rightsOf(const std::string& domain, const std::string& name)
    {
        platform::AccountRecord record;
        EXPECT_TRUE(platform::readAccount(domain, name, record));
        return record.rights;
    }

    static bool holdsBatchRight(const std::vector<std::string>& rights)
    {
        return std::find(rights.begin(), rights.end(), platform::kBatchLogonRight) != rights.end();
    }
};

// A bare name is looked up in the local domain ".", a backslash splits domain from name, and a
// name with @ is passed whole with no domain and matched by its upn. Domain and name match in any
// case, yet the log keeps the spelling that was typed, as in corp and BOB.
TEST_F(ImpersonationTest, NameFormsPickTheDomain)
{
    addAccount(".", "alice", "pw-a", {platform::kBatchLogonRight});
    addAccount("CORP", "bob", "pw-b", {platform::kBatchLogonRight});
    addAccount("CORP", "carol", "pw-c", {platform::kBatchLogonRight}, "carol@corp.example");

    struct Case {
        const char* user;
        const char* password;
        bool ok;
        const char* debugLine;
    } cases[] = {
        {"alice", "pw-a", true, "WinImpersonator: domain: ., username: alice"},
        {"CORP\\bob", "pw-b", true, "WinImpersonator: domain: CORP, username: bob"},
        {"carol@corp.example", "pw-c", true, "WinImpersonator: domain: [null], username: carol@corp.example"},
        {"corp\\BOB", "pw-b", true, "WinImpersonator: domain: corp, username: BOB"},
        {"bob", "pw-b", false, "WinImpersonator: domain: ., username: bob"}, // not a local account
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user);
        WinImpersonator impersonator;
        platform::TokenHandle token;
        EXPECT_EQ(impersonator.logon(c.user, c.password, &token), c.ok);
        EXPECT_NE(logText().find(c.debugLine), std::string::npos) << logText();
        // The caller's token and the impersonator's own context must both be set on success and
        // both stay empty on failure.
        EXPECT_EQ(static_cast<bool>(token), c.ok);
        EXPECT_EQ(static_cast<bool>(impersonator.logonContext()), c.ok);
        if (c.ok) {
            // The context keeps the name as the caller gave it, so CORP\bob is not cut down to
            // bob.
            EXPECT_EQ(impersonator.logonContext()->userName, c.user);
        }
    }
}

TEST_F(ImpersonationTest, BackslashAndAtTogetherAreRefusedWithoutLogOn)
{
    addAccount("CORP", "bob", "pw-b", {platform::kBatchLogonRight});
    platform::setFault("LogonUser", platform::ERROR_ACCESS_DENIED); // would show up if a log-on were tried
    WinImpersonator impersonator;
    EXPECT_FALSE(impersonator.logon("CORP\\bob@corp", "pw-b"));
    std::string log = logText();
    EXPECT_NE(log.find("WinImpersonator: invalid username CORP\\bob@corp"), std::string::npos);
    EXPECT_EQ(log.find("LogonUser failed"), std::string::npos);
    // The domain line is logged once a name has been split, so its absence shows that the refusal
    // came before that.
    EXPECT_EQ(log.find("WinImpersonator: domain:"), std::string::npos);
}

TEST_F(ImpersonationTest, WrongPasswordFailsWithLogonFailure)
{
    addAccount(".", "alice", "right", {platform::kBatchLogonRight});
    WinImpersonator impersonator;
    EXPECT_FALSE(impersonator.logon("alice", "wrong"));
    // Read straight after the log-on, before another platform call can replace the thread's last
    // error.
    EXPECT_EQ(platform::getLastError(), platform::ERROR_LOGON_FAILURE);
    EXPECT_EQ(impersonator.logonContext(), nullptr);
    EXPECT_NE(logText().find("WinImpersonator: LogonUser failed for user .\\alice, "), std::string::npos) << logText();

    auto authenticator = UserAuthenticatorFactory::instance()->create("alice", "wrong");
    // Taken after the impersonator has logged its failure, so that the last check measures the
    // authenticators alone.
    size_t before = logText().size();
    EXPECT_EQ(authenticator->authenticate(), platform::ERROR_LOGON_FAILURE);
    EXPECT_EQ(UserAuthenticatorFactory::instance()->create("alice", "right")->authenticate(), 0u);
    // An unknown user gets the same code as a wrong password.
    EXPECT_EQ(UserAuthenticatorFactory::instance()->create("nobody", "x")->authenticate(),
              platform::ERROR_LOGON_FAILURE);
    EXPECT_EQ(logText().size(), before); // the authenticator writes nothing
}

// These accounts hold no batch right and still authenticate, so this check does not depend on the
// right as WinImpersonator's log-on does. It returns the error code itself, with 0 for success.
TEST_F(ImpersonationTest, AuthenticatorNameForms)
{
    addAccount(".", "alice", "pw");
    addAccount("CORP", "carol", "pc", {}, "carol@corp.example");
    struct Case {
        const char* user;
        const char* password;
        uint32_t result;
    } cases[] = {
        {"alice", "pw", 0},
        {"ALICE", "pw", 0},
        {"carol@corp.example", "pc", 0},
        {"CORP\\carol", "pc", platform::ERROR_LOGON_FAILURE}, // the name is not split
        {"alice", "", platform::ERROR_LOGON_FAILURE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user);
        Win32Authenticator authenticator(c.user, c.password);
        EXPECT_EQ(authenticator.authenticate(), c.result);
    }
}

// Reads the account files directly to see what is stored. The clear password must not appear, and
// two accounts with the same password must not share a hash.
TEST_F(ImpersonationTest, PasswordsAreStoredOnlyAsSaltedHashes)
{
    addAccount(".", "alice", "Sup3r-Secret");
    addAccount(".", "bob", "Sup3r-Secret");
    fs::path file = root_ / "accounts/local/alice.account";
    std::ifstream in(file);
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_EQ(content.str().find("Sup3r-Secret"), std::string::npos);
    EXPECT_NE(content.str().find("password=pbkdf2-sha256$"), std::string::npos);
    std::ifstream inBob(root_ / "accounts/local/bob.account");
    std::stringstream bob;
    bob << inBob.rdbuf();
    auto hashLine = [](const std::string& t) { return t.substr(t.find("password=")); };
    EXPECT_NE(hashLine(content.str()), hashLine(bob.str())); // salted: same password, different records
    // The mask keeps only the nine permission bits; what must remain is read and write for the
    // owner, 0600.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// The order of the blocks matters. The log is searched for "has been granted" before any grant has
// happened, and the wrong password is tried while lacker still has no right, since the third block
// grants it for good.
TEST_F(ImpersonationTest, BatchRightIsGrantedOnlyWhenTheLogOnNeedsIt)
{
    addAccount(".", "holder", "pw", {platform::kBatchLogonRight});
    addAccount(".", "lacker", "pw");
    addAccount(".", "bystander", "pw");

    // An account that holds the right logs on without the policy being touched.
    {
        WinImpersonator impersonator;
        EXPECT_TRUE(impersonator.logon("holder", "pw"));
        EXPECT_EQ(logText().find("has been granted"), std::string::npos);
    }
    // A wrong password never earns the right.
    {
        WinImpersonator impersonator;
        EXPECT_FALSE(impersonator.logon("lacker", "bad"));
        EXPECT_FALSE(holdsBatchRight(rightsOf(".", "lacker")));
    }
    // Refused for want of the right: granted to this account only, said in the log, then logged on.
    {
        WinImpersonator impersonator;
        EXPECT_TRUE(impersonator.logon("lacker", "pw"));
        EXPECT_TRUE(holdsBatchRight(rightsOf(".", "lacker")));
        // The bystander is in the same state as lacker, so a grant that reached too many accounts
        // would show here.
        EXPECT_FALSE(holdsBatchRight(rightsOf(".", "bystander")));
        std::string log = logText();
        EXPECT_NE(log.find("WinImpersonator: batch log-on of lacker refused for want of SeBatchLogonRight"),
                  std::string::npos);
        EXPECT_NE(log.find("WinImpersonator: user lacker has been granted SeBatchLogonRight"), std::string::npos)
            << log;
    }
    // Granting it again finds it held.
    WinImpersonator impersonator;
    std::string local = ".";
    EXPECT_TRUE(impersonator.grantLogOnAsABatch(&local, "lacker"));
    EXPECT_NE(logText().find("WinImpersonator: user lacker already has SeBatchLogonRight"), std::string::npos);
    // Still one entry: granting a held right succeeds without adding a duplicate.
    EXPECT_EQ(rightsOf(".", "lacker").size(), 1u);
}

// The password is right but the batch right is missing, so each log-on has to go through the
// grant, where one call fails. Because no case succeeds in granting, lacker still lacks the right
// when the next case starts; otherwise the later cases would never reach the call they break.
TEST_F(ImpersonationTest, GrantFailuresStopTheLogOn)
{
    addAccount(".", "lacker", "pw");
    struct Case {
        const char* call;
        const char* line;
    } cases[] = {
        {"LsaOpenPolicy", "WinImpersonator: LsaOpenPolicy failed: "},
        {"LsaEnumerateAccountRights", "WinImpersonator: LsaEnumerateAccountRights failed: "},
        {"LsaAddAccountRights", "WinImpersonator: LsaAddAccountRights failed: "},
        {"LookupAccountName", "WinImpersonator: LookupAccountName(lacker)/1 failed: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        // Drops the previous case's fault, so that only the call named in this case fails.
        platform::clearFaults();
        platform::setFault(c.call, platform::ERROR_ACCESS_DENIED);
        WinImpersonator impersonator;
        EXPECT_FALSE(impersonator.logon("lacker", "pw"));
        EXPECT_EQ(impersonator.logonContext(), nullptr);
        EXPECT_NE(logText().find(c.line), std::string::npos) << logText();
    }
    platform::clearFaults();
    // None of the failed attempts may have left the right behind.
    EXPECT_FALSE(holdsBatchRight(rightsOf(".", "lacker")));

    WinImpersonator impersonator;
    // An empty account name is refused with its own message.
    EXPECT_FALSE(impersonator.grantLogOnAsABatch(nullptr, ""));
    EXPECT_NE(logText().find("WinImpersonator::grantLogOnAsABatch: An invalid account name was provided ''"),
              std::string::npos);
}

// Both faults would make a grant fail, so a successful log-on shows that the grant path was not
// entered. No account is created for this name, and the password is empty.
TEST_F(ImpersonationTest, NetworkServiceNeverTouchesThePolicy)
{
    platform::setFault("LsaOpenPolicy", platform::ERROR_ACCESS_DENIED);
    platform::setFault("LookupAccountName", platform::ERROR_ACCESS_DENIED);
    WinImpersonator impersonator;
    EXPECT_TRUE(impersonator.logon("nt authority\\network service", ""));
    ASSERT_NE(impersonator.token(), nullptr);
    // The built-in account gets a new-credentials log-on, not a batch one, which is why it needs
    // no batch right.
    EXPECT_EQ(impersonator.token()->logonType, platform::kLogonNewCredentials);
    EXPECT_TRUE(impersonator.impersonateNetworkService());
    EXPECT_NE(logText().find("WinImpersonator: Impersonating NT AUTHORITY\\NETWORK SERVICE, GetUserName reports "
                             "NETWORK SERVICE"),
              std::string::npos)
        << logText();
    impersonator.endImpersonation();
    EXPECT_EQ(platform::threadToken(), nullptr);
}

TEST_F(ImpersonationTest, ImpersonateAndEnd)
{
    addAccount(".", "alice", "pw", {platform::kBatchLogonRight});
    {
        WinImpersonator impersonator;
        EXPECT_TRUE(impersonator.logonAndImpersonate("alice", "pw"));
        EXPECT_TRUE(impersonator.logonContext()->impersonating);
        std::string name;
        // Asks the platform who the thread is acting as, which checks the switch itself and not
        // just the impersonator's flag.
        ASSERT_TRUE(platform::getUserName(name));
        EXPECT_EQ(name, "alice");
        EXPECT_NE(logText().find("WinImpersonator: Impersonating alice, GetUserName reports alice"), std::string::npos);
        // Destroying the impersonator ends the impersonation.
    }
    EXPECT_EQ(platform::threadToken(), nullptr);
    EXPECT_NE(logText().find("WinImpersonator: Ending impersonation of alice"), std::string::npos);

    platform::setFault("ImpersonateLoggedOnUser", platform::ERROR_ACCESS_DENIED);
    WinImpersonator failing;
    EXPECT_FALSE(failing.logonAndImpersonate("alice", "pw"));
    // Here the log-on itself worked and only the switch failed; the context is dropped all the
    // same, so no half-finished state is left.
    EXPECT_EQ(failing.logonContext(), nullptr);
    EXPECT_EQ(platform::threadToken(), nullptr);
    EXPECT_NE(logText().find("WinImpersonator: ImpersonateLoggedOnUser, "), std::string::npos);
}

// The profile is loaded after the log-on has produced a token. When loading fails, that token must
// not reach the caller, and the impersonator must be left with nothing to end.
TEST_F(ImpersonationTest, FailedProfileLoadClosesTheToken)
{
    addAccount(".", "alice", "pw", {platform::kBatchLogonRight});
    platform::setFault("LoadUserProfile", platform::ERROR_ACCESS_DENIED);
    WinImpersonator impersonator;
    platform::TokenHandle token;
    EXPECT_FALSE(impersonator.logon("alice", "pw", &token));
    EXPECT_EQ(token, nullptr);
    EXPECT_NE(logText().find("WinImpersonator: LoadUserProfile failed, "), std::string::npos);
    size_t before = logText().size();
    impersonator.endImpersonation();
    // With no impersonation under way, endImpersonation() does nothing and logs nothing.
    EXPECT_EQ(logText().size(), before);
}

TEST_F(ImpersonationTest, ChildStartedAsAnotherUser)
{
    // A wrong password: the start is refused with -2 and nothing is started.
    addAccount(".", "alice", "pw", {platform::kBatchLogonRight});
    ChildProcess refused;
    EXPECT_EQ(refused.start({"/bin/true"}, "alice", "wrong"), -2);
    EXPECT_EQ(refused.getState(), ChildProcess::kNotStarted);
    // After a refused start there is no pipe, so the handle is -1 and readOutput() still reports
    // that nothing was started.
    EXPECT_EQ(refused.getStdoutHandle(), -1);
    std::string text;
    int code = 0;
    EXPECT_EQ(refused.readOutput(text, &code), ChildProcess::kNotStarted);

    // Only the second half needs root; the refused start above is checked on any machine.
    if (::geteuid() != 0 || !::getpwnam("nobody"))
        GTEST_SKIP() << "running a child as another Linux user needs root and the user nobody";
    // The last argument ties worker to the Linux user nobody, whose ids the child must then run
    // with.
    addAccount(".", "worker", "pw", {platform::kBatchLogonRight}, "", "nobody");
    ChildProcessRunner runner(std::vector<std::string>{"/bin/sh", "-c", "id -u; id -g"}, nullptr, nullptr, "worker",
                              "pw");
    EXPECT_EQ(runner.run(0), ChildProcessRunner::kExited);
    struct passwd* nobody = ::getpwnam("nobody");
    // The script prints the user id and then the group id, so both must have been switched. Where
    // nobody is 65534 in both, the output is that number on two lines.
    EXPECT_EQ(runner.output, std::to_string(nobody->pw_uid) + "\n" + std::to_string(nobody->pw_gid) + "\n");
}

} // namespace
