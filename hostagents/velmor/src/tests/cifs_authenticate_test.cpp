/*
 * Drives the process-wide CifsAuthenticate object through connect(), impersonate() and
 * disconnect() against a simulated platform whose shares and accounts belong to the test. The
 * fixture builds the share, options() fills the options for one attempt, and connect() is then
 * judged by its return code, the log, the logon token and the platform's list of temporary
 * connections. The last test runs whole jobs through VelmorCommand instead. The authenticator and
 * the options are singletons that outlive a test, so both have to be reset before each new
 * attempt.
 */
#include "hostagents/velmor/src/cifs_authenticate.h"

#include "hostagents/platform/accounts.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/network_connections.h"
#include "hostagents/velmor/src/testing/scripted_work_producer.h"
#include "hostagents/velmor/src/velmor_command.h"
#include "hostagents/velmor/src/testing/fresh_options.h"
#include "hostagents/velmor/src/velmor_options.h"
#include "hostagents/velmor/win/platform_state.h"
#include "hostagents/velmor/win/testing/platform_root_fixture.h"
#include "hostagents/zurozira/common/protected_values.h"
#include "hostagents/zurozira/core/testing/log_capture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The share \\filer\vol (a folder under unc/) that accepts the local account "backup" with the password "pw".
class CifsAuthenticateTest : public VelmorPlatformRoot {
protected:
    // The base fixture goes first, so that the folders and the account are added to the root it
    // has prepared.
    void SetUp() override
    {
        VelmorPlatformRoot::SetUp();
        fs::create_directories(root_ + "/unc/filer/vol/dir");
        fs::create_directories(root_ + "/network/shares/filer");
        // The share lists the user by name only. The password belongs to the account created
        // below, so the share entry and the account must use the same name.
        std::ofstream(root_ + "/network/shares/filer/vol.conf") << "users=backup\n";
        platform::AccountRecord account;
        account.name = "backup";
        ASSERT_EQ(platform::createAccount(account, "pw", 1000), 0u);
    }

    // Undoes the setup in reverse: the singletons are reset while the platform root still stands,
    // and the base fixture goes last. Otherwise a connection or password would carry over into the
    // next test.
    void TearDown() override
    {
        CifsAuthenticate::instance()->resetForTesting();
        VelmorOptions::release();
        VelmorPlatformRoot::TearDown();
    }

    // Prepares one connection attempt and may be called several times in a test. It releases the
    // old options first, so a pointer to them taken before the call must not be used afterwards.
    void options(const std::string& source, const std::string& target, const std::string& user,
                 const std::string& password)
    {
        VelmorOptions::release();
        CifsAuthenticate::instance()->resetForTesting();
        VelmorOptions* options = VelmorOptions::instance();
        // Widens character by character, which is right for ASCII paths only.
        options->sourcePath = std::wstring(source.begin(), source.end());
        options->targetPath = std::wstring(target.begin(), target.end());
        options->userName = user;
        // An empty password is stored empty and not encrypted, because one case below depends on
        // the job having no password at all.
        options->password = password.empty() ? std::string() : encryptString(password);
        // Switched on here so that a test can tell that connect() switched it off.
        platformStateForTesting().privilegesEnabled = true;
    }
};

TEST_F(CifsAuthenticateTest, ConnectsToTheShareSideUnderTheNetworkServiceLogon)
{
    CifsAuthenticate& cifs = *CifsAuthenticate::instance();
    // Only the target is a share here, so share() has to come from the target side; the next test
    // puts the share on the source side.
    options("C:\\data", "\\\\filer\\vol\\dir", "backup", "pw");
    core_testing::LogCapture log;
    EXPECT_EQ(cifs.connect(), 0) << log.text();
    EXPECT_EQ(cifs.share(), "\\\\filer\\vol\\dir");
    EXPECT_TRUE(cifs.connected());
    EXPECT_TRUE(cifs.impersonator().token()) << "the threads impersonate the logon";
    EXPECT_FALSE(platformState().privilegesEnabled);
    EXPECT_NE(log.text().find("CIFS share detected: \\\\filer\\vol\\dir [backup]"), std::string::npos);
    // The connection is made to the full path with its folder, not just to \\filer\vol.
    EXPECT_EQ(platform::temporaryConnections(), std::vector<std::string>{"\\\\filer\\vol\\dir"});
    EXPECT_EQ(cifs.impersonate(), 0);
    // Checked after impersonate(), so the log of that call is covered too.
    EXPECT_EQ(log.text().find("pw"), std::string::npos) << "the password is never logged";

    cifs.disconnect();
    EXPECT_TRUE(platform::temporaryConnections().empty());
    cifs.disconnect(); // nothing the second time
    EXPECT_EQ(log.text().find("WNetCancelConnection2 for"), std::string::npos) << log.text();
}

TEST_F(CifsAuthenticateTest, WhatCountsAsAShareAndWhenNothingIsConnected)
{
    const struct {
        const char* source;
        const char* target;
        const char* password;
        std::string share;
        bool connected;
    } cases[] = {
        {"\\\\?\\UNC\\filer\\vol", "C:\\data\\stage", "pw", "\\\\filer\\vol", true},
        {"\\\\?\\C:\\data", "C:\\data\\stage", "pw", "", false},
        {"\\\\.\\PhysicalDrive0", "C:\\data\\stage", "pw", "", false},
        {"\\\\filer\\vol", "C:\\data\\stage", "", "\\\\filer\\vol", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        options(c.source, c.target, "backup", c.password);
        core_testing::LogCapture log;
        EXPECT_EQ(CifsAuthenticate::instance()->connect(), 0) << log.text();
        EXPECT_EQ(CifsAuthenticate::instance()->share(), c.share);
        EXPECT_EQ(CifsAuthenticate::instance()->connected(), c.connected);
        // In these cases a token exists exactly when a connection does. The fallback in the next
        // test is the exception.
        EXPECT_EQ(static_cast<bool>(CifsAuthenticate::instance()->impersonator().token()), c.connected);
        // Gives 0 without a token as well, so a thread can call it without asking first whether
        // there is a logon.
        EXPECT_EQ(CifsAuthenticate::instance()->impersonate(), 0);
    }
}

TEST_F(CifsAuthenticateTest, FailuresGive26AndTheFallbackWithoutImpersonation)
{
    CifsAuthenticate& cifs = *CifsAuthenticate::instance();
    options("\\\\filer\\vol", "C:\\data\\stage", "backup", "wrong");
    {
        core_testing::LogCapture log;
        EXPECT_EQ(cifs.connect(), 26);
        EXPECT_NE(log.text().find("CifsAuthenticate::connect(\\\\filer\\vol, backup) failed: "), std::string::npos)
            << log.text();
        EXPECT_FALSE(cifs.connected());
    }
    // Either step of the logon may fail. Both give the same code as a wrong password and must
    // leave no connection behind.
    for (const char* fault : {"LogonUser", "ImpersonateLoggedOnUser"}) {
        SCOPED_TRACE(fault);
        options("\\\\filer\\vol", "C:\\data\\stage", "backup", "pw");
        platform::setFault(fault, 5);
        core_testing::LogCapture log;
        EXPECT_EQ(cifs.connect(), 26) << log.text();
        // Cleared inside the loop, so that the next round fails only at its own step.
        platform::clearFaults();
        EXPECT_TRUE(platform::temporaryConnections().empty());
    }

    // A network-service session the share does not know: mapped again as the process itself, which holds no
    // token; the connection is still undone at the end, or the credentials would stay mapped.
    options("\\\\filer\\vol", "C:\\data\\stage", "backup", "pw");
    // The last argument limits the fault to one call: the first mapping fails, the repeated one
    // goes through, and connect() can still give 0.
    platform::setFault("WNetAddConnection2A", platform::ERROR_NO_SUCH_LOGON_SESSION, 1);
    core_testing::LogCapture log;
    EXPECT_EQ(cifs.connect(), 0) << log.text();
    EXPECT_NE(log.text().find("WinNetDrive succeeded after dropping impersonation"), std::string::npos);
    // There is a connection but no token, so cleanup must not take a missing token to mean that
    // nothing is mapped.
    EXPECT_FALSE(cifs.impersonator().token());
    EXPECT_EQ(platform::temporaryConnections().size(), 1u);
    cifs.disconnect();
    EXPECT_TRUE(platform::temporaryConnections().empty());
}

TEST_F(CifsAuthenticateTest, EveryWayOutOfAJobUndoesTheConnection)
{
    fs::create_directories(hostFile("stage"));
    // Three ways to end a job: a missing start path, which gives 48 with no copy result scripted,
    // a copy that ends with 40, and a copy that succeeds. The scripted code comes back as the exit
    // code of the job.
    const struct {
        std::vector<std::string> more;
        std::vector<int32_t> codes;
        int exitCode;
    } cases[] = {
        {{"--start", "\\\\filer\\vol\\gone", "--fail-on-missing-startpath"}, {}, 48},
        {{}, {40}, 40},
        {{}, {0}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.exitCode);
        CifsAuthenticate::instance()->resetForTesting();
        std::vector<std::string> args = {"--source",   "\\\\filer\\vol", "--target",   "C:\\data\\stage",
                                         "--username", "backup",         "--password", encryptString("pw")};
        args.insert(args.end(), c.more.begin(), c.more.end());
        VelmorOptions* options = &loadFreshOptions(args);
        core_testing::LogCapture log;
        // The callback looks at the connections from inside the copy. A job that disconnected too
        // early would pass the check after the job but fail here.
        CopyScript script{
            c.codes,
            [](size_t) { EXPECT_EQ(platform::temporaryConnections().size(), 1u) << "connected while copying"; },
            {}};
        {
            // The inner scope destroys the command before the connections are counted, so the
            // check covers whatever its destructor does as well.
            VelmorCommand command(options, &options->statistics);
            command.setProducerFactory(script.factory());
            EXPECT_EQ(command.runJob(), c.exitCode) << log.text();
        }
        EXPECT_TRUE(platform::temporaryConnections().empty()) << log.text();
        // Without this line, a job that never looked at the share would also pass the empty list
        // above.
        EXPECT_NE(log.text().find("CIFS share detected"), std::string::npos) << log.text();
    }
}

} // namespace
