// The ASM switch against recording fakes of the ASM restore scripts, placed where the agent's "/tal" lies.
#include "hostagents/zurozira/oracle/oracle_asm_switch_service.h"
#include "hostagents/zurozira/oracle/oracle_host_probes.h"
#include "asm_host.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using oracle_testing::fileText;
using oracle_testing::holdsText;
namespace fs = std::filesystem;

constexpr const char* kSwitchHome = "/u01/app/oracle/product/19c";

// Both scripts start as fakes that only record their call and succeed; a test that needs a failure
// writes its own over them.
class AsmSwitchTest : public oracle_testing::AsmHost {
protected:
    void SetUp() override
    {
        AsmHost::SetUp();
        writeSwitchScript("ASMOracleRestore.sh", "");
        writeSwitchScript("ASMOracleRestoreDG.sh", "");
    }

    // The leading slash is dropped because joining an absolute path with the filesystem library
    // would discard drive() and create the folder on the real host.
    void makeNlsData() { fs::create_directories(drive() / (std::string(kSwitchHome).substr(1) + "/nls/data")); }

    static std::shared_ptr<RACInstance> rac(const std::string& name, int32_t number, const std::string& host)
    {
        return std::make_shared<RACInstance>(name, number, host, "10.0.0." + std::to_string(number));
    }
    // The defaults describe a standalone database without an archive mount. The database name ORCL
    // and the SID ORCL1 differ on purpose in the expected texts: the script's environment must
    // carry ORCL1.
    static OracleASMSwitchService service(const std::string& archiveMount = "", const std::string& recoveryTime = "",
                                          bool standalone = true,
                                          OracleASMSwitchService::RACInstanceList instances = {})
    {
        return OracleASMSwitchService("ORCL", "ORCL1", kSwitchHome, "oracle", "grid", "DATA", archiveMount,
                                      recoveryTime, standalone, "", std::move(instances));
    }
};

// Compares the prefix as exact text, since the order matters: PATH is built from $ORACLE_HOME and
// so has to come after the piece that sets it.
TEST_F(AsmSwitchTest, ThePrefixIsOfTheUsersShellAndEveryPieceEndsWithASemicolon)
{
    const std::string bourne =
        std::string("ORACLE_SID=ORCL1;export ORACLE_SID;ORACLE_HOME=") + kSwitchHome + ";export ORACLE_HOME;";
    const std::string bournePath = "PATH=$ORACLE_HOME/bin:$PATH;export PATH;TAL_MAN_SWITCH=true;export TAL_MAN_SWITCH;";
    const std::string nls = std::string(kSwitchHome) + "/nls/data";
    const std::string cshell = std::string("setenv ORACLE_SID ORCL1;setenv ORACLE_HOME ") + kSwitchHome + ";";
    const std::string cshellPath = "setenv PATH ${ORACLE_HOME}/bin:${PATH};setenv TAL_MAN_SWITCH true;";
    // The offset is written only when it is above zero and only for the Bourne form: 5 adds
    // imageLogOffset=5, while 0 and -3 add nothing, and the C shell form leaves out even 5.
    // ORA_NLS10 appears in both forms, but only when the home has an nls/data folder.
    const struct {
        bool cShell;
        int32_t offset;
        bool nlsData;
        std::string prefix;
    } cases[] = {
        {false, 0, false, bourne + bournePath},
        {false, 5, false, bourne + bournePath + "imageLogOffset=5;export imageLogOffset;"},
        {false, -3, false, bourne + bournePath},
        {false, 0, true, bourne + "ORA_NLS10=" + nls + ";export ORA_NLS10;" + bournePath},
        {true, 5, false, cshell + cshellPath},
        {true, 0, true, cshell + "setenv ORA_NLS10 " + nls + ";" + cshellPath},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prefix);
        // Removes the nls/data folder of an earlier case, which would otherwise bring ORA_NLS10
        // into this one.
        fs::remove_all(drive() / "u01");
        if (c.nlsData)
            makeNlsData();
        OracleASMSwitchService switcher = service();
        switcher.setImageLogOffset(c.offset);
        // Text already in the string has to survive, which shows that the prefix is appended and
        // does not replace it.
        std::string command = "kept;";
        switcher.buildEnvPrefix(kSwitchHome, "ORCL1", c.cShell, command);
        EXPECT_EQ("kept;" + c.prefix, command);
        if (c.cShell)
            continue;
        // The Bourne form followed by a command is a valid shell line.
        const fs::path line = root_.path() / "line.sh";
        std::ofstream(line) << command << "echo done\n";
        // With -n the shell only parses the line and runs nothing, so the test's own environment
        // is left alone.
        EXPECT_EQ(0, std::system(("sh -n '" + line.string() + "'").c_str()));
    }

    // The shell is the user's own login shell.
    const std::string self = oracle_testing::ownLinuxUser();
    std::string byUser, byShell;
    OracleASMSwitchService switcher = service();
    // The prefix is built once from the user's name and once from the shell looked up for that
    // name; both ways have to agree.
    switcher.buildEnvPrefix(kSwitchHome, "ORCL1", self, byUser);
    switcher.buildEnvPrefix(kSwitchHome, "ORCL1", OracleUtil::getUserShell(self), byShell);
    EXPECT_EQ(byShell, byUser);
}

// The number in ASM_NODE is the position after sorting, counted from 1, and not the instance's own
// number: instances 9 and 5 become ASM_NODE2 and ASM_NODE1. A refused host name leaves no gap, so
// h2 of instance 2 is written as ASM_NODE1 once its three neighbours are dropped. The last line
// has no line break.
TEST_F(AsmSwitchTest, TheNodeFileListsTheInstancesByNumberAndOnlyRealHostNames)
{
    const struct {
        OracleASMSwitchService::RACInstanceList instances;
        std::string file;
    } cases[] = {
        {{rac("orcl3", 3, "h3"), rac("orcl1", 1, "h1"), rac("orcl2", 2, "h2")},
         "ASM_NODE1:h1\nASM_NODE2:h2\nASM_NODE3:h3"},
        {{rac("orcl9", 9, "db9.example.com"), rac("orcl5", 5, "db5")}, "ASM_NODE1:db5\nASM_NODE2:db9.example.com"},
        {{}, ""},
        {{rac("a", 1, "h1\nASM_NODE9:evil"), rac("b", 2, "h2"), rac("c", 3, "h 3"), rac("d", 4, "-h4")},
         "ASM_NODE1:h2"},
        // Equal numbers keep the request's order.
        {{rac("x", 1, "second"), rac("y", 0, "first"), rac("z", 1, "third")},
         "ASM_NODE1:first\nASM_NODE2:second\nASM_NODE3:third"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // Old text is put in first so that the case without instances shows the file being emptied
        // and not merely left alone.
        std::ofstream(asmRestore() / "asm_node_config.conf") << "old content\n";
        OracleASMSwitchService switcher = service("", "", false, c.instances);
        EXPECT_EQ(0, switcher.asmSwitch());
        EXPECT_EQ(c.file, fileText(asmRestore() / "asm_node_config.conf"));
    }
    // The log is not cleared between the cases, so these lines may come from any of them; orcl3 on
    // h3 is from the first.
    EXPECT_TRUE(holdsText(log_.text(), "OracleASMSwitchService::asmSwitch create node_config_file "
                                       "/tal/tal_scripts/asmrestore/asm_node_config.conf"));
    EXPECT_TRUE(holdsText(log_.text(), "OracleASMSwitchService::asmSwitch rac-instance orcl3 on h3"));
}

// Each expected run has two lines: the script's name with the count of its arguments and each one
// in brackets, then the variables it saw. The brackets show where a word begins and ends, which
// the logged command line cannot.
TEST_F(AsmSwitchTest, TheScriptGetsItsArgumentsAsWordsAndTheVariablesInItsEnvironment)
{
    makeNlsData();
    const std::string env = std::string("SID=ORCL1 HOME=") + kSwitchHome + " NLS=" + kSwitchHome +
                            "/nls/data PATH=" + kSwitchHome + " SWITCH=true OFFSET=";
    // These four arguments and the yes or no for standalone are passed in each case, which gives
    // the count of 5. A mount makes it 6, and a recovery time together with a mount makes it 7.
    const std::string fixed = std::string(" [") + kSwitchHome + "] [DATA] [oracle] [grid]";
    const struct {
        std::string archiveMount;
        std::string recoveryTime;
        bool standalone;
        bool standby;
        int32_t offset;
        std::string run;
        std::string logged;
    } cases[] = {
        {"", "", true, false, 0, "ASMOracleRestore.sh 5" + fixed + " [yes]\n" + env + "unset\n",
         "/tal/tal_scripts/asmrestore/ASMOracleRestore.sh " + std::string(kSwitchHome) + " DATA oracle grid yes\n"},
        // Without a mount the recovery time is not handed on.
        {"", "20240102030405", false, false, 7, "ASMOracleRestore.sh 5" + fixed + " [no]\n" + env + "7\n", "grid no\n"},
        {"/mnt/arch logs", "20240102030405", true, false, 0,
         "ASMOracleRestore.sh 7" + fixed + " [yes] [/mnt/arch logs] [20240102030405]\n" + env + "unset\n",
         "grid yes /mnt/arch logs 20240102030405\n"},
        // An empty time is no argument; the logged line keeps its blank.
        {"/mnt/arch", "", true, false, 0, "ASMOracleRestore.sh 6" + fixed + " [yes] [/mnt/arch]\n" + env + "unset\n",
         "grid yes /mnt/arch \n"},
        {"/mnt/arch", "", false, true, 0, "ASMOracleRestoreDG.sh 6" + fixed + " [no] [/mnt/arch]\n" + env + "unset\n",
         "/tal/tal_scripts/asmrestore/ASMOracleRestoreDG.sh " + std::string(kSwitchHome) +
             " DATA oracle grid no /mnt/arch \n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.run);
        // The recorded runs are compared whole, so those of the previous case have to go first.
        fs::remove(root_.path() / "switch.txt");
        OracleASMSwitchService switcher = service(c.archiveMount, c.recoveryTime, c.standalone);
        // Standby changes only which script is run, ASMOracleRestoreDG.sh instead of
        // ASMOracleRestore.sh; the arguments keep their order.
        switcher.setStandby(c.standby);
        switcher.setImageLogOffset(c.offset);
        EXPECT_EQ(0, switcher.asmSwitch());
        EXPECT_EQ(c.run, runs());
        EXPECT_TRUE(holdsText(log_.text(), c.logged)) << log_.text();
        EXPECT_EQ("", switcher.getErrorOutput());
    }
    // Only the child saw the variables.
    EXPECT_EQ(nullptr, std::getenv("TAL_MAN_SWITCH"));
}

// The exit code 3 comes back as -1, and the script's output is kept without its final line break.
// Whether the lock file goes depends on its DB_REBALANCE entry: with NO it is removed, with YES it
// stays.
TEST_F(AsmSwitchTest, AFailedScriptHandsBackItsCodeAndOutputAndReleasesTheSwitchLock)
{
    writeSwitchScript("ASMOracleRestore.sh", "echo 'ORA-01110: data file 1'\nexit 3\n");
    const fs::path lock = drive() / "tal/touch/.data_switch.conf";
    // The folder is not part of the fixture, and the stream below would fail silently without it.
    fs::create_directories(lock.parent_path());
    std::ofstream(lock) << "DB_SWITCH=YES\nDB_REBALANCE=NO\n";

    OracleASMSwitchService switcher = service();
    EXPECT_EQ(-1, switcher.asmSwitch());
    EXPECT_EQ("ORA-01110: data file 1", switcher.getErrorOutput());
    EXPECT_FALSE(fs::exists(lock));
    // The database's registration is stopped and removed as the Oracle user, which this host does not know.
    EXPECT_TRUE(holdsText(log_.text(), "runCommandAsUser: the account oracle cannot log on here")) << log_.text();

    // A lock that says the rebalance still needs it stays.
    std::ofstream(lock) << "DB_SWITCH=YES\nDB_REBALANCE=YES\n";
    // The same object is used for a second switch, with the lock written anew because the first
    // one removed it.
    EXPECT_EQ(-1, switcher.asmSwitch());
    EXPECT_TRUE(fs::exists(lock));
}

TEST_F(AsmSwitchTest, TextsThatAreNoPlainWordsOfTheirKindRunNothing)
{
    // Each case spoils one value and leaves the others valid, so a refusal can only be due to the
    // value named.
    const struct {
        const char* what;
        std::string home;
        std::string sid;
        std::string oracleUser;
        std::string gridUser;
        std::string diskgroup;
    } cases[] = {
        {"blank in home", "/u01/app/ora home", "ORCL1", "oracle", "grid", "DATA"},
        {"quote in home", "/u01/app/o'racle", "ORCL1", "oracle", "grid", "DATA"},
        {"shell in home", "/u01/$(reboot)", "ORCL1", "oracle", "grid", "DATA"},
        {"relative home", "u01/app/oracle", "ORCL1", "oracle", "grid", "DATA"},
        {"climbing home", "/u01/../etc", "ORCL1", "oracle", "grid", "DATA"},
        {"empty home", "", "ORCL1", "oracle", "grid", "DATA"},
        {"user with blank", kSwitchHome, "ORCL1", "oracle -c id", "grid", "DATA"},
        {"user with semicolon", kSwitchHome, "ORCL1", "oracle;id", "grid", "DATA"},
        {"empty grid user", kSwitchHome, "ORCL1", "oracle", "", "DATA"},
        {"sid", kSwitchHome, "ORCL1;id", "oracle", "grid", "DATA"},
        {"diskgroup", kSwitchHome, "ORCL1", "oracle", "grid", "DATA GROUP"},
        {"empty diskgroup", kSwitchHome, "ORCL1", "oracle", "grid", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // An instance with a good host name is passed so that a node file would appear if the
        // values were checked only after writing it.
        OracleASMSwitchService switcher("ORCL", c.sid, c.home, c.oracleUser, c.gridUser, c.diskgroup, "/mnt/a", "",
                                        true, "", {rac("orcl1", 1, "h1")});
        EXPECT_EQ(-1, switcher.asmSwitch());
        EXPECT_TRUE(holdsText(log_.text(), "cannot be handed to the switch script"));
    }
    // Nothing removes this file inside the loop, so its absence at the end covers all the cases
    // together.
    EXPECT_FALSE(fs::exists(root_.path() / "switch.txt"));
    EXPECT_FALSE(fs::exists(asmRestore() / "asm_node_config.conf"));
}

} // namespace
