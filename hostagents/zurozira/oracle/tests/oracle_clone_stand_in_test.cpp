// The installation's stand-ins of the clone scripts (tal_scripts\oracleclone) on their own: what they refuse leaves
// every database and service as it was.
#include "hostagents/platform/service_control_manager.h"
#include "hostagents/zurozira/oracle/oracle_script_runner.h"
#include "oracle_host.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using oracle_testing::fileText;
using oracle_testing::OracleHost;
namespace fs = std::filesystem;

// Runs the installed clone scripts through the runner's own entry point, over a D: drive made of
// plain folders. The tests judge a run by its exit status and by what it leaves on disk: the
// databases' XML files, the run record, the error files beside the scripts and the service list.
class OracleCloneStandInTest : public OracleHost {
protected:
    void SetUp() override
    {
        OracleHost::SetUp();
        // The tests write the copies with ofstream, which makes no folders, so the whole path has
        // to be there first.
        fs::create_directories(root_.path() / "drives/D/mnt/db/datafile");
    }
    // Runs a clone script with its arguments and standard input; its exit status as the runner gives it (0 or -1).
    int run(const std::string& script, const std::vector<std::string>& args, const std::string& input = "") const
    {
        // Script and arguments are quoted word by word. The mount script counts its arguments, and
        // one test passes an empty sixth one, which must still arrive as an argument.
        std::string command =
            quoteCommandWord(InstallationPaths::instance()->installDir + "\\tal_scripts\\oracleclone\\" + script);
        for (const std::string& arg : args)
            command += " " + quoteCommandWord(arg);
        std::string output;
        // What the script prints is dropped here; the tests read the reason for a refusal from the
        // run record instead.
        return exportScriptEnvironment(command, {}, output, input);
    }
    fs::path copies() const { return root_.path() / "drives/D/mnt/db/datafile"; }
    // The folder the scripts run from, where a refused mount may leave its SID_errMsg file.
    fs::path clones() const { return scripts() / "oracleclone"; }
    std::string orclFile() const { return fileText(root_.path() / "oracle/ORCL.xml"); }
    std::string cloneRecord() const { return fileText(root_.path() / "oracle/clone-record.txt"); }
};

TEST_F(OracleCloneStandInTest, WhatTheScriptsRefuseLeavesEverythingAsItWas)
{
    std::ofstream(copies() / "system01.dbf") << "blocks";
    const std::string orcl = orclFile();
    // Together with the SID and the source database these make the six arguments that
    // OracleAppMount.bat asks for; the last one is empty but counts.
    const std::vector<std::string> mountTail = {"C:\\app\\oracle", "D:\\mnt\\db\\datafile", "D:\\mnt\\db", ""};
    const auto mountOf = [&](const std::string& sid) {
        std::vector<std::string> args = {sid, "ORCL"};
        args.insert(args.end(), mountTail.begin(), mountTail.end());
        return args;
    };
    const struct {
        const char* name;
        std::string script;
        std::vector<std::string> args;
        // Compared with everything from the last "  exit=" of the record to its end, so the line
        // break belongs to it and nothing may follow it.
        std::string recorded;  // the run's exit line
        std::string errorFile; // the error file left beside the script, empty for none
    } cases[] = {
        {"a teardown of a database the stand-in never made",
         "OracleAppTeardown.bat",
         {"ORCL", "C:\\app\\oracle"},
         "  exit=1 no clone ORCL was made here; nothing torn down\n",
         ""},
        {"a clone over an existing database", "OracleAppMount.bat", mountOf("orcl"),
         "  exit=1 ORA-01501: a database named orcl exists on this host\n", "orcl_errMsg"},
        {"a SID that names no file", "OracleAppMount.bat", mountOf("../ORCL"),
         "  exit=1 zur-oracle-clone: the SID ../ORCL is no Oracle SID\n", ""},
        {"a recovery time that is no time",
         "OracleAppMount_tstamp.bat",
         {"CLONE1", "ORCL", "C:\\app\\oracle", "D:\\mnt\\db\\datafile", "D:\\mnt\\db", "D:\\mnt\\log", "2026-01-02", ""},
         "  exit=1 the recovery time 2026-01-02 is not YYYYMMDDHHMMSS\n",
         "CLONE1_errMsg"},
        {"too few arguments",
         "OracleAppMount.bat",
         {"CLONE1", "ORCL"},
         "  exit=1 zur-oracle-clone: 6 arguments expected\n",
         ""},
    };
    for (const auto& c : cases) {
        // Each case starts without a record, so the exit line found below is its own and not that
        // of the case before.
        fs::remove(root_.path() / "oracle/clone-record.txt");
        EXPECT_NE(run(c.script, c.args), 0) << c.name;
        const std::string record = cloneRecord();
        EXPECT_EQ(record.substr(record.rfind("  exit=")), c.recorded) << c.name;
        // Byte for byte the text read before the first case: a refusal may not even rewrite the
        // source database's file.
        EXPECT_EQ(orclFile(), orcl) << c.name;
        EXPECT_FALSE(fs::exists(root_.path() / "oracle/CLONE1.xml")) << c.name;
        if (!c.errorFile.empty()) {
            EXPECT_TRUE(fs::exists(clones() / c.errorFile)) << c.name;
            // Removed so that the count of the folder's entries after the loop sees only what no
            // case accounted for.
            fs::remove(clones() / c.errorFile);
        }
        std::vector<platform::ServiceEntry> services;
        ASSERT_EQ(platform::serviceControlManager().enumServicesStatus(services), 0u);
        // rfind with position 0 matches only at the start of the name, so this finds services
        // whose name begins with OracleService, whichever SID follows.
        for (const platform::ServiceEntry& service : services)
            EXPECT_EQ(service.config.name.rfind("OracleService", 0), std::string::npos) << c.name;
    }
    // The three scripts that the cases run are all that may be left. A case listed with no error
    // file that wrote one all the same would make this four.
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(clones()), fs::directory_iterator()).size(), 3u);
}

TEST_F(OracleCloneStandInTest, TheCloneTakesTheRegularFilesOfTheFolderAsItsDatafiles)
{
    // Written in the reverse of their name order: the clone numbers its datafiles by name, so
    // a_system.dbf must become file 1 and b_users.dbf file 2.
    std::ofstream(copies() / "b_users.dbf") << "users";
    std::ofstream(copies() / "a_system.dbf") << "system";
    std::ofstream(root_.path() / "drives/D/mnt/outside.dbf") << "outside";
    // Of the four entries in the folder only two are regular files. The link points at a real
    // datafile outside, so following it would give the clone a third one.
    fs::create_symlink(root_.path() / "drives/D/mnt/outside.dbf", copies() / "c_link.dbf");
    fs::create_directory(copies() / "d_folder");
    // The password goes in by standard input and not as an argument. The clone must hold it
    // without the line break, and the run record must not show it at all.
    ASSERT_EQ(run("OracleAppMount.bat",
                  {"CLONE1", "NOSUCH", "C:\\app\\oracle", "D:\\mnt\\db\\datafile", "D:\\mnt\\db", "sys"}, "s3cret\n"),
              0)
        << cloneRecord();
    platform::OracleDatabase clone;
    std::string error;
    ASSERT_TRUE(platform::readOracleDatabase("CLONE1", clone, error)) << error;
    ASSERT_EQ(clone.datafiles.size(), 2u);
    EXPECT_EQ(clone.datafiles[0].file, "1");
    EXPECT_EQ(clone.datafiles[0].path, "D:\\mnt\\db\\datafile\\a_system.dbf");
    EXPECT_EQ(clone.datafiles[1].file, "2");
    EXPECT_EQ(clone.datafiles[1].path, "D:\\mnt\\db\\datafile\\b_users.dbf");
    ASSERT_EQ(clone.users.size(), 1u);
    EXPECT_EQ(clone.users[0].password, "s3cret");
    EXPECT_EQ(fileText(scripts() / "CLONE1_oraclehome.ora"), "C:\\app\\oracle\r\n");
    EXPECT_EQ(cloneRecord().find("s3cret"), std::string::npos) << cloneRecord();

    ASSERT_EQ(run("OracleAppTeardown.bat", {"CLONE1", "C:\\app\\oracle"}), 0) << cloneRecord();
    EXPECT_FALSE(fs::exists(root_.path() / "oracle/CLONE1.xml"));
    EXPECT_FALSE(fs::exists(scripts() / "CLONE1_oraclehome.ora"));
    EXPECT_EQ(platform::serviceControlManager().openService("OracleServiceCLONE1"), 1060u); // does not exist
    // The copies belong to the mount: the teardown leaves them, and what the link named.
    EXPECT_EQ(fileText(copies() / "a_system.dbf"), "system");
    EXPECT_EQ(fileText(root_.path() / "drives/D/mnt/outside.dbf"), "outside");
}

} // namespace
