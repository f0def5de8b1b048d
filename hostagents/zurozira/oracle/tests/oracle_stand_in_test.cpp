// The SQL*Plus and RMAN stand-in as the wrappers drive it: sessions on its input, its output and its exit code.
#include "hostagents/zurozira/oracle/oracle_script_runner.h"
#include "oracle_host.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using oracle_testing::OracleHost;

class OracleStandInTest : public OracleHost {
protected:
    // The wrapper tools are added after the base SetUp, which prepares the host they are written
    // to. In a pipeline `$?` is the status of the last command, so the `exit=` line carries the
    // tool's own code and not that of printf.
    void SetUp() override
    {
        OracleHost::SetUp();
        // Feeds its arguments, one a line, to the tool named first, and prints the tool's exit code last.
        writeTool("session", "tool=$ZUROZIRA_PLATFORM_ROOT/tools/$1; shift\n"
                             "printf '%s\\n' \"$@\" | \"$tool\" -S /nolog; echo \"exit=$?\"");
        // No tool name is taken off the arguments here, so each of them is a line of RMAN input.
        // The sqlplus wrapper above shifts its first argument away instead.
        writeTool("rmanSession", "printf '%s\\n' \"$@\" | \"$ZUROZIRA_PLATFORM_ROOT/tools/rman\"; echo \"exit=$?\"");
    }
    std::string run(const std::string& program, const std::vector<std::string>& lines)
    {
        // Each line becomes one quoted shell word, so blanks, quotes and semicolons inside it
        // reach the tool as a single input line.
        std::string command = program;
        for (const std::string& line : lines)
            command += " " + quoteCommandWord(line);
        std::string output;
        // The wrapper ends with echo, so it returns 0 even when the tool fails. This checks that
        // the wrapper ran, and a test reads the tool's code from the `exit=` text.
        EXPECT_EQ(runOracleCommand(command, output), 0) << output;
        return output;
    }
};

// One run of a tool: the lines fed to it and the text its output must and must not hold. The exit
// code is matched as text too, as in "exit=3".
struct Session {
    const char* name;
    std::vector<std::string> lines;
    std::vector<std::string> shown;   // parts of the output, in any order
    // An entry here shows that a later line was not reached, or that an error came from the
    // expected cause and not from another one.
    std::vector<std::string> notShown;
};

TEST_F(OracleStandInTest, SqlPlusSessions)
{
    // A second database beside ORCL. APP logs on with its correct password, so the refusal
    // ORA-01033 can only come from the MOUNTED state, and ORA-01017 must be absent. The
    // operating-system authentication is what lets `CONNECT /@MNT AS SYSDBA` in without a
    // password.
    platform::OracleDatabase mounted;
    mounted.sid = "MNT";
    mounted.status = "MOUNTED";
    mounted.osAuthentication = true;
    mounted.users.push_back({"APP", "app", ""});
    save(mounted);
    // EXIT SQL.SQLCODE hands the error number to the process status, which keeps only the low
    // eight bits: 1017 - 3 * 256 = 249, hence "exit=249" after ORA-01017. Without a WHENEVER line
    // an error leaves the run going, and it ends with 0.
    const Session sessions[] = {
        {"a refused log-on leaves the run unconnected and ends well",
         {"CONNECT backup/wrong@ORCL", "select 'x' from dual;"},
         {"ORA-01017: invalid username/password; logon denied", "SP2-0640: Not connected", "exit=0"},
         {}},
        {"WHENEVER SQLERROR EXIT before the log-on ends with its code",
         {"WHENEVER SQLERROR EXIT SQL.SQLCODE", "CONNECT backup/wrong@ORCL", "select 'x' from dual;"},
         {"ORA-01017", "exit=249"},
         {"SP2-0640"}},
        {"a quoted literal, a multi-line statement and a role",
         {"CONNECT BACKUP/\"b4ckup\"@orcl.example.com AS SYSDBA", "SET HEADING OFF", "select 'it''s'", "from dual;"},
         {"it's\n", "exit=0"},
         {"ERROR"}},
        {"an unknown statement is ORA-00900 and, without WHENEVER, the run goes on",
         {"CONNECT system/manager@ORCL", "update t set x = 1;", "PROMPT still here"},
         {"ORA-00900: invalid SQL statement", "still here", "exit=0"},
         {}},
        {"WHENEVER SQLERROR EXIT with a number", {"WHENEVER SQLERROR EXIT 3", "CONNECT system/manager@ORCL", "bogus;"},
         {"ORA-00900", "exit=3"},
         {}},
        {"a role the user lacks", {"CONNECT system/manager@ORCL AS SYSDBA"}, {"ORA-01031", "exit=0"}, {}},
        {"an unknown service", {"CONNECT system/manager@nowhere"}, {"ORA-12154", "exit=0"}, {}},
        {"a missing file is an operating-system error",
         {"WHENEVER OSERROR EXIT FAILURE", "@C:\\no\\such.sql", "PROMPT not reached"},
         {"SP2-0310: unable to open file \"C:\\no\\such.sql\"", "exit=1"},
         {"not reached"}},
        {"a mounted database takes administrators only",
         {"CONNECT app/app@MNT", "CONNECT /@MNT AS SYSDBA", "PROMPT after"},
         {"ORA-01033", "after", "exit=0"},
         {"ORA-01017"}},
        {"EXIT with a code", {"EXIT 7"}, {"exit=7"}, {}},
        {"a shutdown takes an administrative log-on",
         {"CONNECT system/manager@ORCL", "SHUTDOWN IMMEDIATE", "select status from v$instance;"},
         {"ORA-01031", "OPEN\n", "exit=0"},
         {"instance shut down"}},
        {"a shutdown leaves an idle instance",
         {"CONNECT /@MNT AS SYSDBA", "SHUTDOWN IMMEDIATE", "select status from v$instance;"},
         {"ORACLE instance shut down.", "ORA-01034", "exit=0"},
         {"MOUNTED"}},
    };
    for (const Session& session : sessions) {
        SCOPED_TRACE(session.name);
        // The wrapper consumes this first argument as the tool's name, so it must stand before the
        // session's lines.
        std::vector<std::string> arguments{"sqlplus"};
        arguments.insert(arguments.end(), session.lines.begin(), session.lines.end());
        const std::string output = run("session", arguments);
        for (const std::string& part : session.shown)
            EXPECT_NE(output.find(part), std::string::npos) << part << " in\n" << output;
        for (const std::string& part : session.notShown)
            EXPECT_EQ(output.find(part), std::string::npos) << part << " in\n" << output;
    }
    // The refused log-ons above used the password "wrong". It must not turn up in the host's
    // record of what was run.
    EXPECT_EQ(record().find("wrong"), std::string::npos) << record();
}

TEST_F(OracleStandInTest, RmanSessions)
{
    // Unlike the SQL*Plus sessions, an error here ends the run with 1 even when EXIT follows. The
    // password "no;pe" has a semicolon inside its quotes: the expected ORA-01017 shows that it was
    // read as part of the password and did not end the command.
    const Session sessions[] = {
        {"a log-on and EXIT", {"CONNECT TARGET backup/b4ckup@ORCL;", "EXIT;"},
         {"connected to target database: ORCL (DBID=", "Recovery Manager complete.", "exit=0"},
         {}},
        {"an unknown command ends the run with 1",
         {"CONNECT TARGET backup/b4ckup@ORCL;", "backup database;", "EXIT;"},
         {"RMAN-00558: error encountered while parsing input commands", "exit=1"},
         {}},
        {"the target needs an administrator", {"CONNECT TARGET system/manager@ORCL;"}, {"ORA-01031", "exit=1"}, {}},
        {"a wrong password", {"CONNECT TARGET backup/\"no;pe\"@ORCL;", "EXIT;"},
         {"RMAN-04005", "ORA-01017", "exit=1"},
         {"connected"}},
    };
    for (const Session& session : sessions) {
        SCOPED_TRACE(session.name);
        const std::string output = run("rmanSession", session.lines);
        for (const std::string& part : session.shown)
            EXPECT_NE(output.find(part), std::string::npos) << part << " in\n" << output;
        for (const std::string& part : session.notShown)
            EXPECT_EQ(output.find(part), std::string::npos) << part << " in\n" << output;
    }
}

TEST_F(OracleStandInTest, VersionAndLogOnsOnTheCommandLine)
{
    // These commands run without the wrappers, so the value returned is the outcome of the tool
    // itself and output holds no `exit=` line.
    std::string output;
    EXPECT_EQ(runOracleCommand("sqlplus -version", output), 0);
    EXPECT_EQ(output, "SQL*Plus: Release 19.0.0.0.0 - Production");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the next run reads it. The comment line in it must be skipped, and the new version must show
    // without any other change to the host.
    std::ofstream(root_.path() / "oracle/sqlplus.conf") << "# release\nversion=21.3.0.0.0\n";
    EXPECT_EQ(runOracleCommand("sqlplus -version", output), 0);
    EXPECT_EQ(output, "SQL*Plus: Release 21.3.0.0.0 - Production");

    // A log-on on the command line would show its password to every process listing: both tools refuse it.
    EXPECT_EQ(runOracleCommand("sqlplus -S system/manager@ORCL", output), -1);
    EXPECT_NE(output.find("SP2-0306"), std::string::npos) << output;
    EXPECT_EQ(runOracleCommand("rman target system/manager@ORCL", output), -1);
    EXPECT_NE(output.find("RMAN-00552"), std::string::npos) << output;
    // Both refused commands carried this password, so it must be kept out of the record even when
    // the tool does not accept the call.
    EXPECT_EQ(record().find("manager"), std::string::npos) << record();
}

} // namespace
