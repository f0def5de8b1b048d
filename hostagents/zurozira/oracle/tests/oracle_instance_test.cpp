// An Oracle instance: its connect argument, predicates, options and XML form, and its queries over a recording
// SQL*Plus of the test's own and over the SQL*Plus stand-in.
#include "hostagents/zurozira/oracle/oracle_instance.h"

#include "hostagents/platform/service_control_manager_impl.h"
#include "hostagents/platform/volumes_file.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/oracle/asm_instance.h"
#include "hostagents/zurozira/oracle/oracle_script_catalog.h"
#include "oracle_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>

namespace {

namespace fs = std::filesystem;
using oracle_testing::fileText;
using oracle_testing::OracleHost;

// ---- The model -----------------------------------------------------------------------------------------------------

TEST(OracleInstanceModelTest, ConnectArgument)
{
    // Each case alters a fresh ORCL instance and compares the quoted argument. Its parts are split
    // by bars: log-on, home, SID, instance name, db and named listener. A plain ORCL gives /@ORCL
    // as sysdba, an empty home, ORCL twice, db and an empty listener.
    struct Case {
        const char* name;
        std::function<void(OracleInstance&)> set;
        bool forStandby;
        const char* expected;
    };
    const Case cases[] = {
        {"a name alone", [](OracleInstance&) {}, false, "\"/@ORCL as sysdba||ORCL|ORCL|db|\""},
        {"the service name wins",
         [](OracleInstance& i) {
             // The service name goes behind the @ sign, while the instance name still fills the
             // fourth part.
             i.serviceName = "orcl.example.com";
             i.setInstanceName("ORCL1");
         },
         false, "\"/@orcl.example.com as sysdba||ORCL|ORCL1|db|\""},
        {"the instance name is the service without a service name",
         [](OracleInstance& i) { i.setInstanceName("ORCL1"); }, false, "\"/@ORCL1 as sysdba||ORCL|ORCL1|db|\""},
        {"sysoper, home, listener and credentials",
         [](OracleInstance& i) {
             // Credentials take the place before the slash, and an explicit role replaces the
             // sysdba that an empty role gives outside the standby form.
             i.setCredentials("backup", "pw");
             i.setUserRole("sysoper");
             i.setOracleHome("C:\\oracle\\home");
             i.setNamedListener("LISTENER2");
         },
         false, "\"backup/pw@ORCL as sysoper|C:\\oracle\\home|ORCL|ORCL|db|LISTENER2\""},
        {"for a standby, an empty role under OS authentication has no role part", [](OracleInstance&) {}, true,
         "\"/@ORCL||ORCL|ORCL|db|\""},
        {"for a standby, a role is kept", [](OracleInstance& i) { i.setUserRole("sysbackup"); }, true,
         "\"/@ORCL as sysbackup||ORCL|ORCL|db|\""},
        {"for a standby, DB authentication (list) is sysdba",
         [](OracleInstance& i) { applyOracleOptions(i, "authtype#db"); }, true, "\"/@ORCL as sysdba||ORCL|ORCL|db|\""},
        {"for a standby, DB authentication (XML) is sysdba",
         [](OracleInstance& i) { applyOracleOptions(i, "<options authtype=\"Db\"/>"); }, true,
         "\"/@ORCL as sysdba||ORCL|ORCL|db|\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new instance for each case, since the setters would otherwise carry over into the next
        // one.
        OracleInstance instance("ORCL");
        c.set(instance);
        EXPECT_EQ(instance.buildConnectArgument(c.forStandby), c.expected);
    }
}

TEST(OracleInstanceModelTest, OptionsSetTheRoleAndTheAuthenticationType)
{
    // Starts with a role, to show below that options which name no role clear it rather than leave
    // it.
    OracleInstance instance("ORCL", "backup", "pw", "sysoper", "");
    applyOracleOptions(instance, "authtype#OS|username#backup");
    EXPECT_EQ(instance.getUserRole(), "");
    EXPECT_TRUE(instance.osAuthentication);
    // The option text is kept as it was passed, not rebuilt from the parsed values.
    EXPECT_EQ(instance.getOptions(), "authtype#OS|username#backup");
    // The value of authtype is compared without regard to case: dB switches OS authentication off.
    applyOracleOptions(instance, "userrole#sysbackup|authtype#dB");
    EXPECT_EQ(instance.getUserRole(), "sysbackup");
    EXPECT_FALSE(instance.osAuthentication);

    OracleInstance unparsable("ORCL");
    // XML that can't be parsed raises no error here; the instance ends up with OS authentication.
    applyOracleOptions(unparsable, "<options authtype=");
    EXPECT_TRUE(unparsable.osAuthentication);
}

TEST(OracleInstanceModelTest, Predicates)
{
    // The major number decides and must be followed by a dotted release: 10, 11 and 19 pass and 9
    // doesn't. "19c" has no dotted number and ".1" has no major one, so both count as unsupported,
    // as does an empty version.
    const std::pair<const char*, bool> versions[] = {
        {"Release 11.2.0.4.0 Production", true},
        {"Release 10.2.0.1.0", true},
        {"10.2.0.1", true},
        {"19.3.0.0.0", true},
        {"Release 9.2.0.1.0", false},
        {"Release 19c", false},
        {"", false},
        {".1", false},
    };
    for (const auto& [version, supported] : versions) {
        OracleInstance instance("ORCL");
        instance.setVersion(version);
        EXPECT_EQ(instance.isVersionSupported(), supported) << version;
    }
    // The log mode is compared exactly. Lower case or a trailing blank already means no archiving,
    // so the text from the database must be trimmed before it is set.
    const std::pair<const char*, bool> modes[] = {
        {"ARCHIVELOG", true}, {"archivelog", false}, {"NOARCHIVELOG", false}, {"ARCHIVELOG ", false}, {"", false}};
    for (const auto& [mode, archiving] : modes) {
        OracleInstance instance("ORCL");
        instance.setLogMode(mode);
        EXPECT_EQ(instance.isArchivelogMode(), archiving) << mode;
    }
    OracleInstance instance("ORCL");
    EXPECT_EQ(instance.loadFromMetadata("<application/>"), -1);
}

TEST(OracleInstanceModelTest, TimesAndSessionWords)
{
    EXPECT_TRUE(isOracleTimeText("2026-12-17 10:15:00"));
    // The rejected forms are a missing time, month 13, text after a valid time, a T as separator,
    // hour 24 and the empty text. The whole text has to match, because it is later put into SQL.
    for (const char* bad : {"2026-12-17", "2026-13-17 10:15:00", "2026-12-17 10:15:00' or '1'='1",
                            "2026-12-17T10:15:00", "2026-12-17 24:00:00", ""})
        EXPECT_FALSE(isOracleTimeText(bad)) << bad;
    // A session word is one number or two numbers with a comma between them; a trailing comma or a
    // third number is refused.
    EXPECT_TRUE(isOracleSessionWord("123,4567"));
    EXPECT_TRUE(isOracleSessionWord("123"));
    for (const char* bad : {"", ",", "12,", "1;drop", "12,34,56", "a,1"})
        EXPECT_FALSE(isOracleSessionWord(bad)) << bad;
}

// Takes the instance through its XML form and back: the text is saved, checked by xmllint for
// being well formed and parsed into an element tree. The caller owns the tree and has to test it
// for null.
std::unique_ptr<XmlCommand> elementOf(OracleInstance& instance)
{
    std::string text;
    EXPECT_EQ(instance.saveAsXml(text), 0);
    // The process id keeps test processes that run side by side from sharing the file.
    const fs::path file = fs::temp_directory_path() / ("oracle_instance_" + std::to_string(::getpid()) + ".xml");
    // The unnamed stream is closed at the end of the statement, so the text is on disk before
    // xmllint reads it.
    std::ofstream(file) << text;
    // A host without xmllint fails here too, since the shell then returns a nonzero code.
    EXPECT_EQ(std::system(("xmllint --noout '" + file.string() + "'").c_str()), 0) << text;
    fs::remove(file);
    return std::unique_ptr<XmlCommand>(XmlCommand::create(text));
}

TEST(OracleInstanceModelTest, XmlOfANewInstance)
{
    OracleInstance instance("ORCL");
    const std::unique_ptr<XmlCommand> root = elementOf(instance);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->name, "application");
    const auto& a = root->attributes;
    // An instance that was not queried is written with incarnation -1, the same value that
    // unusable query output leaves in place.
    EXPECT_EQ(a.at("incarnation"), "-1");
    EXPECT_EQ(a.at("Application-size"), "0");
    // The attribute is spelled this way in the output, so readers of the XML have to look for this
    // spelling.
    EXPECT_EQ(a.at("archiveLodMode"), "false");
    EXPECT_EQ(a.at("isASMInstance"), "false");
    EXPECT_EQ(a.count("powerfactor"), 0u);
    // Text fields without a value are left out altogether instead of being written as empty
    // attributes, so a reader must test for their presence.
    for (const char* empty : {"db_name", "db_unique_name", "oracleuser", "DBTimeZone", "DBID", "ORACLE_HOME"})
        EXPECT_EQ(a.count(empty), 0u) << empty;
    // The LogSequences element is written even when there is nothing to put into it.
    XmlCommand* sequences = root->findChild("LogSequences");
    ASSERT_NE(sequences, nullptr);
    EXPECT_EQ(sequences->firstChild, nullptr);
    EXPECT_TRUE(sequences->attributes.empty());
}

TEST(OracleInstanceModelTest, XmlOfAnAsmInstanceAndOfSizes)
{
    OracleInstance instance("ORCL");
    instance.isAsmInstance = true;
    // The used size is the allocated size less the free one: 5000 - 1000 = 4000.
    instance.allocatedSize = 5000;
    instance.freeSize = 1000;
    instance.setLogMode("ARCHIVELOG");
    std::unique_ptr<XmlCommand> root = elementOf(instance);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->attributes.at("isASMInstance"), "true");
    EXPECT_EQ(root->attributes.at("asm-switch-capable"), "true");
    // The factor is written although no query has run; the ASM flag alone brings the attribute in.
    EXPECT_EQ(root->attributes.at("powerfactor"), "11");
    EXPECT_EQ(root->attributes.at("Application-size"), "4000");
    EXPECT_EQ(root->attributes.at("Application-Allocated-Size"), "5000");
    EXPECT_EQ(root->attributes.at("archiveLodMode"), "true");
    EXPECT_EQ(root->attributes.at("logmode"), "ARCHIVELOG");
    // A free size above the allocated one is read as nothing used, not as a size near 2^64.
    instance.freeSize = 6000;
    root = elementOf(instance);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->attributes.at("Application-size"), "0");
}

// ---- Queries over a recording SQL*Plus -----------------------------------------------------------------------------

using oracle_testing::RunningServices;

// sqlplus answers each script from fake/<script file> and each statement from fake/<word> (the word by the
// statement's table or parameter); fake/<name>.rc holds an exit code. Every session is appended to fake/sessions
// with the log-on's password left out.
constexpr const char* kRecordingSqlPlus = R"SH(fake=$ZUROZIRA_PLATFORM_ROOT/fake
input=$(cat)
printf '%s\n' "$input" | sed 's#/"[^"]*"@#/@#' >> "$fake/sessions"
echo ---- >> "$fake/sessions"
line=$(printf '%s\n' "$input" | grep -v -E '^(SET |WHENEVER |CONNECT |EXIT)' | head -n 1)
case $line in
@*) name=${line#@\"}; name=${name%%\"*}; name=${name##*\\} ;;
*v\$tablespace*) name=tablespaces ;;
*v\$datafile*) name=datafiles ;;
*DBID*) name=dbid ;;
*\'DB_NAME\'*) name=dbname ;;
*DB_RECOVERY_FILE_DEST*) name=recoverydest ;;
*DB_CREATE_FILE_DEST*) name=omf ;;
*sysdate*) name=sysdate ;;
*) name=unknown ;;
esac
echo "$name" >> "$fake/asked"
[ -f "$fake/$name" ] && cat "$fake/$name"
[ -f "$fake/$name.rc" ] && exit "$(cat "$fake/$name.rc")"
exit 0)SH";

// Runs an instance against the recording sqlplus above. A test places answers with answer() and
// failing(), calls the instance, and then reads which scripts were asked for through asked() and
// what was sent through sessions(). A script without an answer file prints nothing and exits with
// 0.
class OracleInstanceTest : public OracleHost {
protected:
    void SetUp() override
    {
        // The base setup goes first, because the folder and the tool below are placed in the host
        // it prepares.
        OracleHost::SetUp();
        // Both the answers and the tool's own records are written here, and neither creates the
        // folder.
        fs::create_directories(fake());
        writeTool("sqlplus", kRecordingSqlPlus);
    }
    // Drops a manager that was a local of the test body before the base cleans up.
    void TearDown() override
    {
        platform::setServiceControlManager(nullptr);
        OracleHost::TearDown();
    }
    fs::path fake() const { return root_.path() / "fake"; }
    // The script file of a query key; any other name (a statement's word) as it stands.
    static std::string file(const std::string& name)
    {
        std::string script = name;
        getOracleScriptFile(name, script);
        return script;
    }
    // The answer is stored under the script's file name, as the tool works its name out from the @
    // line it receives and not from the query key.
    void answer(const std::string& name, const std::string& text) { std::ofstream(fake() / file(name)) << text; }
    // The tool prints an answer file before it looks at the exit code, so a failing query can have
    // output as well.
    void failing(const std::string& name) { std::ofstream(fake() / (file(name) + ".rc")) << "1"; }
    // Translates the key the same way as answer() does, so tests count by query key.
    long countAsked(const std::string& name) const
    {
        const std::vector<std::string> names = asked();
        return std::count(names.begin(), names.end(), file(name));
    }
    // Gives the names in the order of the sessions, with repeats, one for each run of the tool.
    std::vector<std::string> asked() const
    {
        std::vector<std::string> names;
        std::istringstream in(fileText(fake() / "asked"));
        for (std::string line; std::getline(in, line);)
            names.push_back(line);
        return names;
    }
    std::string sessions() const { return fileText(fake() / "sessions"); }
    void clearRecord()
    {
        // Removing a file that doesn't exist is no error, so the record can be cleared before
        // anything has run. The answers stay in place.
        fs::remove(fake() / "asked");
        fs::remove(fake() / "sessions");
    }
    // The answers of a database-authenticated, read-write, archive-log ORCL.
    void answerAll()
    {
        answer("validatecredentials", "talvoro");
        answer("logmode", "ARCHIVELOG");
        answer("productversion", "Oracle Database 19c Enterprise Edition Release 19.0.0.0.0 - Production");
        answer("tablespaces", "7");
        answer("datafiles", "12");
        answer("dbid", "1593416541");
        answer("incarnation", "3");
        answer("temptbssize", "104857600");
        answer("cellcount", "0");
        answer("redoinfo", "3 52428800");
        answer("recoverydest", "D:\\fra");
        answer("checkDataguard", "PRIMARY");
        answer("checkOpenMode", "READ WRITE");
        answer("dbname", "ORCL");
        answer("checkasminstance", "1");
        answer("bctstatus", "DISABLED");
        answer("controlfiles", "D:\\oradata\\control01.ctl");
        // The blanks in front and the line end behind must be trimmed away from the file name.
        answer("spfiles", "  C:\\oracle\\home\\database\\SPFILEORCL.ORA\r\n");
        // One line for each day with its bytes; the instance adds them up to 100 + 250 = 350.
        answer("archivelogdailyaverage", "2026-12-15 100\n2026-12-16 250\n");
        // DATA comes twice and has to end up once in the set of group names.
        answer("diskgroupNames", "DATA\nFRA\nDATA\n");
        answer("databasesize", "5000");
        answer("databasefreesize", "1000");
        answer("maxdatabasesize", "7500");
        answer("omf", "1");
    }
};

TEST_F(OracleInstanceTest, ProcessAllFillsEveryField)
{
    // The ASM power factor asks the ASM instance, which looks for its monitor among the machine's processes.
    oracle_testing::AsmMonitorLock lock;
    answerAll();
    OracleInstance instance("ORCL", "BACKUP", "b4ckup", "", "");
    // The 50 percent of overhead becomes the factor 1.50 that is looked for in the session below.
    applyOracleOptions(instance, "authtype#DB|stagingdiskoverheadallocationpercentage#50");
    writeScript("ORCL_oraclehome.ora", "C:\\oracle\\home\r\n");
    // One call runs the whole series of queries; the checks that follow compare the fields with
    // the texts from answerAll().
    EXPECT_EQ(instance.processAll(), 0);
    EXPECT_EQ(instance.getOracleHome(), "C:\\oracle\\home");
    EXPECT_TRUE(instance.isArchivelogMode());
    std::string version;
    instance.getVersion(version);
    EXPECT_EQ(version, "Oracle Database 19c Enterprise Edition Release 19.0.0.0.0 - Production");
    EXPECT_TRUE(instance.isVersionSupported());
    EXPECT_EQ(instance.getTablespaceCount(), 7);
    EXPECT_EQ(instance.datafileCount, 12);
    EXPECT_EQ(instance.getDbid(), "1593416541");
    EXPECT_EQ(instance.incarnation, 3);
    EXPECT_EQ(instance.getTempTablespaceSize(), 104857600u);
    EXPECT_EQ(instance.getNumberOfRedo(), 3);
    EXPECT_EQ(instance.getRedoSize(), 52428800u);
    EXPECT_EQ(instance.getRecoveryFileDest(), "D:\\fra");
    EXPECT_EQ(instance.getDatabaseRole(), "PRIMARY");
    EXPECT_EQ(instance.getOpenMode(), "READ WRITE");
    EXPECT_EQ(instance.getPrimaryName(), "ORCL");
    EXPECT_TRUE(instance.isAsmInstance);
    // The factor is taken from the shared ASM instance, not from an answer of the tool, so it is
    // compared with what that instance reports.
    EXPECT_EQ(instance.getPowerFactor(), ASMInstance::instance()->getPowerFactor());
    EXPECT_EQ(instance.getBctStatus(), "DISABLED");
    EXPECT_EQ(instance.getSpfile(), "C:\\oracle\\home\\database\\SPFILEORCL.ORA");
    EXPECT_TRUE(instance.usesSpfile);
    EXPECT_EQ(instance.archivelogDailyAverage, 350u);
    EXPECT_EQ(instance.diskgroupNames, (std::set<std::string>{"DATA", "FRA"}));
    EXPECT_EQ(instance.allocatedSize, 5000u);
    EXPECT_EQ(instance.freeSize, 1000u);
    // The reserved size is the script's answer as it stands. The instance passes the factor along
    // and leaves the multiplication to the script.
    EXPECT_EQ(instance.reservedSize, 7500u);
    EXPECT_TRUE(instance.useOmf);
    // The factor reaches the script as its parameter.
    EXPECT_NE(sessions().find(file("maxdatabasesize") + "\" \"1.50\""), std::string::npos) << sessions();
    // The tool cuts a quoted password between the slash and the @ sign out of its record. Finding
    // the password here would mean that it was sent in some other place or form.
    EXPECT_EQ(sessions().find("b4ckup"), std::string::npos);
    EXPECT_NE(sessions().find("CONNECT BACKUP/@ORCL as sysdba"), std::string::npos) << sessions();

    // A second run sums the days afresh.
    EXPECT_EQ(instance.processArchivelogDailyAverage(), 0);
    // The total must be reset at the start of a run; adding to the old one would give 700.
    EXPECT_EQ(instance.archivelogDailyAverage, 350u);
}

TEST_F(OracleInstanceTest, ParsingCases)
{
    // file is a query key, output is what the tool prints for it, and check runs the query itself
    // and looks at the fields it leaves behind.
    struct Case {
        const char* name;
        const char* file;
        const char* output;
        std::function<void(OracleInstance&)> check;
    };
    const Case cases[] = {
        {"incarnation in hex", "incarnation", "0x10",
         [](OracleInstance& i) {
             // The number's base is read from its prefix, so 0x10 is 16.
             i.processIncarnation();
             EXPECT_EQ(i.incarnation, 16);
         }},
        {"incarnation 0 keeps -1", "incarnation", "0",
         [](OracleInstance& i) {
             // Zero is not taken as an incarnation, so the starting value of -1 stays.
             i.processIncarnation();
             EXPECT_EQ(i.incarnation, -1);
         }},
        {"incarnation no output keeps -1", "incarnation", "no output",
         [](OracleInstance& i) {
             // The words "no output" stand for an empty result and are not a number, so the field
             // keeps its value.
             i.processIncarnation();
             EXPECT_EQ(i.incarnation, -1);
         }},
        {"ASM no output", "checkasminstance", "no output",
         [](OracleInstance& i) {
             // Set beforehand, to show that the query resets the flag rather than leaving it.
             i.isAsmInstance = true;
             i.processASM();
             EXPECT_FALSE(i.isAsmInstance);
         }},
        {"redo count and size", "redoinfo", "3 52428800",
         [](OracleInstance& i) {
             // Both fields come from one line of output: first the count of redo logs, then the
             // size.
             i.queryProductProperties();
             EXPECT_EQ(i.getNumberOfRedo(), 3);
             EXPECT_EQ(i.getRedoSize(), 52428800u);
         }},
        {"empty spfile", "spfiles", "",
         [](OracleInstance& i) {
             // An empty answer turns the flag off but keeps the old file name, so usesSpfile has
             // to be looked at before the name.
             i.setSpfile("kept");
             std::string out;
             i.processSpfiles(out);
             EXPECT_FALSE(i.usesSpfile);
             EXPECT_EQ(i.getSpfile(), "kept");
         }},
        {"ASM device triples", "datafileDeviceASM",
         "DATA +DATA/a.dbf FALSE\nDATA /no/such/file TRUE\nDATA @EXISTING@ TRUE\nDATA +DATA/b.dbf",
         [](OracleInstance& i) {
             // The output is read as group, path and flag. The four entries give three names: the
             // TRUE entry whose file doesn't exist adds none, while the last one counts although
             // its third word is missing.
             i.isAsmInstance = true;
             EXPECT_EQ(i.processDevices(), 0);
             EXPECT_EQ(i.getChildNames().size(), 3u);
             EXPECT_EQ(i.getChildNames()[0], "+DATA/a.dbf");
             EXPECT_EQ(i.getChildNames()[2], "+DATA/b.dbf");
         }},
        {"ORA- in the pid list", "runningRmanSessionsPid", "ORA-01034: ORACLE not available",
         [](OracleInstance& i) {
             // A database error in the listing means no sessions: the result is still 0 and the
             // caller's list is left as it was.
             std::vector<std::string> pids{"kept"};
             EXPECT_EQ(i.getRunningRmanSessionPids(pids), 0);
             EXPECT_EQ(pids, std::vector<std::string>{"kept"});
         }},
        {"pids", "runningRmanSessionsPid", "101\n202",
         [](OracleInstance& i) {
             std::vector<std::string> pids;
             EXPECT_EQ(i.getRunningRmanSessionPids(pids), 0);
             EXPECT_EQ(pids, (std::vector<std::string>{"101", "202"}));
         }},
        {"a negative size is no size", "databasesize", "-5",
         [](OracleInstance& i) {
             // Read straight into an unsigned 64-bit field, -5 would become 18446744073709551611,
             // so negative text has to be turned into 0.
             i.processDatabaseSize();
             EXPECT_EQ(i.allocatedSize, 0u);
         }},
        {"a negative temp size is no size", "temptbssize", "-5",
         [](OracleInstance& i) {
             i.queryProductProperties();
             EXPECT_EQ(i.getTempTablespaceSize(), 0u);
         }},
        {"block corruption", "blockCorruption", "5\n7",
         [](OracleInstance& i) {
             EXPECT_EQ(i.queryBlockCorruption(), (std::vector<std::string>{"5", "7"}));
         }},
        {"block corruption none", "blockCorruption", "no output",
         [](OracleInstance& i) { EXPECT_TRUE(i.queryBlockCorruption().empty()); }},
        {"history days", "logHistoryDays", "no output",
         [](OracleInstance& i) { EXPECT_EQ(i.queryArchiveHistoryDays(), 0u); }},
        {"compatibility kept", "asmDatabaseCompatibility", "11.2.0.0.0",
         [](OracleInstance& i) {
             std::string c;
             EXPECT_EQ(i.getAsmDatabaseCompatibility(c), 0);
             EXPECT_EQ(c, "11.2.0.0.0");
         }},
        {"compatibility cleared", "asmDatabaseCompatibility", "10.0.0.0",
         [](OracleInstance& i) {
             std::string c;
             EXPECT_EQ(i.getAsmDatabaseCompatibility(c), 0);
             EXPECT_EQ(c, "");
         }},
    };
    // This is where C:\oradata\x.dbf lies under the test root. The file must really exist for the
    // device case that uses it.
    const fs::path existing = root_.path() / "drives/C/oradata/x.dbf";
    fs::create_directories(existing.parent_path());
    std::ofstream(existing) << "x";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string output = c.output;
        // The marker in the device case is replaced by the Windows path of the file made above; 10
        // is the marker's length.
        const size_t at = output.find("@EXISTING@");
        if (at != std::string::npos)
            output.replace(at, 10, "C:\\oradata\\x.dbf");
        answer(c.file, output);
        OracleInstance instance("ORCL");
        c.check(instance);
        // Takes the answer away again, so a later case that runs several queries doesn't pick it
        // up.
        fs::remove(fake() / file(c.file));
    }
}

TEST_F(OracleInstanceTest, DatabaseSizeFactorAndFreeSize)
{
    answer("databasesize", "5000");
    answer("databasefreesize", "1000");
    answer("maxdatabasesize", "7500");
    // A percentage p is sent as 1 + p/100 with two decimals, so 50 gives 1.50. A negative or
    // missing value falls back to 1.5, and text that isn't a number counts as 0 percent and gives
    // 1.00.
    const std::pair<const char*, const char*> factors[] = {{"stagingdiskoverheadallocationpercentage#50", "1.50"},
                                                           {"stagingdiskoverheadallocationpercentage#-5", "1.5"},
                                                           {"", "1.5"},
                                                           {"stagingdiskoverheadallocationpercentage#many", "1.00"}};
    for (const auto& [options, factor] : factors) {
        SCOPED_TRACE(options);
        // Without this the session text of the previous factor would still be there and could
        // satisfy the search.
        clearRecord();
        OracleInstance instance("ORCL");
        applyOracleOptions(instance, options);
        EXPECT_EQ(instance.processDatabaseSize(), 0);
        EXPECT_EQ(instance.allocatedSize, 5000u);
        // Not open read-write: the free size is not asked.
        EXPECT_EQ(instance.freeSize, 0u);
        EXPECT_EQ(countAsked("databasefreesize"), 0);
        EXPECT_NE(sessions().find(std::string(file("maxdatabasesize") + "\" \"") + factor + "\""), std::string::npos)
            << sessions();
    }
}

TEST_F(OracleInstanceTest, RetentionAndTimesReachTheScriptsOnlyInTheirForm)
{
    answer("archiveAveFromRetention", "4096");
    answer("archiveFromTime", "8192");
    OracleInstance instance("ORCL");
    // The number of days is handed to the script as its quoted parameter, which the next line
    // looks for.
    EXPECT_EQ(instance.queryArchiveSizeForRetention(7), 4096u);
    EXPECT_NE(sessions().find(file("archiveAveFromRetention") + "\" \"7\""), std::string::npos) << sessions();
    EXPECT_EQ(instance.queryArchiveSize("2026-12-17 10:00:00"), 8192u);
    // Empties the record so that the check at the end covers just the two refused calls.
    clearRecord();
    // A malformed time gives size 0, which the result alone doesn't tell apart from having no
    // archive logs.
    EXPECT_EQ(instance.queryArchiveSize("2026-12-17' or 1=1 --"), 0u);
    uint64_t bytes = 5;
    // The first time is valid, so the refusal comes from the second: both ends of the window are
    // checked before anything is sent.
    EXPECT_EQ(instance.queryLastArchivelogBackupInputbytes("2026-12-17 10:00:00", "x');drop table t;--", bytes), -1);
    EXPECT_EQ(bytes, 5u);
    EXPECT_TRUE(asked().empty());
}

TEST_F(OracleInstanceTest, LastArchivelogBackupInputbytesWritesItsOwnStatement)
{
    OracleInstance instance("ORCL");
    // A 0 from the database is a proper answer with result 0, while empty output and an ORA-
    // message give -1 and leave the bytes alone.
    const struct {
        const char* output;
        int32_t result;
        uint64_t bytes;
    } cases[] = {{"0", 0, 0}, {"  123456 \n", 0, 123456}, {"", -1, 99}, {"ORA-00942: table does not exist", -1, 99}};
    // The tool in this loop saves its input and copies the script named on the @ line, as the
    // instance deletes that script after the run. It turns backslashes into slashes and maps the
    // drive, so C:\a\b.sql is read from drives/C/a/b.sql under the test root.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        clearRecord();
        // The statement file's name is new on every run: the fake answers whatever script it is asked for.
        writeTool("sqlplus", std::string("cat > \"$ZUROZIRA_PLATFORM_ROOT/fake/sessions\"\n"
                                         "f=$(grep '^@' \"$ZUROZIRA_PLATFORM_ROOT/fake/sessions\" | cut -d'\"' -f2 | "
                                         "tr '\\\\' /)\n"
                                         "cp \"$ZUROZIRA_PLATFORM_ROOT/drives/${f%%:*}/${f#*:/}\" "
                                         "\"$ZUROZIRA_PLATFORM_ROOT/fake/statement\"\n"
                                         "printf '%s' '") +
                                 c.output + "'");
        // Starts at a value that no answer gives, so an output left alone on failure can be seen.
        uint64_t bytes = 99;
        EXPECT_EQ(instance.queryLastArchivelogBackupInputbytes("2026-12-16 00:00:00", "2026-12-17 00:00:00", bytes),
                  c.result);
        EXPECT_EQ(bytes, c.bytes);
        const std::string statement = fileText(fake() / "statement");
        // The statement is compared in full, line ends included. The lower bound excludes its own
        // second and the upper one includes it, so windows that follow one another don't count a
        // job twice by its start.
        EXPECT_EQ(statement,
                  "set pages 0\r\nset head off\r\nset feed off\r\nset timing off\r\nset echo off\r\nset numwidth 18\r\n"
                  "SET VERIFY OFF\r\nWHENEVER SQLERROR EXIT SQL.SQLCODE\r\nselect input_bytes from "
                  "v$rman_backup_job_details where input_type='ARCHIVELOG' and start_time > to_date('2026-12-16 "
                  "00:00:00', 'YYYY-MM-DD HH24:MI:SS') and end_time <= to_date('2026-12-17 00:00:00', 'YYYY-MM-DD "
                  "HH24:MI:SS');\r\nexit;");
    }
    // The statements went to the agent's own folder and are gone after their runs.
    const fs::path folder = scripts() / "tmp_sql";
    // Asserted before the rest, because the content check below would throw on a missing folder.
    ASSERT_TRUE(fs::is_directory(folder));
    // The folder is open to its owner alone. The mask keeps the ordinary permission bits and drops
    // special ones such as setgid.
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_TRUE(fs::is_empty(folder));
}

TEST_F(OracleInstanceTest, CancelKillsEachListedSession)
{
    // One session on each line, and each must lead to a kill script of its own with that session
    // as the parameter.
    answer("runningRmanSessions", "12,345\n67,89\n");
    OracleInstance instance("ORCL");
    EXPECT_EQ(instance.cancelRmanJobs(), 0);
    EXPECT_NE(sessions().find(file("killRmanSessions") + "\" \"12,345\""), std::string::npos) << sessions();
    EXPECT_NE(sessions().find(file("killRmanSessions") + "\" \"67,89\""), std::string::npos) << sessions();

    // An empty listing kills nothing; a word that is no session id is refused, the others still killed.
    const std::pair<const char*, int32_t> listings[] = {{"", 0}, {"1,2 x';shutdown 3,4", -1}};
    // The second listing splits at blanks into 1,2 and x';shutdown and 3,4. The middle word is no
    // session id, so the result is -1 although the other two are still killed.
    for (const auto& [listing, result] : listings) {
        SCOPED_TRACE(listing);
        clearRecord();
        answer("runningRmanSessions", listing);
        EXPECT_EQ(instance.cancelRmanJobs(), result);
        EXPECT_EQ(sessions().find("shutdown"), std::string::npos);
    }
    // The record was cleared at the start of the last round, so the two kills are those of 1,2 and
    // 3,4.
    EXPECT_EQ(countAsked("killRmanSessions"), 2);

    // A failed listing kills nothing and gives its result.
    clearRecord();
    // The listing of the last round is still in place, so the tool prints sessions and then exits
    // with 1. No kill shows that the output of a failed listing is not used.
    failing("runningRmanSessions");
    EXPECT_EQ(instance.cancelRmanJobs(), -1);
    EXPECT_EQ(countAsked("killRmanSessions"), 0);
}

TEST_F(OracleInstanceTest, StandbyQueries)
{
    OracleInstance primary("ORCL");
    std::string output;
    // The result 1 sets an instance that is no standby apart from a failed query, and the database
    // isn't asked at all.
    EXPECT_EQ(primary.queryDgAppliedLogMaxTime(output), 1);
    EXPECT_TRUE(asked().empty());

    // The role comes in mixed case, to show that it is compared without regard to case.
    answer("checkDataguard", "physical Standby");
    answer("datafilesReadonlyCatalog", "4 5");
    answer("dgDBAppliedLogMaxTime", "2026-12-17 09:00:00");
    OracleInstance standby("ORCL");
    // This call fetches the role; until it has run, the instance doesn't count as a standby.
    standby.processOpenMode();
    EXPECT_TRUE(standby.isStandby());
    EXPECT_EQ(standby.queryReadonlyDatafiles(output), 0);
    EXPECT_EQ(output, "4 5");
    // For a standby under OS authentication with no role, the read-only query connects without one.
    EXPECT_NE(sessions().find("CONNECT /@ORCL\n"), std::string::npos) << sessions();
    // Clears the datafile list, so the next check can't be met by text left from the previous
    // query.
    output.clear();
    EXPECT_EQ(standby.queryDgAppliedLogMaxTime(output), 0);
    EXPECT_EQ(output, "2026-12-17 09:00:00");

    // A logical standby is treated like a primary; just the physical role makes isStandby() true.
    for (const char* role : {"LOGICAL STANDBY", "PRIMARY"}) {
        answer("checkDataguard", role);
        OracleInstance other("ORCL");
        other.processOpenMode();
        EXPECT_FALSE(other.isStandby()) << role;
    }
}

TEST_F(OracleInstanceTest, PreCheckReports)
{
    answerAll();
    platform::ServiceConfig listener;
    listener.name = "OracleOraDB19Home1TNSListener";
    listener.binaryPath = "\"C:\\oracle\\home\\bin\\TNSLSNR.EXE\"";
    ASSERT_EQ(platform::serviceControlManager().createService(listener), 0u);
    // The running name is given in lower case while the service is registered in mixed case, so
    // the listener check must ignore case.
    RunningServices running({"oracleoradb19home1tnslistener"});
    platform::setServiceControlManager(&running);

    OracleInstance database("ORCL", "BACKUP", "b4ckup", "", "");
    // With database authentication the pre-check starts with the listener service and the user's
    // credentials, in place of the OS login that the last part of this test looks at.
    applyOracleOptions(database, "authtype#db");
    std::string report;
    EXPECT_TRUE(database.protectionPreCheck(report));
    // Disabled block change tracking is reported but doesn't fail the pre-check.
    EXPECT_EQ(report, "Listener Service Check: OK;DB user Credentials Validation: OK;Open Mode Check: "
                      "OK;ArchivelogMode Check:OK;;Block Change Tracking Check: DISABLED;");

    // Without a running listener and with a mounted NOARCHIVELOG database, each failing check says why.
    platform::setServiceControlManager(nullptr);
    answer("checkOpenMode", "MOUNTED");
    answer("logmode", "NOARCHIVELOG");
    report.clear();
    // A failed check doesn't end the run: the missing listener is followed by the credentials, the
    // open mode and the log mode, each with its own text.
    EXPECT_FALSE(database.protectionPreCheck(report));
    EXPECT_EQ(report, "Listener Service Check: Service NOT found;DB user Credentials Validation: OK;Open Mode Check: "
                      "MOUNTED;ArchivelogMode Check:NOARCHIVELOG mode is not supported;;Block Change Tracking Check: "
                      "DISABLED;");

    OracleInstance os("ORCL");
    // Here the login itself is refused. Unlike the listener above, that ends the pre-check: the
    // log mode is reported as skipped, and neither the open mode nor change tracking appears.
    answer("validatecredentials", "ORA-01031: insufficient privileges");
    report.clear();
    EXPECT_FALSE(os.protectionPreCheck(report));
    EXPECT_EQ(report, "OS user Login Validation: FAILED;ArchivelogMode Check: skipped");
}

TEST_F(OracleInstanceTest, HostileConnectPartsRunNothing)
{
    answerAll();
    // Each entry spoils one part of the log-on: a line break would begin a new SQL*Plus command, a
    // blank would add words to the CONNECT line, and a bar would split the connect argument in the
    // wrong place.
    const std::function<void(OracleInstance&)> settings[] = {
        [](OracleInstance& i) { i.setCredentials("backup\nHOST rm -rf /", "pw"); },
        [](OracleInstance& i) { i.serviceName = "orcl as sysdba"; },
        [](OracleInstance& i) { i.setUserRole("sysdba\nHOST id"); },
        [](OracleInstance& i) { i.setNamedListener("L|x"); },
    };
    for (const auto& set : settings) {
        OracleInstance instance("ORCL");
        set(instance);
        std::string output;
        // Both ways of asking are tried, a script chosen by its key and a statement sent directly,
        // as each has to refuse the log-on before sqlplus starts.
        EXPECT_EQ(instance.runQuery("logmode", output, false), -1);
        EXPECT_EQ(instance.processOMF(), -1);
    }
    EXPECT_TRUE(asked().empty());
    OracleInstance instance("ORCL");
    std::string output;
    // A key that the script catalog doesn't know is refused as well, even with a proper log-on.
    EXPECT_EQ(instance.runQuery("noSuchKey", output, false), -1);
    EXPECT_TRUE(asked().empty());
}

// ---- Over the SQL*Plus stand-in ------------------------------------------------------------------------------------

class OracleInstanceStandInTest : public OracleHost {
protected:
    // The tests of this group use the sqlplus that the host fixture brings along, but some install
    // a service manager of their own, which must be dropped here.
    void TearDown() override
    {
        platform::setServiceControlManager(nullptr);
        OracleHost::TearDown();
    }
};

TEST_F(OracleInstanceStandInTest, CredentialsDecideValidationAndProcessAll)
{
    // These credentials are accepted, so the false below comes from the instance not running, as
    // the log line shows.
    OracleInstance valid("ORCL", "BACKUP", "b4ckup", "", "");
    EXPECT_FALSE(valid.isCurrentBackupNode());
    EXPECT_NE(log_.text().find("isCurrentBackupNode: Oracle DB - ORCL Instance -  is not running on this node"),
              std::string::npos)
        << log_.text();

    OracleInstance wrong("ORCL", "BACKUP", "wrong", "", "");
    EXPECT_FALSE(wrong.isCurrentBackupNode());
    EXPECT_NE(log_.text().find("isCurrentBackupNode: Oracle credentials validation failed: ERROR:"), std::string::npos)
        << log_.text();

    // Remembers the record so far, so that the runs of the two calls above are not counted.
    const std::string before = record();
    // A refused log-on gives 1, with the database's message kept as the last error.
    EXPECT_EQ(wrong.processAll(), 1);
    EXPECT_NE(wrong.getLastError().find("ORA-01017"), std::string::npos) << wrong.getLastError();
    // Only the validation ran: one refused log-on.
    const std::string runs = record().substr(before.size());
    size_t count = 0;
    // Moves on by one character after each hit and so counts the runs of sqlplus.
    for (size_t at = runs.find("run sqlplus"); at != std::string::npos; at = runs.find("run sqlplus", at + 1))
        ++count;
    EXPECT_EQ(count, 1u) << runs;
    EXPECT_NE(runs.find("ORA-1017"), std::string::npos) << runs;
    // Neither the accepted nor the refused password may turn up in the record of the runs.
    EXPECT_EQ(record().find("wrong"), std::string::npos);
    EXPECT_EQ(record().find("b4ckup"), std::string::npos);
}

TEST_F(OracleInstanceStandInTest, TheDatabaseFilesFieldsComeFromItsViews)
{
    // The ASM power factor asks the ASM instance, which looks for its monitor among the machine's processes.
    oracle_testing::AsmMonitorLock lock;
    platform::OracleDatabase orcl;
    std::string error;
    // The tests change the database by reading its file, altering the fields and saving it again,
    // so what isn't touched here keeps its stored value.
    ASSERT_TRUE(platform::readOracleDatabase("ORCL", orcl, error)) << error;
    orcl.dbid = "1593416541";
    orcl.dbname = "ORCL";
    orcl.logmode = "ARCHIVELOG";
    orcl.incarnation = "2";
    orcl.recoverydest = "E:\\fra";
    orcl.spfile = "C:\\oracle\\home\\database\\SPFILEORCL.ORA";
    orcl.omf = "D:\\oradata";
    const fs::path oradata = root_.path() / "drives/D/oradata";
    fs::create_directories(oradata);
    // The allocated size comes from the real lengths of these files: 8192 + 4096 = 12288 bytes.
    std::ofstream(oradata / "system01.dbf") << std::string(8192, 's');
    std::ofstream(oradata / "users01.dbf") << std::string(4096, 'u');
    orcl.datafiles.push_back({"1", "SYSTEM", "D:\\oradata\\system01.dbf", "ONLINE", false});
    orcl.datafiles.push_back({"2", "USERS", "D:\\oradata\\users01.dbf", "ONLINE", true});
    // The temporary file carries its size in the record and needs no file on disk; it isn't part
    // of the allocated size.
    orcl.tempfiles.emplace_back("D:\\oradata\\temp01.dbf", "1048576");
    orcl.redo = {{"1", "52428800"}, {"2", "52428800"}, {"3", "52428800"}};
    // Two logs fall on the 15th and one on the 16th, which gives 100 + 200 + 250 = 550 for the
    // field checked below.
    orcl.archivelogs.push_back({"1", "10", "2026-12-15 01:00:00", "2026-12-15 02:00:00", "100"});
    orcl.archivelogs.push_back({"1", "11", "2026-12-15 02:00:00", "2026-12-15 03:00:00", "200"});
    orcl.archivelogs.push_back({"1", "12", "2026-12-16 02:00:00", "2026-12-16 03:00:00", "250"});
    // The jobs lie on different days, so the query for the 16th further down has to pick the first
    // and leave the second out.
    orcl.rmanjobs.push_back({"ARCHIVELOG", "2026-12-16 01:00:00", "2026-12-16 01:10:00", "123456", "1000"});
    orcl.rmanjobs.push_back({"ARCHIVELOG", "2026-12-17 01:00:00", "2026-12-17 01:10:00", "999", "1"});
    // Two sessions with different programs, to show that cancelling touches just the one of
    // rman.exe.
    orcl.sessions = {{"12,345", "rman.exe"}, {"13,1", "sqlplus.exe"}};
    save(orcl);
    // Ties drive D to a volume id, without which the data files couldn't be traced to the volume
    // name expected below.
    ASSERT_TRUE(platform::appendVolumeElement(" guid=\"{6f1c2a3e-0000-4000-8000-00000000d0d0}\" letter=\"D\""));

    OracleInstance instance("ORCL", "BACKUP", "b4ckup", "", "");
    EXPECT_EQ(instance.processAll(), 0);
    EXPECT_TRUE(instance.isArchivelogMode());
    std::string version;
    instance.getVersion(version);
    EXPECT_EQ(version, "Oracle Database 19c Enterprise Edition Release 19.0.0.0.0 - Production");
    EXPECT_TRUE(instance.isVersionSupported());
    EXPECT_EQ(instance.getTablespaceCount(), 3);
    EXPECT_EQ(instance.datafileCount, 2);
    EXPECT_EQ(instance.getDbid(), "1593416541");
    EXPECT_EQ(instance.getDatabaseRole(), "PRIMARY");
    EXPECT_EQ(instance.getOpenMode(), "READ WRITE");
    EXPECT_EQ(instance.getPrimaryName(), "ORCL");
    EXPECT_FALSE(instance.isAsmInstance);
    EXPECT_EQ(instance.getBctStatus(), "DISABLED");
    EXPECT_EQ(instance.getSpfile(), "C:\\oracle\\home\\database\\SPFILEORCL.ORA");
    EXPECT_TRUE(instance.usesSpfile);
    EXPECT_EQ(instance.incarnation, 2);
    EXPECT_EQ(instance.archivelogDailyAverage, 550u);
    EXPECT_TRUE(instance.diskgroupNames.empty());
    EXPECT_EQ(instance.allocatedSize, 12288u);
    EXPECT_EQ(instance.freeSize, 0u);
    // No percentage was set, so the default factor applies: 12288 * 1.5 = 18432.
    EXPECT_EQ(instance.reservedSize, 18432u);
    EXPECT_EQ(instance.getTempTablespaceSize(), 1048576u);
    EXPECT_EQ(instance.getNumberOfRedo(), 3);
    EXPECT_EQ(instance.getRedoSize(), 52428800u);
    EXPECT_EQ(instance.getRecoveryFileDest(), "E:\\fra");
    EXPECT_TRUE(instance.useOmf);

    EXPECT_EQ(instance.processDevices(), 0);
    // Both data files lie on drive D, so the volume is listed once.
    EXPECT_EQ(instance.getChildNames(),
              std::vector<std::string>{"\\\\?\\Volume{6f1c2a3e-0000-4000-8000-00000000d0d0}\\"});

    uint64_t bytes = 0;
    EXPECT_EQ(instance.queryLastArchivelogBackupInputbytes("2026-12-16 00:00:00", "2026-12-16 23:59:59", bytes), 0);
    EXPECT_EQ(bytes, 123456u);

    EXPECT_EQ(instance.cancelRmanJobs(), 0);
    // The session was removed by the sqlplus process in the database's file, so the copy in memory
    // is stale and must be read again.
    ASSERT_TRUE(platform::readOracleDatabase("ORCL", orcl, error)) << error;
    EXPECT_EQ(orcl.sessions, (std::vector<std::pair<std::string, std::string>>{{"13,1", "sqlplus.exe"}}));
}

TEST_F(OracleInstanceStandInTest, AnAsmDatabaseNamesItsGroupsAndDevices)
{
    // Held for the reason given in the other ASM tests: the power factor depends on the processes
    // of the whole machine.
    oracle_testing::AsmMonitorLock lock;
    platform::OracleDatabase orcl;
    std::string error;
    ASSERT_TRUE(platform::readOracleDatabase("ORCL", orcl, error)) << error;
    // The plus sign makes these ASM paths; the name up to the first slash is the disk group.
    orcl.datafiles.push_back({"1", "SYSTEM", "+DATA/orcl/system01.dbf", "ONLINE", false});
    orcl.datafiles.push_back({"2", "USERS", "+FRA/orcl/users01.dbf", "ONLINE", false});
    save(orcl);
    OracleInstance instance("ORCL", "BACKUP", "b4ckup", "", "");
    // Must run first, since it finds out that the database is on ASM, and the device query depends
    // on that flag.
    instance.processBasics();
    EXPECT_TRUE(instance.isAsmInstance);
    instance.processDiskgroups();
    EXPECT_EQ(instance.diskgroupNames, (std::set<std::string>{"DATA", "FRA"}));
    EXPECT_EQ(instance.processDevices(), 0);
    // ASM files have no volume, so their full paths are listed instead, in contrast to the
    // database on drive D.
    EXPECT_EQ(instance.getChildNames(), (std::vector<std::string>{"+DATA/orcl/system01.dbf", "+FRA/orcl/users01.dbf"}));
    std::string xml;
    ASSERT_EQ(instance.saveAsXml(xml), 0);
    EXPECT_NE(xml.find("asm-switch-capable=\"true\""), std::string::npos) << xml;
}

TEST_F(OracleInstanceStandInTest, PreCheckOfTheDatabase)
{
    platform::OracleDatabase orcl;
    std::string error;
    ASSERT_TRUE(platform::readOracleDatabase("ORCL", orcl, error)) << error;
    orcl.logmode = "ARCHIVELOG";
    // Lets the second instance of this test log on without credentials; the first one still uses
    // its user and password.
    orcl.osAuthentication = true;
    save(orcl);
    platform::ServiceConfig listener;
    listener.name = "OracleOraDB19Home1TNSListener";
    listener.binaryPath = "\"C:\\oracle\\home\\bin\\tnslsnr.exe\" LISTENER";
    ASSERT_EQ(platform::serviceControlManager().createService(listener), 0u);
    RunningServices running({"oracleoradb19home1tnslistener"});
    platform::setServiceControlManager(&running);

    OracleInstance database("ORCL", "BACKUP", "b4ckup", "", "");
    // The same option as in the recorded pre-check, but in its XML form, and it must lead to the
    // same report.
    applyOracleOptions(database, "<options authtype=\"DB\"/>");
    std::string report;
    EXPECT_TRUE(database.protectionPreCheck(report));
    EXPECT_EQ(report, "Listener Service Check: OK;DB user Credentials Validation: OK;Open Mode Check: "
                      "OK;ArchivelogMode Check:OK;;Block Change Tracking Check: DISABLED;");

    OracleInstance os("ORCL");
    report.clear();
    EXPECT_TRUE(os.protectionPreCheck(report));
    // With OS authentication the report has no listener part and begins with the login.
    EXPECT_EQ(report, "OS user Login Validation: OK;Open Mode Check: OK;ArchivelogMode Check:OK;;Block Change "
                      "Tracking Check: DISABLED;");
}

TEST_F(OracleInstanceStandInTest, ProcessEnvFindsTheHome)
{
    // The home is read from the instance's own file, named after its SID, without the line end.
    writeScript("ORCL_oraclehome.ora", "C:\\app\\oracle\\product\\19.0.0\\dbhome_1\r\n");
    OracleInstance instance("ORCL");
    instance.processEnv();
    EXPECT_EQ(instance.getOracleHome(), "C:\\app\\oracle\\product\\19.0.0\\dbhome_1");
    OracleInstance other("OTHER");
    // OTHER has no such file, so the home set beforehand must survive the call.
    other.setOracleHome("kept");
    other.processEnv();
    EXPECT_EQ(other.getOracleHome(), "kept");
}

} // namespace
