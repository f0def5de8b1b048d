/*
 * Runs CIFS share discovery on a simulated host and checks both the shares it returns and the
 * lines it logs. A test first sets up the inputs, such as the shares in connector.conf and the
 * drives a user has mapped, then builds a service and calls doDiscovery_Impl, with options alone
 * or with an instance name, type and path as well. Configured shares need no account, while mapped
 * drives are listed under the account given in the options. Runs within a test share one log, so
 * the loops clear it before each case.
 */
#include "hostagents/zurozira/das/win_cifs_discovery_service.h"

#include "hostagents/platform/accounts.h"
#include "hostagents/zurozira/das/cifs.h"
#include "hostagents/zurozira/das/tests/das_host.h"
#include "hostagents/zurozira/session/execution_result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using das_testing::kPassword;
using das_testing::kUser;

// Tests look for this line both as expected and as unwanted. With one constant, a changed wording
// cannot let the unwanted checks pass unnoticed.
const char* const kNoUserLine = "WinCifsDiscoveryService: no username provided";
const char* const kInvalidLine = "WinCifsDiscoveryService: Invalid CIFS share in connector.conf: ";

class WinCifsDiscoveryServiceTest : public das_testing::DasHost {
protected:
    // The names of what discovery of all applications found, with the options given.
    std::vector<std::string> discoverAll(const char* options)
    {
        WinCifsDiscoveryService service(nullptr, nullptr);
        ExecutionResult result;
        EXPECT_EQ(service.doDiscovery_Impl(result, 1, options), 0);
        std::vector<std::string> names;
        for (const auto& entity : service.getApplications()) {
            // An entity of another class fails the test here but does not end the loop, so the
            // names of the rest still reach the caller's comparison.
            auto share = std::dynamic_pointer_cast<CIFS>(entity);
            EXPECT_TRUE(share) << entity->getName();
            if (share) {
                EXPECT_EQ(share->getUser(), "") << "a discovered share carries no credentials";
                names.push_back(share->getName());
            }
        }
        return names;
    }
    static std::string credentials(const std::string& user, const std::string& password)
    {
        return "<options username=\"" + user + "\" password=\"" + password + "\"/>";
    }
};

using Names = std::vector<std::string>;

TEST_F(WinCifsDiscoveryServiceTest, ConfiguredSharesAreReportedAndBadEntriesWarnedAbout)
{
    struct Case {
        const char* value;
        Names shares;
        size_t warnings;
    };
    // An empty entry between two others costs no warning, while one at either end costs one. In
    // the fourth value the first entry has a single leading backslash and the second none, so two
    // warnings are due and \\srv\ok alone is left.
    const Case cases[] = {
        {"\\\\srv\\a||\\\\srv\\b", {"\\\\srv\\a", "\\\\srv\\b"}, 0},
        {"\\\\srv\\a|\\\\srv\\b|", {"\\\\srv\\a", "\\\\srv\\b"}, 1},
        {"|\\\\srv\\a", {"\\\\srv\\a"}, 1},
        {"\\srv\\one|srv\\none|\\\\srv\\ok", {"\\\\srv\\ok"}, 2},
        // Listed twice, reported twice.
        {"\\\\srv\\a|\\\\srv\\a", {"\\\\srv\\a", "\\\\srv\\a"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        log_->clear();
        writeConnectorConf(std::string("CifsShares=") + c.value + "\n");
        EXPECT_EQ(discoverAll(nullptr), c.shares);
        EXPECT_EQ(countLogged(kInvalidLine), c.warnings) << logText();
        EXPECT_EQ(countLogged("WinCifsDiscoveryService: CIFS share from connector.conf: "), c.shares.size());
        // Configured shares and no options: nothing is said about credentials.
        EXPECT_FALSE(logged(kNoUserLine));
        EXPECT_TRUE(logged("Begin processing: deepDiscovery 1 options null")) << logText();
    }
}

TEST_F(WinCifsDiscoveryServiceTest, MappedDrivesOfTheUserAreReportedButNotRedirectedOnes)
{
    addShare("srv", "c", "CORP\\alice");
    // The two redirected drives spell the host name in different case, so the filter has to ignore
    // case.
    remember("Z:=\\\\srv\\c\n"
             "Y:=\\\\TSCLIENT\\C\n"
             "X:=\\\\tsclient\\D\n");
    writeConnectorConf("CifsShares=\\\\srv\\conf\n");
    // Names are compared in order: the configured share comes first, then the drive.
    EXPECT_EQ(discoverAll(credentials(kUser, kPassword).c_str()), (Names{"\\\\srv\\conf", "\\\\srv\\c"}));
    EXPECT_TRUE(logged("WinCifsDiscoveryService: Found mapped drive: Z: -> \\\\srv\\c")) << logText();
    EXPECT_FALSE(logged("TSCLIENT\\C -> ")) << logText();
    EXPECT_FALSE(logged("No mapped network drives found"));
    // The thread is back to the agent's own account.
    std::string name;
    // The drives are listed under the user's identity. If that stayed on the thread after the
    // call, later work there would run as alice.
    ASSERT_TRUE(platform::getUserName(name));
    EXPECT_EQ(name.find("alice"), std::string::npos) << name;
}

TEST_F(WinCifsDiscoveryServiceTest, CredentialProblemsAreOnlyLogged)
{
    struct Case {
        std::string configured;
        std::string options;
        const char* line;   // expected in the log
        const char* absent; // not expected
    };
    const Case cases[] = {
        {"", "<options username=\"CORP\\bob\"/>", "WinCifsDiscoveryService: no password for user CORP\\bob",
         kNoUserLine},
        {"\\\\srv\\a", "<options username=\"CORP\\bob\"/>", "CIFS share from connector.conf", "no password for user"},
        {"", "<options/>", kNoUserLine, "no password"},
        {"", "", kNoUserLine, "no password"},
        // A wrong password: the log-on fails, nothing is found and nothing is said about the drives.
        {"", "<options username=\"CORP\\alice\" password=\"wrong\"/>", "Begin processing", "No mapped network drives"},
    };
    // The drive exists in every case, so a count that leaves it out shows that the log-on was not
    // made or failed.
    remember("Z:=\\\\srv\\c\n");
    addShare("srv", "c", "CORP\\alice");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        log_->clear();
        writeConnectorConf("CifsShares=" + c.configured + "\n");
        // An empty string in the table stands for a null options pointer, so the fourth case
        // covers a request without options.
        Names found = discoverAll(c.options.empty() ? nullptr : c.options.c_str());
        EXPECT_EQ(found.size(), c.configured.empty() ? 0u : 1u);
        EXPECT_TRUE(logged(c.line)) << logText();
        EXPECT_FALSE(logged(c.absent)) << logText();
    }
}

TEST_F(WinCifsDiscoveryServiceTest, AFailedDriveListingFindsNoDriveAndEndsTheImpersonation)
{
    addShare("srv", "c", "CORP\\alice");
    remember("Z:=\\\\srv\\c\n");
    writeConnectorConf("CifsShares=\\\\srv\\conf\n");
    // The account is valid, so the run gets past the log-on and fails in the listing itself. The
    // configured share must survive that.
    platform::setFault("WNetOpenEnumW", 5, 1);
    EXPECT_EQ(discoverAll(credentials(kUser, kPassword).c_str()), Names{"\\\\srv\\conf"});
    EXPECT_TRUE(logged("WinNetDrive::enumerate: WNetOpenEnum failed")) << logText();
    // A listing that failed is not an empty one, so the line about no drives must stay out.
    EXPECT_FALSE(logged("No mapped network drives found"));
    std::string name;
    ASSERT_TRUE(platform::getUserName(name));
    EXPECT_EQ(name.find("alice"), std::string::npos) << name;
}

TEST_F(WinCifsDiscoveryServiceTest, NoMappedDriveIsSaidWhenNothingAtAllIsFound)
{
    // The one drive is redirected and therefore dropped. No share is configured here either, so
    // the result is empty and the line about no drives is due.
    remember("Y:=\\\\tsclient\\C\n");
    EXPECT_EQ(discoverAll(credentials(kUser, kPassword).c_str()), Names{});
    EXPECT_TRUE(logged("WinCifsDiscoveryService: No mapped network drives found")) << logText();
}

TEST_F(WinCifsDiscoveryServiceTest, InstanceRequestsOfOtherTypesFindNothing)
{
    struct Case {
        const char* type;
        bool endLine;
        size_t found;
    };
    // The first three types run through to the end line, yet CIFS alone yields the configured
    // share. The last two stop without that line but still return 0, and the lower-case spelling
    // shows that the type is matched with case.
    const Case cases[] = {{"NFS", true, 0},
                          {"FileSystem", true, 0},
                          {"CIFS", true, 1},
                          {"SqlServerWriter", false, 0},
                          {"cifs", false, 0}};
    writeConnectorConf("CifsShares=\\\\srv\\a\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        log_->clear();
        WinCifsDiscoveryService service(nullptr, nullptr);
        ExecutionResult result;
        EXPECT_EQ(service.doDiscovery_Impl(result, 0, "inst", c.type, "C:\\p", nullptr), 0);
        EXPECT_EQ(service.getApplications().size(), c.found);
        EXPECT_TRUE(logged(std::string("Begin processing: deepDiscovery 0 instanceName inst instanceType ") + c.type +
                           " instancePath 'C:\\p' options null"))
            << logText();
        EXPECT_EQ(logged("DasDiscoveryService::doDiscovery_Impl: End processing"), c.endLine) << logText();
    }
}

TEST_F(WinCifsDiscoveryServiceTest, LogLinesHideWholePasswordsWithBlanks)
{
    // The blanks matter: masking that stopped at the first one would leave "word #1" in the log.
    // The user name and the neighbouring attribute must stay readable.
    const std::string options = "<options username=\"CORP\\alice\" password=\"pass word #1\" other=\"kept\"/>";
    discoverAll(options.c_str());
    WinCifsDiscoveryService service(nullptr, nullptr);
    ExecutionResult result;
    service.doDiscovery_Impl(result, 1, "inst", "CIFS", "", options.c_str());
    std::string text = logText();
    EXPECT_EQ(text.find("pass word"), std::string::npos) << text;
    EXPECT_EQ(text.find("word #1"), std::string::npos) << text;
    EXPECT_EQ(text.find("#1"), std::string::npos) << text;
    EXPECT_NE(text.find("other=\"kept\""), std::string::npos) << text;
    EXPECT_NE(text.find("CORP\\alice"), std::string::npos) << text;
}

} // namespace
