// The ASM instance's operations run against the ASM stand-in: the installation's scripts through the SQL*Plus
// wrapper, the generated statements and asmcmd, each started as the grid account, with the instance's state read
// back from oracle/+ASM.xml.
#include "hostagents/platform/accounts.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/oracle_asm.h"
#include "hostagents/platform/testing/file_system_identity.h"
#include "hostagents/zurozira/oracle/asm_instance.h"
#include "hostagents/zurozira/oracle/oracle_host_probes.h"
#include "oracle_host.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

using oracle_testing::fileText;
using oracle_testing::OracleHost;
namespace fs = std::filesystem;

// The numeric id stands in when the password database has no entry for the effective user.
std::string ownUser()
{
    const struct passwd* self = ::getpwuid(::geteuid());
    return self ? self->pw_name : std::to_string(::geteuid());
}

// The defaults describe a healthy disk that belongs to its group.
platform::AsmDisk disk(const std::string& path, const std::string& name, uint64_t osMb,
                       const std::string& header = "MEMBER", const std::string& state = "NORMAL")
{
    platform::AsmDisk d;
    d.path = path;
    d.name = name;
    d.osMb = osMb;
    d.headerStatus = header;
    d.state = state;
    return d;
}

// The fixture gives the three groups different roles: DATA is mounted and has disks, FRA is
// dismounted, and RECO has files in use. A test calls an operation, then reads the saved state for
// its effect and newRecord() for the commands that were started.
class AsmInstanceTest : public OracleHost {
protected:
    void SetUp() override
    {
        OracleHost::SetUp();
        platform::AsmInstanceState state;
        state.owner = ownUser();
        // The uneven blanks are deliberate test data: a cleanup that rewrites the list leaves
        // "DATA, RECO", while one that fails must leave this exact text.
        state.asmDiskgroups = "DATA, FRA,RECO";
        platform::AsmDiskgroup data;
        data.name = "DATA";
        // The second path holds a quote and shows whether paths are escaped in the statements. The
        // sizes differ so that getDeviceOSSizeMB cannot pass with the wrong disk.
        data.disks = {disk("/dev/talvoro_c", "DATA_0000", 10240), disk("/dev/o'quote", "DATA_0001", 7)};
        platform::AsmDiskgroup fra;
        fra.name = "FRA";
        fra.state = "DISMOUNTED";
        fra.disks = {disk("/dev/sdf1", "FRA_0000", 2048), disk("/dev/sdg1", "FRA_0001", 2048)};
        platform::AsmDiskgroup reco;
        reco.name = "RECO";
        // Makes the instance refuse a plain dismount, which the forced one then has to follow.
        reco.inUse = true;
        state.diskgroups = {data, fra, reco};
        save(state);

        // The grid account: its password known here, its user of this host the test's own.
        platform::AccountRecord grid;
        grid.name = "grid";
        grid.linuxUser = ownUser();
        ASSERT_EQ(platform::createAccount(grid, "gr1d pw", 1000), 0u);
        ASSERT_EQ(asm_->setGridInfo("grid", "gr1d pw"), 0);
        asm_->clearVersions();
    }
    void TearDown() override
    {
        // The same instance serves the next test, so this test's account and versions must not
        // remain in it.
        asm_->setUser("");
        asm_->setPassword("");
        asm_->clearVersions();
        OracleHost::TearDown();
    }

    static void save(const platform::AsmInstanceState& state)
    {
        ASSERT_EQ(platform::writeAsmInstance(platform::AsmInstanceLock(), state), 0);
    }
    static platform::AsmInstanceState state()
    {
        platform::AsmInstanceState read;
        std::string error;
        EXPECT_TRUE(platform::readAsmInstance(read, error)) << error;
        return read;
    }
    static platform::AsmDiskgroup group(const std::string& name)
    {
        // The loop's reference to a member of the temporary keeps the whole state alive until the
        // loop ends.
        for (const platform::AsmDiskgroup& g : state().diskgroups)
            if (g.name == name)
                return g;
        return platform::AsmDiskgroup{"<none>"};
    }
    static bool hasGroup(const std::string& name) { return group(name).name == name; }
    // Joins header and state into one text, such as "MEMBER:DROPPING", because the disk checks
    // depend on both.
    static std::string diskState(const std::string& groupName, const std::string& path)
    {
        for (const platform::AsmDisk& d : group(groupName).disks)
            if (d.path == path)
                return d.headerStatus + ":" + d.state;
        return "<none>";
    }
    // Changes the version in the saved state and then clears the versions the agent may have kept;
    // both steps are needed for the next call to see the new one.
    void setVersion(const std::string& version)
    {
        platform::AsmInstanceState s = state();
        s.version = version;
        save(s);
        asm_->clearVersions();
    }
    // Puts a disk into a combination that the rebalance does not reach by itself. A group or path
    // that does not match leaves the state as it was, without an error.
    void setDiskState(const std::string& groupName, const std::string& path, const std::string& header,
                      const std::string& diskState)
    {
        platform::AsmInstanceState s = state();
        for (platform::AsmDiskgroup& g : s.diskgroups)
            for (platform::AsmDisk& d : g.disks)
                if (g.name == groupName && d.path == path) {
                    d.headerStatus = header;
                    d.state = diskState;
                }
        save(s);
    }
    // The record of runs since the last call.
    std::string newRecord()
    {
        // Each call uses up what it returns, so tests also call it just to skip the runs of their
        // preparation. The min keeps substr within range should the record be shorter than before.
        const std::string all = record();
        const std::string fresh = all.substr(std::min(seen_, all.size()));
        seen_ = all.size();
        return fresh;
    }
    // The name is used as given, so tests pass the group in lower case, as the agent's lock files
    // have it.
    fs::path switchLock(const std::string& name) const
    {
        return root_.path() / "drives/C/tal/touch" / ("." + name + "_switch.conf");
    }
    void writeSwitchLock(const std::string& name, const std::string& text)
    {
        fs::create_directories(switchLock(name).parent_path());
        std::ofstream(switchLock(name)) << text;
    }
    // Where the agent writes its generated statements; after each operation the tests expect none
    // of them to be left.
    fs::path statementFolder() const { return root_.path() / "drives/C/Program Files/Talvoro/tmpdata/asm"; }

    ASMInstance* asm_ = ASMInstance::instance();
    size_t seen_ = 0;
};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(AsmInstanceTest, VersionsComeFromTheInstanceAndDecideThePowerAndTheAsmcmdWord)
{
    const struct {
        const char* version;
        int32_t power;
        bool twelve;
    } cases[] = {
        {"11.2.0.1", 11, false}, {"11.2.0.2", 1024, false},  {"11.1.0.7", 11, false},
        {"11.3", 1024, false},   {"12.1.0.2", 1024, true},   {"10.2.0.4", 11, false},
        {"", 11, false},         {"12.1.0.2.0", 1024, true}, {"11.2.0.4", 1024, false},
        {"12", 1024, false},     {"19.0.0.0.0", 1024, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        setVersion(c.version);
        asm_->processVersion();
        EXPECT_EQ(c.version, asm_->getSoftwareVersion());
        EXPECT_EQ(c.power, asm_->getPowerFactor());
        EXPECT_EQ(c.twelve, asm_->is12cOrHigher());
        EXPECT_EQ(c.twelve ? "asmcmd --nocp" : "asmcmd", asm_->getAsmcmd());
    }

    // The major version picks the version script; an output that is not two characters leaves it unknown.
    setVersion("18.3.0.0.0");
    newRecord();
    asm_->processVersion();
    EXPECT_EQ(18, asm_->getMajorVersion());
    EXPECT_TRUE(has(newRecord(), "asmSoftwareVersion_18c.sql"));
    // 17 is known as a major version but still uses the general script, so the _18c script must
    // not appear.
    setVersion("17.1.0.0.0");
    asm_->processVersion();
    EXPECT_EQ(17, asm_->getMajorVersion());
    const std::string seventeen = newRecord();
    EXPECT_TRUE(has(seventeen, "asmSoftwareVersion.sql")) << seventeen;
    EXPECT_FALSE(has(seventeen, "_18c")) << seventeen;
    // "9" has one character and "123" has three, so neither is taken as a major version and 0 is
    // the answer.
    for (const char* version : {"9.2.0.8", "123.1.0"}) {
        setVersion(version);
        asm_->processVersion();
        EXPECT_EQ(0, asm_->getMajorVersion()) << version;
    }
}

// Each operation has a failure code of its own: 5146 for mount, 5147 for dismount and 5148 for
// drop. The same code covers a refusal by the instance and a name the agent itself turns down, so
// the record of runs is needed to tell them apart.
TEST_F(AsmInstanceTest, MountDismountAndDropChangeTheGroupOrAnswerTheirCodes)
{
    EXPECT_FALSE(asm_->isDiskgroupMounted("FRA", ""));
    EXPECT_EQ(0, asm_->mountDiskgroup("FRA"));
    EXPECT_EQ("MOUNTED", group("FRA").state);
    EXPECT_TRUE(asm_->isDiskgroupMounted("FRA", ""));
    // With no group name the group is looked up through one of its disks.
    EXPECT_TRUE(asm_->isDiskgroupMounted("", "/dev/sdg1"));
    EXPECT_EQ(5146, asm_->mountDiskgroup("FRA")); // mounted already
    EXPECT_EQ(5146, asm_->mountDiskgroup("NOPE"));

    EXPECT_EQ(0, asm_->dismountDiskgroup("FRA", true));
    EXPECT_EQ("DISMOUNTED", group("FRA").state);
    // RECO's files are in use: the plain dismount is refused and the forced one follows.
    newRecord();
    // Asked for without force, yet it succeeds: the agent repeats the refused dismount with force
    // by itself.
    EXPECT_EQ(0, asm_->dismountDiskgroup("RECO", false));
    EXPECT_EQ("DISMOUNTED", group("RECO").state);
    EXPECT_TRUE(has(newRecord(), "statement alter diskgroup RECO dismount force"));
    EXPECT_EQ(5147, asm_->dismountDiskgroup("NOPE", true));

    EXPECT_EQ(0, asm_->dropDiskgroup("DATA"));
    EXPECT_FALSE(hasGroup("DATA"));
    EXPECT_EQ(5148, asm_->dropDiskgroup("DATA"));

    // Names that are no ASM names run nothing.
    newRecord();
    EXPECT_FALSE(asm_->isDiskgroupMounted("FRA/x", ""));
    EXPECT_EQ(5146, asm_->mountDiskgroup("FRA mount; drop diskgroup RECO"));
    EXPECT_EQ(5147, asm_->dismountDiskgroup("../FRA", true));
    EXPECT_EQ(5148, asm_->dropDiskgroup(""));
    // The empty record shows that the names were turned down before a process was started, so the
    // text after the semicolon never reached the instance.
    EXPECT_EQ("", newRecord());
    EXPECT_TRUE(hasGroup("RECO"));
}

TEST_F(AsmInstanceTest, DisksAndDeviceSizesAreReadAndAGroupMountedForTheQuestionIsDismountedAgain)
{
    // The entry is there to show that the disks found are appended to what the caller's list
    // holds.
    std::vector<std::string> disks{"kept"};
    EXPECT_EQ(0, asm_->getASMDisks("FRA", disks, ""));
    EXPECT_EQ((std::vector<std::string>{"kept", "/dev/sdf1", "/dev/sdg1"}), disks);
    // FRA has to be mounted for its disks to be read and is put back afterwards. DATA, mounted
    // from the start, must stay mounted.
    EXPECT_EQ("DISMOUNTED", group("FRA").state);

    std::vector<std::string> names;
    EXPECT_EQ(0, asm_->getASMDiskNames("DATA", names));
    EXPECT_EQ((std::vector<std::string>{"DATA_0000", "DATA_0001"}), names);
    EXPECT_EQ("MOUNTED", group("DATA").state);

    disks.clear();
    EXPECT_EQ(5143, asm_->getASMDisks("NOPE", disks, ""));
    EXPECT_TRUE(disks.empty());

    EXPECT_EQ(10240u, asm_->getDeviceOSSizeMB("/dev/talvoro_c"));
    // The quote in this path is part of the name and must find its disk.
    EXPECT_EQ(7u, asm_->getDeviceOSSizeMB("/dev/o'quote"));
    EXPECT_EQ(0u, asm_->getDeviceOSSizeMB("/dev/none"));
    // Were the text to leave its literal, the condition would hold for all disks and give a size;
    // as a plain path it matches none, which gives 0.
    EXPECT_EQ(0u, asm_->getDeviceOSSizeMB("/dev/x' or '1'='1"));
}

// Covers the folder operations in both forms of the command, with --nocp from 12c on and without
// it before. Failures to make a folder answer 5152 and failures to remove one 5157.
TEST_F(AsmInstanceTest, FoldersAreMadeListedAndRemovedThroughAsmcmd)
{
    setVersion("19.0.0.0.0");
    newRecord();
    EXPECT_EQ(0, asm_->makeDirectory("+DATA", "backup", "day1"));
    EXPECT_EQ(0, asm_->makeDirectory("+DATA", "backup", "day2")); // the first mkdir finds it there
    EXPECT_EQ((std::vector<std::string>{"backup", "backup/day1", "backup/day2"}), group("DATA").folders);
    const std::string made = newRecord();
    EXPECT_TRUE(has(made, "run asmcmd user=" + ownUser() + " [--nocp] [mkdir] [+DATA\\backup\\day1]")) << made;
    EXPECT_EQ(2, asm_->getFileCount("+DATA\\backup"));
    // Only direct entries count: backup is one, and the two folders inside it are not added.
    EXPECT_EQ(1, asm_->getFileCount("+DATA"));
    // A folder that is not there counts as empty and gives no error.
    EXPECT_EQ(0, asm_->getFileCount("+DATA\\none"));

    // Before 12c there is no --nocp.
    setVersion("11.2.0.4");
    // Removing the parent takes day1 and day2 along, and a second removal then fails with 5157
    // because nothing is left.
    EXPECT_EQ(0, asm_->removeDirectory("+DATA", "backup"));
    EXPECT_TRUE(group("DATA").folders.empty());
    EXPECT_TRUE(has(newRecord(), "run asmcmd user=" + ownUser() + " [rm] [-rf] [+DATA\\backup]"));
    EXPECT_EQ(5157, asm_->removeDirectory("+DATA", "backup"));
    EXPECT_EQ(5152, asm_->makeDirectory("+NOPE", "a", "b"));

    // An empty part never leaves a command on the base alone.
    EXPECT_EQ(0, asm_->makeDirectory("+DATA", "keep", "x"));
    newRecord();
    EXPECT_EQ(5157, asm_->removeDirectory("+DATA", ""));
    // The trailing separator leaves an empty last part, which is refused like an empty name.
    EXPECT_EQ(5157, asm_->removeDirectory("+DATA", "keep\\"));
    EXPECT_EQ(5157, asm_->removeDirectory("+DATA", ".."));
    EXPECT_EQ(5157, asm_->removeDirectory("", "keep"));
    EXPECT_EQ(5152, asm_->makeDirectory("+DATA", "keep", ""));
    // A base has to begin with "+"; this one would otherwise be read by asmcmd as an option.
    EXPECT_EQ(5152, asm_->makeDirectory("-rf", "keep", "x"));
    EXPECT_EQ(0, asm_->getFileCount(""));
    EXPECT_EQ("", newRecord());
    // The folders made before the refused calls are all still there.
    EXPECT_EQ((std::vector<std::string>{"keep", "keep/x"}), group("DATA").folders);
}

// Goes through the three outcomes for the parameter: a group among others is taken out, a group
// that is not listed causes no statement, and the last group leaves an empty value.
TEST_F(AsmInstanceTest, CleanupTakesTheGroupOutOfTheParameterThroughAFileOfItsOwn)
{
    newRecord();
    EXPECT_EQ(0, asm_->cleanupDiskgroup("FRA"));
    EXPECT_EQ("DATA, RECO", state().asmDiskgroups);
    EXPECT_TRUE(has(newRecord(), "statement alter system set asm_diskgroups='DATA','RECO'"));
    // The statement file was the agent's alone and is gone.
    ASSERT_TRUE(fs::exists(statementFolder()));
    // The folder itself is open to its owner only, with no rights for group or others.
    EXPECT_EQ(fs::perms::owner_all, fs::status(statementFolder()).permissions() & fs::perms::all);
    EXPECT_TRUE(fs::is_empty(statementFolder()));

    platform::AsmInstanceState s = state();
    s.asmDiskgroups = "DATA";
    save(s);
    EXPECT_EQ(0, asm_->cleanupDiskgroup("FRA"));
    EXPECT_EQ("DATA", state().asmDiskgroups);
    // FRA is not in the list, so the parameter is read but not written.
    EXPECT_FALSE(has(newRecord(), "alter system"));

    // The last group leaves an empty parameter, written as such.
    EXPECT_EQ(0, asm_->cleanupDiskgroup("DATA"));
    EXPECT_EQ("", state().asmDiskgroups);
    EXPECT_TRUE(has(newRecord(), "statement alter system set asm_diskgroups=''"));
}

TEST_F(AsmInstanceTest, AStatementFileHoldsTheSettingsTheStatementAndExitForTheAgentAlone)
{
    const fs::path file = root_.path() / "drives/C/statement.sql";
    // The older text is longer, so a write that did not replace the file whole would leave its
    // tail behind the new statement.
    std::ofstream(file) << "an older statement that is longer than the new one";
    ASSERT_TRUE(ASMInstance::writeSqlFile("C:\\statement.sql", "select 1 from dual;"));
    // The settings keep headings and counts out of the output that the agent reads. WHENEVER
    // SQLERROR turns a failed statement into an exit code, "define off" stops SQL*Plus from
    // treating "&" as a variable, and the final exit ends the session.
    EXPECT_EQ("set pages 0\nset head off\nset feed off\nset timing off\nset echo off\nset verify off\n"
              "set linesize 300\nWHENEVER SQLERROR EXIT SQL.SQLCODE\nset define off\nselect 1 from dual;\nexit;",
              fileText(file));
    EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write, fs::status(file).permissions() & fs::perms::all);
}

// Both calls answer 0 although nothing happens, so callers cannot see from the code that the group
// was kept. The test looks at the group and at the missing sqlplus run instead.
TEST_F(AsmInstanceTest, ASwitchLockKeepsDismountAndDropFromTheGroup)
{
    writeSwitchLock("data", "DB_SWITCH=YES\n");
    newRecord();
    EXPECT_EQ(0, asm_->dismountDiskgroup("DATA", false));
    EXPECT_EQ(0, asm_->dropDiskgroup("DATA"));
    EXPECT_EQ("MOUNTED", group("DATA").state);
    EXPECT_FALSE(has(newRecord(), "run sqlplus"));
}

TEST_F(AsmInstanceTest, ARebalanceMovesTheDisksAndItsProgressAndTheDroppedDisksAreRead)
{
    newRecord();
    EXPECT_EQ(0, asm_->rebalanceDiskgroup("DATA", "4", {"/dev/talvoro_a", "/dev/talvoro_b"}, {"/dev/talvoro_c"}));
    const std::string started = newRecord();
    // The record shows the line break between two disks as %0A. With "nowait" the statement
    // returns before the data has moved, which is why the dropped disk is still there afterwards.
    EXPECT_TRUE(has(started, "statement alter diskgroup DATA add disk  '/dev/talvoro_a',%0A'/dev/talvoro_b' drop "
                             "disk  '/dev/talvoro_c' rebalance power 4 nowait\n"))
        << started;
    EXPECT_EQ("MEMBER:NORMAL", diskState("DATA", "/dev/talvoro_a"));
    EXPECT_EQ("MEMBER:NORMAL", diskState("DATA", "/dev/talvoro_b"));
    EXPECT_EQ("MEMBER:DROPPING", diskState("DATA", "/dev/talvoro_c"));
    EXPECT_TRUE(fs::is_empty(statementFolder()));

    const std::string oldDisk = "'/dev/talvoro_c'";
    // The header still says MEMBER, which gives 5723 whatever the disk's state is.
    EXPECT_EQ(5723, asm_->checkStatusOfASMDisks("DATA", oldDisk, false));
    auto status = std::make_shared<ASMRebalanceStatus>();
    EXPECT_EQ(0, asm_->checkRebalanceStatus(status, "DATA"));
    EXPECT_EQ(1, status->count);
    // The second question finds the work finished, and only then does the old disk become a former
    // member.
    EXPECT_EQ(0, asm_->checkRebalanceStatus(status, "DATA"));
    EXPECT_EQ(0, status->count);
    EXPECT_EQ("FORMER:NORMAL", diskState("DATA", "/dev/talvoro_c"));
    EXPECT_EQ(0, asm_->checkStatusOfASMDisks("DATA", oldDisk, false));
    // An empty list of disks leaves nothing to wait for and counts as done.
    EXPECT_EQ(0, asm_->checkStatusOfASMDisks("DATA", "", false));

    // The header is already released but the state is not yet normal, which has its own code,
    // 5722.
    setDiskState("DATA", "/dev/talvoro_c", "FORMER", "DROPPING");
    EXPECT_EQ(5722, asm_->checkStatusOfASMDisks("DATA", oldDisk, false));
    // The query is written afresh for the disks given: a member among them is seen.
    setDiskState("DATA", "/dev/talvoro_c", "FORMER", "NORMAL");
    EXPECT_EQ(5723, asm_->checkStatusOfASMDisks("DATA", oldDisk + ", '/dev/talvoro_a'", false));

    // A disk already in a group, or one to drop that is not in it, is refused by the instance.
    EXPECT_EQ(5801, asm_->rebalanceDiskgroup("DATA", "4", {"/dev/talvoro_a"}, {}));
    EXPECT_EQ(5801, asm_->rebalanceDiskgroup("DATA", "4", {"/dev/talvoro_d"}, {"/dev/none"}));

    newRecord();
    EXPECT_EQ(0, asm_->undropWithRebalanceDiskgroup("DATA", "4"));
    const std::string undrop = newRecord();
    // The log names the script with its arguments, the group and the power, so that a run can be
    // followed.
    EXPECT_TRUE(has(log_.text(), "undropWithRebalanceDiskgroup: asmUndropRebalance.sql DATA 4")) << log_.text();
    EXPECT_TRUE(has(undrop, "script C:\\Program Files\\Talvoro\\tal_scripts\\asmUndropRebalance.sql")) << undrop;
    EXPECT_TRUE(has(undrop, "statement alter diskgroup DATA undrop disks")) << undrop;
    EXPECT_TRUE(has(undrop, "statement alter diskgroup DATA rebalance power 4")) << undrop;
    // Takes the full record rather than the newest part, so the password is looked for in all runs
    // of the test.
    EXPECT_FALSE(has(log_.text() + record(), "gr1d pw"));
}

// Disk lists must be quoted literals joined by commas, the power a number and the paths neither
// empty nor broken by a line break. The 5800 here means the request was refused before any run,
// unlike the 5801 for a statement the instance rejected.
TEST_F(AsmInstanceTest, HostileDiskListsAndNamesRunNothing)
{
    newRecord();
    EXPECT_EQ(-1, asm_->checkStatusOfASMDisks("DATA", "'/dev/x') or ('1'='1", false));
    EXPECT_EQ(-1, asm_->checkStatusOfASMDisks("DATA", "'/dev/x',", false));
    EXPECT_EQ(-1, asm_->checkStatusOfASMDisks("DATA", "''", false));
    EXPECT_EQ(-1, asm_->checkStatusOfASMDisks("DATA x", "'/dev/talvoro_c'", false));
    EXPECT_EQ(5800, asm_->rebalanceDiskgroup("DATA", "4; drop diskgroup DATA", {"/dev/a"}, {}));
    EXPECT_EQ(5800, asm_->rebalanceDiskgroup("DATA", "4", {""}, {}));
    EXPECT_EQ(5800, asm_->rebalanceDiskgroup("DATA", "4", {"/dev/a\n"}, {}));
    EXPECT_EQ(-1, asm_->undropWithRebalanceDiskgroup("DATA", "x"));
    EXPECT_EQ("", newRecord());

    // A quote inside a path stays inside its literal.
    EXPECT_EQ(5723, asm_->checkStatusOfASMDisks("DATA", "'/dev/talvoro_c', '/dev/talvoro_''q'", false));
}

// The script is replaced by lines that print chosen text. In "3" followed by an empty line the
// count is still 3, as the empty line is passed over; with no number at all the answer is 5151.
TEST_F(AsmInstanceTest, TheRebalanceCountIsTheLastNumberAndAnAnswerWithoutOneIsAFailure)
{
    const struct {
        const char* lines;
        int32_t result;
        int32_t count;
    } cases[] = {
        {"PROMPT 2\nPROMPT 0\n", 0, 0}, {"PROMPT 0\nPROMPT 3\n", 0, 3}, {"PROMPT 3\nPROMPT\n", 0, 3},
        {"PROMPT\n", 5151, 9},          {"PROMPT no rows\n", 5151, 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        writeScript("asmrestoreRebalanceStatus.sql", c.lines);
        auto status = std::make_shared<ASMRebalanceStatus>();
        // A value that no script prints, so the failing cases show that the count is left
        // untouched.
        status->count = 9;
        EXPECT_EQ(c.result, asm_->checkRebalanceStatus(status, "DATA"));
        EXPECT_EQ(c.count, status->count);
    }
    // This time the script itself fails, which is reported as -1 and so differs from a script that
    // ran but printed no number.
    writeScript("asmrestoreRebalanceStatus.sql", "WHENEVER SQLERROR EXIT SQL.SQLCODE\nselect nothing;\n");
    auto status = std::make_shared<ASMRebalanceStatus>();
    EXPECT_EQ(-1, asm_->checkRebalanceStatus(status, "DATA"));
}

TEST_F(AsmInstanceTest, SwitchLocksAreRewrittenReadAndDeletedOnlyWhenTheRebalanceIsDone)
{
    // Both flags start as true so that a false can only come from the call.
    bool exists = true;
    bool unmap = true;
    // A missing lock is logged and answered with 0, and no file is created in its place.
    EXPECT_EQ(0, asm_->unsetUnmapFlag("DATA"));
    EXPECT_FALSE(fs::exists(switchLock("data")));
    EXPECT_TRUE(has(log_.text(), "failed to find switch lock file for diskgroup DATA"));
    EXPECT_EQ(0, ASMInstance::readSwitchLock("DATA", exists, unmap));
    EXPECT_FALSE(exists);

    writeSwitchLock("data", "DB_SWITCH=YES\nUNMAP=NO\n");
    EXPECT_EQ(0, ASMInstance::readSwitchLock("DATA", exists, unmap));
    EXPECT_TRUE(exists);
    EXPECT_FALSE(unmap);
    // The file is written anew with its full set of four lines, so DB_REBALANCE and the last line
    // appear although the old file had neither.
    EXPECT_EQ(0, asm_->unsetUnmapFlag("DATA"));
    EXPECT_EQ("DB_SWITCH=YES\nDB_REBALANCE=YES\nUNMAP=YES\nTAL_MANAGED_SWITCH=YES\n", fileText(switchLock("data")));
    EXPECT_EQ(0, ASMInstance::readSwitchLock("DATA", exists, unmap));
    EXPECT_TRUE(exists);
    EXPECT_TRUE(unmap);

    // The rewritten file says DB_REBALANCE=YES, so the lock is still needed and stays. The file
    // written next says NO, and that one is deleted.
    ASMInstance::deleteSwitchLock("DATA");
    EXPECT_TRUE(fs::exists(switchLock("data")));
    writeSwitchLock("data", "DB_SWITCH=YES\nDB_REBALANCE=NO\n");
    ASMInstance::deleteSwitchLock("DATA");
    EXPECT_FALSE(fs::exists(switchLock("data")));
    ASMInstance::deleteSwitchLock("DATA"); // nothing there: nothing to say

    // A name that is no ASM name never names a file.
    writeSwitchLock("x", "DB_REBALANCE=NO\n");
    // Put into the file name as it is, this would lead to the lock of x, which could be deleted
    // because its rebalance is over.
    ASMInstance::deleteSwitchLock("../touch/.x");
    EXPECT_TRUE(fs::exists(switchLock("x")));
}

TEST_F(AsmInstanceTest, WithoutAPasswordTheExecutorsRunAsTheOwnerOfTheRunningInstance)
{
    oracle_testing::AsmMonitorLock alone;
    // The lookup's user is an account of this host under its own name.
    platform::AccountRecord self;
    self.name = ownUser();
    self.linuxUser = ownUser();
    ASSERT_EQ(platform::createAccount(self, "unused", 1000), 0u);
    // With neither user nor password set, the agent has to find the account through the running
    // instance's monitor process.
    asm_->setUser("");
    asm_->setPassword("");

    newRecord();
    int32_t mounted = -1;
    int32_t made = -1;
    {
        // The monitor runs only within this block, so both operations must be called inside it.
        // Their results are kept and compared after it has ended.
        oracle_testing::AsmMonitorProcess monitor;
        ASSERT_TRUE(monitor.running());
        mounted = asm_->mountDiskgroup("FRA");
        made = asm_->makeDirectory("+DATA", "a", "b");
    }
    EXPECT_EQ(0, mounted);
    EXPECT_EQ(0, made);
    // The user that was found is kept in the instance, so later calls can use it.
    EXPECT_EQ(ownUser(), asm_->getUser());
    const std::string runs = newRecord();
    EXPECT_TRUE(has(runs, "run sqlplus user=" + ownUser())) << runs;
    EXPECT_TRUE(has(runs, "run asmcmd user=" + ownUser())) << runs;
}

// The executors themselves answer -1, and each operation turns that into its own failure code, or
// into 0 for the file count. No process may be started on any of these paths.
TEST_F(AsmInstanceTest, AnAccountTheHostDoesNotKnowRunsNothing)
{
    oracle_testing::AsmMonitorLock alone;
    asm_->setGridInfo("nobody-here", "pw");
    newRecord();
    std::string output;
    EXPECT_EQ(-1, asm_->executeASMSql("asmDiskgroups.sql", "", output));
    EXPECT_EQ(-1, asm_->executeASMCmd({"asmcmd", "ls", "+DATA"}, output));
    EXPECT_EQ(5146, asm_->mountDiskgroup("FRA"));
    EXPECT_EQ(5152, asm_->makeDirectory("+DATA", "a", "b"));
    EXPECT_EQ(0, asm_->getFileCount("+DATA"));
    auto status = std::make_shared<ASMRebalanceStatus>();
    EXPECT_EQ(-1, asm_->checkRebalanceStatus(status, "DATA"));
    EXPECT_EQ(5801, asm_->rebalanceDiskgroup("DATA", "4", {"/dev/talvoro_a"}, {"/dev/talvoro_c"}));
    EXPECT_EQ("", newRecord());
    EXPECT_EQ("DISMOUNTED", group("FRA").state);
    EXPECT_TRUE(has(log_.text(), "runCommandAsUser: the account nobody-here cannot log on")) << log_.text();
    EXPECT_FALSE(has(log_.text(), "gr1d pw"));

    // No account at all (and no running instance to take it from): nothing runs either.
    std::string running;
    // An ASM monitor that really runs on the machine would supply an account, and the rest of the
    // test could not hold.
    if (findGridUser(running))
        GTEST_SKIP() << "an ASM monitor of " << running << " runs on this machine";
    asm_->setUser("");
    EXPECT_EQ(5146, asm_->mountDiskgroup("FRA"));
    EXPECT_EQ(0, asm_->getFileCount("+DATA"));
    EXPECT_EQ("", newRecord());
    EXPECT_TRUE(has(log_.text(), "ASMInstance::executeASMSql: failed to acquire grid user, not executing "
                                 "asmMountDiskgroup.sql FRA"))
        << log_.text();
    EXPECT_TRUE(has(log_.text(), "ASMInstance::executeASMCmd: failed to acquire grid user")) << log_.text();
}

// On a real host the grid account is a user of its own: the statements the agent writes reach it, and nothing else
// of the agent's does.
TEST_F(AsmInstanceTest, AGridAccountThatIsAnotherUserReadsTheStatementsHandedToIt)
{
    // Changing the owner of files and starting a process as another user both need root.
    if (::geteuid() != 0)
        GTEST_SKIP() << "starting the stand-in as another user needs root";
    const struct passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    // The instance and its files are the grid user's.
    platform::AsmInstanceState s = state();
    s.owner = "nobody";
    save(s);
    newRecord();
    // Comes after save() so that the state file it wrote is included. The iterator visits what is
    // inside the folder but not the folder itself, which gets its own call.
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root_.path() / "oracle"))
        ASSERT_EQ(::chown(entry.path().c_str(), nobody->pw_uid, nobody->pw_gid), 0) << entry.path();
    ASSERT_EQ(::chown((root_.path() / "oracle").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    platform::AccountRecord grid;
    // The account's name differs from its Linux user, so "user=nobody" in the record proves that
    // the process was started under the mapped user.
    grid.name = "gridowner";
    grid.linuxUser = "nobody";
    ASSERT_EQ(platform::createAccount(grid, "gr1d pw", 1000), 0u);
    ASSERT_EQ(asm_->setGridInfo("gridowner", "gr1d pw"), 0);
    // A file of the agent's own beside the statements.
    fs::create_directories(statementFolder());
    // Readable by its owner alone, this file checks two things: that the cleanup removes
    // statements and nothing else, and that access to the folder does not open its other files.
    std::ofstream(statementFolder() / "kept.sql") << "kept";
    fs::permissions(statementFolder() / "kept.sql", fs::perms::owner_read | fs::perms::owner_write);

    EXPECT_EQ(0, asm_->cleanupDiskgroup("FRA"));
    EXPECT_EQ("DATA, RECO", state().asmDiskgroups);
    EXPECT_EQ(0, asm_->rebalanceDiskgroup("DATA", "4", {"/dev/talvoro_a"}, {"/dev/talvoro_c"}));
    EXPECT_EQ("MEMBER:NORMAL", diskState("DATA", "/dev/talvoro_a"));
    const std::string runs = newRecord();
    EXPECT_TRUE(has(runs, "statement alter system set asm_diskgroups='DATA','RECO'")) << runs;
    EXPECT_TRUE(has(runs, "run sqlplus user=nobody")) << runs;
    // A statement the instance refuses is removed as well.
    EXPECT_EQ(5801, asm_->rebalanceDiskgroup("DATA", "4", {"/dev/talvoro_a"}, {}));

    // Every statement is gone after its run; what else the folder holds the grid user cannot read.
    std::vector<std::string> left;
    for (const fs::directory_entry& entry : fs::directory_iterator(statementFolder()))
        left.push_back(entry.path().filename());
    EXPECT_EQ(std::vector<std::string>{"kept.sql"}, left);
    // Starts as true so that the test fails if the callback is never run.
    bool opened = true;
    // Only the open runs under the other identity; the check of its result is made afterwards as
    // root again.
    platform::testing::runWithFileSystemIdentity(nobody->pw_uid, nobody->pw_gid, [&] {
        const int fd = ::open((statementFolder() / "kept.sql").c_str(), O_RDONLY | O_CLOEXEC);
        opened = fd >= 0;
        if (fd >= 0)
            ::close(fd);
    });
    EXPECT_FALSE(opened);
}

TEST_F(AsmInstanceTest, AStatementThatCannotBeHandedOverRunsNothingAndLeavesNothing)
{
    // The names are the steps of the handover: preparing the folder, writing the file and letting
    // the account read it. Each is made to fail in turn, and each time the parameter must keep its
    // text with its uneven blanks.
    for (const char* call : {"PrepareHandoverFolder", "WriteFileAtomically", "AllowAccountToRead"}) {
        newRecord();
        platform::setFault(call, 5);
        EXPECT_EQ(ASMInstance::kErrorDismount, asm_->cleanupDiskgroup("FRA")) << call;
        // Cleared before the checks, which read files themselves, and so that the next round has
        // only its own fault.
        platform::clearFaults();
        EXPECT_EQ("DATA, FRA,RECO", state().asmDiskgroups) << call;
        EXPECT_FALSE(has(newRecord(), "alter system")) << call;
        // The folder may be missing when its own preparation is the step that failed.
        EXPECT_TRUE(!fs::exists(statementFolder()) || fs::is_empty(statementFolder())) << call;
    }
    EXPECT_TRUE(has(log_.text(), "cannot be kept for the agent and the grid account alone")) << log_.text();
    EXPECT_TRUE(has(log_.text(), "the grid account cannot be let read")) << log_.text();
}

// The account can log on to the host, but the instance belongs to another user and turns it away.
// SQL*Plus and asmcmd are both affected, and neither the group nor the folders change.
TEST_F(AsmInstanceTest, TheAsmLogonIsTheOwnersOnly)
{
    platform::AsmInstanceState s = state();
    s.owner = "someone-else";
    save(s);
    EXPECT_EQ(5146, asm_->mountDiskgroup("FRA"));
    EXPECT_EQ(5152, asm_->makeDirectory("+DATA", "a", "b"));
    EXPECT_EQ("DISMOUNTED", group("FRA").state);
    EXPECT_TRUE(group("DATA").folders.empty());
}

} // namespace
