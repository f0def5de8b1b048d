/*
 * Checks the host probes of the Oracle agent: finding services, homes, bases, the SQL*Plus
 * release, the grid user and a user's shell, and removing a clustered database. The fixture maps
 * Windows paths such as C:\app to folders under a test root, where tests place scripts, tools and
 * inventory files before calling a probe. Output arguments start with a marker such as
 * "untouched", so a test sees both the result and whether the argument was written. Some tests ask
 * the real machine for its processes and users, and one goes on past its refusal checks only as
 * root.
 */
#include "hostagents/zurozira/oracle/oracle_host_probes.h"

#include "hostagents/platform/accounts.h"
#include "hostagents/platform/service_control_manager_impl.h"
#include "hostagents/zurozira/oracle/oracle_util.h"
#include "hostagents/zurozira/oracle/tests/oracle_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <fcntl.h>
#include <pwd.h>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using oracle_testing::fileText;

// The Windows form of the folder that home() names under the test root. Tests pass this text to
// the probes and write files through home(), so the two must be changed together.
constexpr const char* kHome = "C:\\app\\oracle\\product\\19.0.0\\dbhome_1";

using oracle_testing::RunningServices;

class OracleHostProbesTest : public oracle_testing::OracleHost {
protected:
    // A manager installed by a test is a local of its body and is already destroyed here, so the
    // global pointer has to be dropped before anything asks for services again.
    void TearDown() override
    {
        platform::setServiceControlManager(nullptr);
        OracleHost::TearDown();
    }
    // The ASSERT leaves just this helper when it fails, not the calling test, which goes on with
    // the service missing.
    static void registerService(const std::string& name)
    {
        platform::ServiceConfig config;
        config.name = name;
        config.binaryPath = "\"C:\\app\\oracle\\product\\19.0.0\\dbhome_1\\bin\\ORACLE.EXE\" " + name;
        ASSERT_EQ(platform::serviceControlManager().createService(config), 0u) << name;
    }
    fs::path drive() const { return root_.path() / "drives/C"; }
    fs::path home() const { return drive() / "app/oracle/product/19.0.0/dbhome_1"; }
    // The home's inventory with one list of properties per entry.
    void writeInventory(const std::vector<std::string>& lists)
    {
        fs::create_directories(home() / "inventory/ContentsXML");
        // Opening the stream truncates the file, so a second call replaces the earlier inventory
        // instead of adding to it.
        std::ofstream out(home() / "inventory/ContentsXML/oraclehomeproperties.xml");
        out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<HOME_PROPERTIES>\n";
        // Entries go in unescaped, so callers pass finished PROPERTY elements.
        for (const std::string& list : lists)
            out << "<PROPERTY_LIST>" << list << "</PROPERTY_LIST>\n";
        out << "</HOME_PROPERTIES>\n";
    }
    void writeExecutableScript(const std::string& name, const std::string& text)
    {
        writeScript(name, text);
        // A script that is to be run needs the execute bit; data files such as the .ora ones go
        // through writeScript alone.
        fs::permissions(scripts() / name, fs::perms::owner_all);
    }
};

TEST_F(OracleHostProbesTest, TheInstalledDiscoveryScriptListsTheRegisteredOracleServices)
{
    for (const char* name : {"OracleServiceORCL", "OracleServiceTEST", "OracleServiceDB_1", "OracleService",
                             "oracleservicelow", "OracleVssWriterORCL", "Spooler"})
        registerService(name);
    // Two entries stand in the list beforehand: the probe must append to them, and the ORCL it
    // finds is added again rather than merged.
    std::vector<std::string> sids = {"KEEP", "ORCL"};
    EXPECT_EQ(0, listOracleServices(sids));
    // The order of the listing is not part of the contract, so the added part is sorted and the
    // first two entries stay where they were.
    std::sort(sids.begin() + 2, sids.end());
    // OracleServiceDB_1 gives DB, cut at the underscore. The bare OracleService, the lower-case
    // name, the VSS writer and Spooler give nothing.
    EXPECT_EQ(sids, (std::vector<std::string>{"KEEP", "ORCL", "DB", "ORCL", "TEST"}));
}

TEST_F(OracleHostProbesTest, ServicesAreReadAsWordsOfTheScriptsOutput)
{
    struct Case {
        const char* name;
        const char* script;
        std::vector<std::string> sids;
    } cases[] = {
        {"words", "printf 'OracleServiceORCL\\r\\n  OracleServiceTEST, (OracleServiceDB_1)\\nOracleService\\n'",
         {"ORCL", "TEST", "DB"}},
        {"case counts", "echo oracleserviceorcl ORACLESERVICEX OracleService-A", {}},
        {"failing script", "echo OracleServiceORCL; exit 1", {}},
        {"nothing", "true", {}},
    };
    // The discovery script is replaced in each round by a shell script with fixed output, so the
    // parsing is tested apart from the services registered.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeExecutableScript("disc.bat", std::string("#!/bin/sh\n") + c.script + "\n");
        std::vector<std::string> sids;
        // The result is 0 even when the script exits with 1. Its output is then dropped, so a
        // caller can't tell a failed script from a host without services.
        EXPECT_EQ(0, listOracleServices(sids));
        EXPECT_EQ(c.sids, sids);
    }
}

TEST_F(OracleHostProbesTest, AnInstanceRunsWhenItsServiceRunsWhateverTheCaseOfItsSid)
{
    registerService("OracleServiceORCL");
    registerService("OracleServiceTEST");
    // The manager reports one running service, in lower case, while the registered name has ORCL
    // in capitals. TEST is registered but stopped, and NONE is not registered at all.
    RunningServices manager({"oracleserviceorcl"});
    platform::setServiceControlManager(&manager);
    struct Case {
        const char* sid;
        bool running;
    } cases[] = {{"ORCL", true}, {"orcl", true}, {"TEST", false}, {"NONE", false}, {"ORCL & x", false}, {"", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sid);
        // The three calls have to agree, whatever user and flag are passed.
        EXPECT_EQ(c.running, OracleUtil::isOracleServiceRunning(c.sid, ""));
        EXPECT_EQ(c.running, OracleUtil::isInstanceRunning(c.sid, "", "", false));
        EXPECT_EQ(c.running, OracleUtil::isInstanceRunning(c.sid, "", "oracle", true));
    }
}

TEST_F(OracleHostProbesTest, TheOracleHomeIsReadFromTheInstancesFile)
{
    // The line end of the file must not become part of the home, hence the CR LF here.
    writeScript("ORCL_oraclehome.ora", std::string(kHome) + "\r\n");
    std::string output = "untouched";
    EXPECT_EQ(0, readOracleHomeFile("ORCL", output));
    EXPECT_EQ(kHome, output);
    // An instance without a file is no error: the result is 0 and the output keeps its old value,
    // so 0 alone doesn't say that a home was found.
    output = "untouched";
    EXPECT_EQ(0, readOracleHomeFile("TEST", output));
    EXPECT_EQ("untouched", output);
    // The file exists one level above the scripts folder. If a SID with path parts were followed,
    // the probe would return "outside" instead of merely failing to find a file.
    std::ofstream(scripts() / "../x_oraclehome.ora") << "outside";
    for (const char* sid : {"..\\x", "../x", "a:b"}) {
        SCOPED_TRACE(sid);
        EXPECT_EQ(-1, readOracleHomeFile(sid, output));
        EXPECT_EQ("untouched", output);
    }
    EXPECT_NE(std::string::npos, log_.text().find("readOracleHomeFile: refusing the SID '..\\x'")) << log_.text();
}

TEST_F(OracleHostProbesTest, TheOracleBaseIsTheInventorysExistingOracleBase)
{
    std::string base = "untouched";
    EXPECT_FALSE(readOracleBase(kHome, base));
    EXPECT_EQ("untouched", base);

    // The base counts only if its folder exists, so C:\app\oracle is created before the inventory
    // names it.
    fs::create_directories(drive() / "app/oracle");
    writeInventory({"<PROPERTY NAME=\"ORACLE_HOME_NAME\" VAL=\"OraDB19Home1\"/>"
                    "<PROPERTY NAME=\"ORACLE_BASE\" VAL=\"C:\\app\\oracle\"/>"});
    EXPECT_TRUE(readOracleBase(kHome, base));
    EXPECT_EQ("C:\\app\\oracle", base);

    writeInventory({"<PROPERTY NAME=\"ORACLE_BASE\" VAL=\"C:\\app\\gone\"/>"});
    // A base whose folder is missing gives false but is still written to the output. Callers must
    // go by the result, not by the text.
    EXPECT_FALSE(readOracleBase(kHome, base));
    EXPECT_EQ("C:\\app\\gone", base);

    // A later list may still name an existing base.
    writeInventory({"<PROPERTY NAME=\"ORACLE_BASE\" VAL=\"\"/>",
                    "<PROPERTY NAME=\"ORACLE_BASE\" VAL=\"C:\\app\\oracle\"/>"});
    EXPECT_TRUE(readOracleBase(kHome, base));
    EXPECT_EQ("C:\\app\\oracle", base);

    // An empty or unparsable inventory gives false and, unlike a missing folder, leaves the output
    // alone.
    for (const char* text : {"", "not xml"}) {
        SCOPED_TRACE(text);
        std::ofstream(home() / "inventory/ContentsXML/oraclehomeproperties.xml", std::ios::trunc) << text;
        base = "untouched";
        EXPECT_FALSE(readOracleBase(kHome, base));
        EXPECT_EQ("untouched", base);
    }
}

TEST_F(OracleHostProbesTest, TheSqlPlusReleaseAndTheNlsDataFolder)
{
    std::string version;
    EXPECT_EQ(0, getSqlplusVersion(version));
    EXPECT_EQ("Release 19.0.0.0.0 - Production", version);
    // The lower-case word in the banner is no release, and below a nonzero exit code outweighs a
    // banner that does hold one.
    writeTool("sqlplus", "echo 'SQL*Plus: no release here'");
    EXPECT_EQ(-1, getSqlplusVersion(version));
    writeTool("sqlplus", "echo 'Release 1'; exit 3");
    EXPECT_EQ(-1, getSqlplusVersion(version));

    // The path is empty until the folder exists; then it is the home as passed in, joined with
    // forward slashes.
    EXPECT_EQ("", OracleUtil::getNlsDataPath(kHome));
    fs::create_directories(home() / "nls/data");
    EXPECT_EQ(std::string(kHome) + "/nls/data", OracleUtil::getNlsDataPath(kHome));
}

TEST_F(OracleHostProbesTest, TheGridUserOwnsTheRunningAsmMonitor)
{
    // Processes are shared by the whole machine, so the lock is held for the full test: a monitor
    // started by another test would break the check that none runs.
    oracle_testing::AsmMonitorLock alone;
    std::string user = "untouched";
    ASSERT_FALSE(findGridUser(user)) << "an ASM instance runs on this machine";
    EXPECT_EQ("untouched", user);

    // Kept outside the block so that the checks run once the monitor object is gone.
    bool found = false;
    {
        oracle_testing::AsmMonitorProcess monitor;
        ASSERT_TRUE(monitor.running());
        found = findGridUser(user);
    }
    ASSERT_TRUE(found);
    // The monitor is started by this process, so its owner must be the current user.
    const struct passwd* self = ::getpwuid(::getuid());
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(self->pw_name, user);
}

TEST_F(OracleHostProbesTest, TheLoginShellComesFromTheUserDatabase)
{
    const struct passwd* self = ::getpwuid(::getuid());
    ASSERT_NE(self, nullptr);
    // The expectation is worked out from the machine's own user entry, so the test holds for
    // either kind of shell; the search for csh matches tcsh too.
    const bool cShell = std::string(self->pw_shell).find("csh") != std::string::npos;
    EXPECT_EQ(cShell, OracleUtil::getUserShell(self->pw_name));
    EXPECT_FALSE(OracleUtil::getUserShell("no-such-user-here"));
    EXPECT_FALSE(OracleUtil::getUserShell(""));
}

TEST_F(OracleHostProbesTest, TheClusteredDatabaseIsStoppedAndRemovedAsTheAccountWithItsEnvironment)
{
    // The record of each srvctl run: its arguments, its account and its Oracle environment.
    // PATH shows up to the home's bin, which comes first.
    writeTool("srvctl", "printf '%s|%s|%s|%s|%s|%s|%s\\n' \"$*\" \"$USERNAME\" \"${ORACLE_BASE-unset}\" \"$ORACLE_SID\" "
                        "\"$ORACLE_HOME\" \"${ORA_NLS10-unset}\" \"${PATH%%/bin:*}\" >> \"$ZUROZIRA_PLATFORM_ROOT/srvctl.txt\"");
    const fs::path record = root_.path() / "srvctl.txt";

    EXPECT_EQ(-1, OracleUtil::writeOracleEnvScript(kHome, "nobody-here", "ORCL", "pw"));
    EXPECT_EQ(-1, OracleUtil::writeOracleEnvScript(kHome, "", "ORCL & x"));
    // srvctl appends to the record whenever it runs, so a missing record proves that neither
    // refused call got as far as the tool.
    EXPECT_FALSE(fs::exists(record));
    EXPECT_NE(std::string::npos, log_.text().find("runCommandAsUser: the account nobody-here cannot log on"))
        << log_.text();
    EXPECT_NE(std::string::npos, log_.text().find("refusing the database name 'ORCL & x'")) << log_.text();

    // The checks above need no second user and have already run when the test is skipped here.
    if (::geteuid() != 0)
        GTEST_SKIP() << "starting a child as another user needs root";
    platform::AccountRecord oracle;
    oracle.name = "oracle";
    oracle.linuxUser = "nobody";
    ASSERT_EQ(platform::createAccount(oracle, "0ra pw", 1000), 0u);
    // The child runs as nobody, who must be able to reach the tool and to create the record in the
    // root folder.
    fs::permissions(root_.path(), fs::perms::all);
    fs::permissions(tools(), fs::perms::all);
    fs::permissions(tools() / "srvctl", fs::perms::all);

    // Without a base or NLS data in the home, neither variable is set.
    EXPECT_EQ(0, OracleUtil::writeOracleEnvScript(kHome, "oracle", "ORCL", "0ra pw"));
    const std::string bare = std::string("|oracle|unset|ORCL|") + kHome + "|unset|" + kHome + "\n";
    // The order counts: the database is stopped first and then removed, both with the same
    // environment.
    EXPECT_EQ("stop database -d ORCL -f" + bare + "remove database -d ORCL -f" + bare, fileText(record));
    // The tool appends, so the old lines must go before the next comparison.
    fs::remove(record);

    fs::create_directories(drive() / "app/oracle");
    writeInventory({"<PROPERTY NAME=\"ORACLE_BASE\" VAL=\"C:\\app\\oracle\"/>"});
    fs::create_directories(home() / "nls/data");
    // No password is passed this time, and the run as the account still succeeds.
    EXPECT_EQ(0, OracleUtil::writeOracleEnvScript(kHome, "oracle", "ORCL"));
    const std::string full = std::string("|oracle|C:\\app\\oracle|ORCL|") + kHome + "|" + kHome + "/nls/data|" +
                             kHome + "\n";
    EXPECT_EQ("stop database -d ORCL -f" + full + "remove database -d ORCL -f" + full, fileText(record));
    // Only the children saw the variables.
    EXPECT_EQ(std::getenv("ORACLE_SID"), nullptr);
    EXPECT_EQ(std::getenv("ORA_NLS10"), nullptr);

    // The removal's failure is the answer; the stop's is not.
    writeTool("srvctl", "case \"$1\" in remove) exit 2;; esac");
    // The tool has just been rewritten, so its mode is opened again for nobody.
    fs::permissions(tools() / "srvctl", fs::perms::all);
    EXPECT_EQ(-1, OracleUtil::writeOracleEnvScript(kHome, "oracle", "ORCL"));
    writeTool("srvctl", "case \"$1\" in stop) exit 2;; esac");
    fs::permissions(tools() / "srvctl", fs::perms::all);
    EXPECT_EQ(0, OracleUtil::writeOracleEnvScript(kHome, "oracle", "ORCL"));
}

} // namespace
