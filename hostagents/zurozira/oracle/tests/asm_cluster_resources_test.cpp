// The ASM instance's cluster operations against the crsctl and srvctl stand-ins, run as the grid account, with the
// cluster's state read back from oracle/crs.xml.
#include "hostagents/platform/oracle_asm.h"
#include "hostagents/platform/oracle_crs.h"
#include "hostagents/zurozira/oracle/asm_instance.h"
#include "oracle_host.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using oracle_testing::OracleHost;
namespace fs = std::filesystem;

// Without the last argument the resource runs on no node, as ora.FRA.dg does in the fixture.
platform::CrsResource crsResource(const std::string& name, const std::string& type,
                                  std::vector<std::pair<std::string, std::string>> attributes,
                                  std::vector<std::string> running = {})
{
    platform::CrsResource resource;
    resource.name = name;
    resource.type = type;
    resource.attributes = std::move(attributes);
    resource.running = std::move(running);
    return resource;
}

// Each test starts from a two-node cluster in which DATA and the ASM resource run on both nodes
// and FRA on none. Tests add databases through addDatabase, call the ASM instance and then compare
// what the cluster file holds and which commands were run.
class AsmClusterTest : public OracleHost {
protected:
    void SetUp() override
    {
        OracleHost::SetUp();
        platform::AsmInstanceState state;
        state.owner = oracle_testing::ownLinuxUser();
        ASSERT_EQ(platform::writeAsmInstance(platform::AsmInstanceLock(), state), 0);
        oracle_testing::useGridAccount(*asm_);
        // Forgets versions that an earlier test may have left in the shared instance; a test that
        // changes the version must do the same.
        asm_->clearVersions();

        cluster_.nodes = {"n1", "n2"};
        cluster_.resources = {crsResource("ora.DATA.dg", "ora.diskgroup.type", {}, {"n1", "n2"}),
                              crsResource("ora.FRA.dg", "ora.diskgroup.type", {}),
                              crsResource("ora.asm", "ora.asm.type", {}, {"n1", "n2"})};
        save();
    }
    void TearDown() override
    {
        // The instance outlives the test, so its account and versions are reset before the host
        // they belong to is torn down.
        asm_->setUser("");
        asm_->setPassword("");
        asm_->clearVersions();
        OracleHost::TearDown();
    }

    // ASSERT_EQ returns from the function it stands in, so a failed write ends save() but not the
    // test that called it.
    void save() { ASSERT_EQ(platform::writeCrsState(platform::CrsStateLock(), cluster_), 0); }
    // The database runs on n1 and is appended after the three resources of SetUp, which is why the
    // tests with case tables cut the list back to three before each case.
    void addDatabase(const std::string& name, std::vector<std::pair<std::string, std::string>> attributes)
    {
        cluster_.resources.push_back(crsResource(name, "ora.database.type", std::move(attributes), {"n1"}));
        save();
    }
    static platform::CrsState cluster()
    {
        platform::CrsState state;
        std::string error;
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(platform::readCrsState(state, error)) << error;
        return state;
    }
    static std::string attribute(const std::string& resource, const std::string& name)
    {
        // Kept in a local so that the pointers taken from it stay valid until the value has been
        // copied out.
        platform::CrsState state = cluster();
        const platform::CrsResource* found = state.resource(resource);
        const std::string* value = found ? found->attribute(name) : nullptr;
        return value ? *value : "<none>";
    }
    static std::vector<std::string> running(const std::string& resource)
    {
        platform::CrsState state = cluster();
        const platform::CrsResource* found = state.resource(resource);
        return found ? found->running : std::vector<std::string>{"<none>"};
    }
    static bool exists(const std::string& resource) { return cluster().resource(resource) != nullptr; }
    // The runs of one stand-in since the last call.
    std::vector<std::string> runsOf(const std::string& tool)
    {
        std::vector<std::string> runs;
        std::istringstream lines(record().substr(seen_));
        // Moves past the runs of every tool, not just the one asked for: runsOf("crsctl") also
        // uses up the srvctl runs before it. Tests call it with the result ignored to drop the
        // runs of their preparation.
        seen_ = record().size();
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("run " + tool + " ", 0) == 0)
                runs.push_back(line.substr(line.find('[')));
        return runs;
    }

    ASMInstance* asm_ = ASMInstance::instance();
    // The test's own copy. The operations change the file and not this object, so a later save()
    // writes back what was set up here, including resources the agent has deleted in the meantime.
    platform::CrsState cluster_;
    size_t seen_ = 0;
};

// Needs no host, as selectLines is static and works on the text alone. Keys match in any letter
// case and with or without their "=", and lines of the internal and template variants are passed
// over even though they begin with the same key.
TEST(AsmClusterLines, SelectsLinesOfTheKeyButNeverTemplateOrInternalOnes)
{
    const std::string output = "NAME=ora.orcl.db\nSTART_DEPENDENCIES=hard(ora.DATA.dg)\n"
                               "START_DEPENDENCIES_RTE_INTERNAL=<xml/>\nstart_dependencies=weak(ora.FRA.dg)\n"
                               "START_DEPENDENCIES_TEMPLATE=hard(ora.X.dg)\nSTOP_DEPENDENCIES=hard(ora.asm)\n";
    const struct {
        std::string output;
        std::string key;
        int32_t code;
        std::string selected;
    } cases[] = {
        {output, "START_DEPENDENCIES", 0,
         "START_DEPENDENCIES=hard(ora.DATA.dg)\nstart_dependencies=weak(ora.FRA.dg)\n"},
        {output, "stop_dependencies=", 0, "STOP_DEPENDENCIES=hard(ora.asm)\n"},
        {"X_TEMPLATE=1\nX_RTE_INTERNAL=2\n", "X", -1, ""},
        {output, "SPFILE=", -1, ""},
        {"", "NAME=", -1, ""},
        {output, "", -1, ""},
    };
    for (const auto& c : cases) {
        // Starts filled so that the failing cases prove the output is emptied and not merely left
        // alone.
        std::string selected = "stale";
        EXPECT_EQ(ASMInstance::selectLines(c.output, c.key, selected), c.code) << c.key;
        EXPECT_EQ(selected, c.selected) << c.key;
    }
}

// The group is passed as "data" and must match in any letter case, behind any chain of prefixes
// such as "global:uniform:", yet only as a whole name: ora.DATA.dg2 stays. In the first case
// hard() keeps ora.FRA.dg without the comma, and pullup(), which held only the group, goes
// altogether.
TEST_F(AsmClusterTest, RemovingAGroupFromDependenciesLeavesNoEmptyClauseNorStrayComma)
{
    const struct {
        const char* attribute;
        std::string before;
        std::string after;
    } cases[] = {
        {"START_DEPENDENCIES", "hard(global:uniform:ora.DATA.dg,ora.FRA.dg) pullup(global:ora.DATA.dg)",
         "hard(ora.FRA.dg)"},
        {"STOP_DEPENDENCIES", "hard(intermediate:ora.asm,shutdown:ora.DATA.dg)", "hard(intermediate:ora.asm)"},
        {"START_DEPENDENCIES", "weak(uniform:global:ora.data.dg) hard(ora.DATA.dg2,ora.DATA.dg)", "hard(ora.DATA.dg2)"},
        {"START_DEPENDENCIES", "hard(ora.DATA.dg)", ""},
    };
    for (const auto& c : cases) {
        // Drops the database of the previous case and keeps the three resources of SetUp.
        cluster_.resources.resize(3);
        // The internal attribute begins with the same name as the one being changed, so it shows
        // whether the change reaches too far.
        addDatabase("ora.orcl.db", {{c.attribute, c.before}, {std::string(c.attribute) + "_RTE_INTERNAL", "kept"}});
        runsOf("crsctl");
        const int32_t code = std::string(c.attribute) == "START_DEPENDENCIES"
                                 ? asm_->removeCRSStartDependency("data", "ora.orcl.db")
                                 : asm_->removeCRSStopDependency("data", "ora.orcl.db");
        EXPECT_EQ(code, 0) << c.before;
        EXPECT_EQ(attribute("ora.orcl.db", c.attribute), c.after) << c.before;
        EXPECT_EQ(attribute("ora.orcl.db", std::string(c.attribute) + "_RTE_INTERNAL"), "kept");
        const std::vector<std::string> runs = runsOf("crsctl");
        ASSERT_FALSE(runs.empty());
        // The modify has to be the last crsctl run. When nothing is left, as for
        // "hard(ora.DATA.dg)", the attribute is still written, as an empty value in quotes.
        EXPECT_EQ(runs.back(), "[modify] [resource] [ora.orcl.db] [-attr] [" + std::string(c.attribute) + "='" +
                                   c.after + "'] [-f] [-unsupported]")
            << c.before;
    }
}

// DATA2 begins with the group's name but is another group, so the resource may be read but not
// written, and having nothing to remove counts as success.
TEST_F(AsmClusterTest, ADatabaseThatDoesNotNameTheGroupGetsNoModify)
{
    addDatabase("ora.orcl.db", {{"START_DEPENDENCIES", "hard(ora.FRA.dg,ora.DATA2.dg)"},
                                {"STOP_DEPENDENCIES", "hard(shutdown:ora.FRA.dg)"}});
    runsOf("crsctl");
    EXPECT_EQ(asm_->removeCRSStartDependency("DATA", "ora.orcl.db"), 0);
    EXPECT_EQ(asm_->removeCRSStopDependency("DATA", "ora.orcl.db"), 0);
    for (const std::string& run : runsOf("crsctl"))
        EXPECT_EQ(run.find("[modify]"), std::string::npos) << run;
    EXPECT_EQ(attribute("ora.orcl.db", "START_DEPENDENCIES"), "hard(ora.FRA.dg,ora.DATA2.dg)");
}

TEST_F(AsmClusterTest, RemovalRefusesBadNamesAndReportsAnUnreadableResource)
{
    EXPECT_EQ(asm_->removeCRSStartDependency("DATA", "ora.nosuch.db"), ASMInstance::kErrorCrsDependencies);
    runsOf("crsctl");
    EXPECT_EQ(asm_->removeCRSStartDependency("DATA.*", "ora.orcl.db"), ASMInstance::kErrorCrsDependencies);
    EXPECT_EQ(asm_->removeCRSStopDependency("DATA", "ora.orcl.db -f x"), ASMInstance::kErrorCrsDependencies);
    // ora.orcl.db does not exist in this test, and a missing resource gives the same error code.
    // The empty list of runs is what proves that the names were refused before crsctl was started.
    EXPECT_TRUE(runsOf("crsctl").empty());
}

TEST_F(AsmClusterTest, ListingTheDatabasesStripsTheGroupFromEachOfThem)
{
    addDatabase("ora.orcl.db", {{"START_DEPENDENCIES", "hard(ora.DATA.dg,ora.FRA.dg)"},
                                {"STOP_DEPENDENCIES", "hard(shutdown:ora.DATA.dg)"}});
    addDatabase("ora.sales.db", {{"START_DEPENDENCIES", "weak(global:ora.DATA.dg)"}});
    EXPECT_EQ(asm_->listCRSDatabases("DATA"), 0);
    EXPECT_EQ(attribute("ora.orcl.db", "START_DEPENDENCIES"), "hard(ora.FRA.dg)");
    EXPECT_EQ(attribute("ora.orcl.db", "STOP_DEPENDENCIES"), "");
    EXPECT_EQ(attribute("ora.sales.db", "START_DEPENDENCIES"), "");
    // The disk group's own resource is not a database and must not be given the attribute, not
    // even an empty one.
    EXPECT_EQ(attribute("ora.DATA.dg", "START_DEPENDENCIES"), "<none>");
}

// The group TALORCL_1 is left out together with its "global:" prefix, and the blanks after a comma
// go too. Reading changes nothing in the cluster; only setCRSDependency writes.
TEST_F(AsmClusterTest, DependenciesAreReadWithTheAgentsOwnGroupsLeftOutAndWrittenBack)
{
    addDatabase("ora.ORCL.db", {{"START_DEPENDENCIES", "hard(ora.DATA.dg,  global:ora.TALORCL_1.dg,ora.FRA.dg)"},
                                {"STOP_DEPENDENCIES", "hard(shutdown:ora.DATA.dg)"},
                                {"START_DEPENDENCIES_RTE_INTERNAL", "x"}});
    // Only the upper-case resource exists: the lower-case one is tried first.
    EXPECT_EQ(asm_->getStartDependencies("orcl"), "START_DEPENDENCIES=hard(ora.DATA.dg,ora.FRA.dg)");
    EXPECT_EQ(asm_->getStopDependencies("orcl"), "STOP_DEPENDENCIES=hard(shutdown:ora.DATA.dg)");
    // The set is added to, not replaced: OLD has to survive beside DATA and FRA.
    std::set<std::string> groups = {"OLD"};
    EXPECT_EQ(asm_->getDiskgroupDependencies("orcl", groups), 0);
    EXPECT_EQ(groups, (std::set<std::string>{"DATA", "FRA", "OLD"}));
    EXPECT_EQ(asm_->getStartDependencies("nosuch"), "");
    EXPECT_EQ(asm_->getStartDependencies("orcl.*"), "");

    EXPECT_EQ(asm_->setCRSDependency("orcl", "START_DEPENDENCIES=hard(ora.DATA.dg)"), 0);
    EXPECT_EQ(attribute("ora.ORCL.db", "START_DEPENDENCIES"), "hard(ora.DATA.dg)");
    // The text must carry the attribute's name and "=", as the getters return it; a bare value is
    // answered with 1.
    EXPECT_EQ(asm_->setCRSDependency("orcl", "hard(ora.DATA.dg)"), 1);
    EXPECT_NE(asm_->setCRSDependency("nosuch", "START_DEPENDENCIES=hard(ora.DATA.dg)"), 0);
}

// Only the group in front of the path changes. An empty SPFILE of ora.orcl.db ends as
// +NEWDG/orcl/spfileorcl.ora, while a file name without a group is refused and stays as it was.
TEST_F(AsmClusterTest, TheSpfileMovesToTheNewGroupKeepingItsPath)
{
    const struct {
        std::string spfile;
        int32_t code;
        std::string after;
    } cases[] = {
        {"+DATA/orcl/spfileorcl.ora", 0, "+NEWDG/orcl/spfileorcl.ora"},
        {"", 0, "+NEWDG/orcl/spfileorcl.ora"},
        {"spfileorcl.ora", -1, "spfileorcl.ora"},
    };
    for (const auto& c : cases) {
        cluster_.resources.resize(3);
        addDatabase("ora.orcl.db", {{"SPFILE", c.spfile}});
        EXPECT_EQ(asm_->updateCRSSpfileLoc("ora.orcl.db", "NEWDG"), c.code) << c.spfile;
        EXPECT_EQ(attribute("ora.orcl.db", "SPFILE"), c.after) << c.spfile;
    }
    // An empty resource name means there is nothing to update, which is a success.
    EXPECT_EQ(asm_->updateCRSSpfileLoc("", "NEWDG"), 0);
    EXPECT_EQ(asm_->updateCRSSpfileLoc("ora.orcl.db", "NEW/DG"), -1);
    // The value is still that of the last case, so the refused group name wrote nothing.
    EXPECT_EQ(attribute("ora.orcl.db", "SPFILE"), "spfileorcl.ora");
}

TEST_F(AsmClusterTest, DiskGroupsStopAndStartPerNode)
{
    EXPECT_TRUE(asm_->isDiskgroupRunning("DATA", ""));
    EXPECT_TRUE(asm_->isDiskgroupRunning("DATA", "n2"));
    EXPECT_FALSE(asm_->isDiskgroupRunning("FRA", ""));

    EXPECT_EQ(asm_->stopDiskgroup("DATA", "n1"), 0);
    EXPECT_EQ(running("ora.DATA.dg"), (std::vector<std::string>{"n2"}));
    EXPECT_FALSE(asm_->isDiskgroupRunning("DATA", "n1"));
    runsOf("srvctl");
    // The group is already down on n1: the status query alone is run and no stop follows it.
    EXPECT_EQ(asm_->stopDiskgroup("DATA", "n1"), 0);
    EXPECT_EQ(runsOf("srvctl"), (std::vector<std::string>{"[status] [diskgroup] [-g] [DATA] [-n] [n1]"}));

    EXPECT_EQ(asm_->startDiskgroup("DATA", "n1"), 0);
    // A started node goes to the end of the list, hence n2 before n1.
    EXPECT_EQ(running("ora.DATA.dg"), (std::vector<std::string>{"n2", "n1"}));
    EXPECT_NE(asm_->startDiskgroup("DATA", "n9"), 0);
    // An empty node name stands for all nodes, here n2 and n1 in one call.
    EXPECT_EQ(asm_->stopDiskgroup("DATA", ""), 0);
    EXPECT_TRUE(running("ora.DATA.dg").empty());
    EXPECT_NE(asm_->startDiskgroup("NOSUCH", ""), 0);
}

// The lock's file name has the group in lower case, while the call may use either case. With the
// lock there, the call still answers 0, so only the resource itself shows whether something was
// deleted.
TEST_F(AsmClusterTest, AGroupResourceIsDeletedUnlessItsSwitchLockExists)
{
    const fs::path lock = root_.path() / "drives/C/tal/touch/.data_switch.conf";
    fs::create_directories(lock.parent_path());
    std::ofstream(lock) << "DB_SWITCH=YES\n";
    EXPECT_EQ(asm_->clearCRSResource("DATA"), 0);
    EXPECT_TRUE(exists("ora.DATA.dg"));
    fs::remove(lock);
    EXPECT_EQ(asm_->clearCRSResource("data"), 0);
    EXPECT_FALSE(exists("ora.DATA.dg"));
    EXPECT_TRUE(exists("ora.FRA.dg"));
    EXPECT_EQ(asm_->clearCRSResource("DATA"), 0); // gone already: nothing to delete
}

TEST_F(AsmClusterTest, BeforeTwelveTheResourceIsDeletedByCrsctlAndA10gClientChangesNoDependency)
{
    platform::AsmInstanceState state;
    std::string error;
    ASSERT_TRUE(platform::readAsmInstance(state, error)) << error;
    state.version = "11.2.0.4.0";
    ASSERT_EQ(platform::writeAsmInstance(platform::AsmInstanceLock(), state), 0);
    // Without this the version read earlier could still be used and the new one would go
    // unnoticed.
    asm_->clearVersions();
    runsOf("crsctl");
    EXPECT_EQ(asm_->clearCRSResource("DATA"), 0);
    EXPECT_FALSE(exists("ora.DATA.dg"));
    EXPECT_EQ(runsOf("crsctl").back(), "[delete] [resource] [ora.DATA.dg] [-f]");

    addDatabase("ora.orcl.db", {{"START_DEPENDENCIES", "hard(ora.FRA.dg)"}});
    // From here on the client counts as 10g. The runs before this were used up above, so the empty
    // list at the end covers just the two calls that follow.
    std::ofstream(root_.path() / "oracle/sqlplus.conf") << "version=10.2.0.5.0\n";
    EXPECT_EQ(asm_->removeCRSStartDependency("FRA", "ora.orcl.db"), 0);
    EXPECT_EQ(asm_->listCRSDatabases("FRA"), 0);
    EXPECT_EQ(attribute("ora.orcl.db", "START_DEPENDENCIES"), "hard(ora.FRA.dg)");
    EXPECT_TRUE(runsOf("crsctl").empty());
}

} // namespace
