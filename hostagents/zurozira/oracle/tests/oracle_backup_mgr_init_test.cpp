// The database manager's start and support check on the SQL*Plus stand-in: the service check, the credentials, the
// discovery failures and what a started manager holds.
#include "hostagents/zurozira/common/protected_values.h"
#include "hostagents/zurozira/oracle/oracle_backup_mgr.h"
#include "hostagents/zurozira/oracle/oracle_quorlin_processor.h"
#include "hostagents/zurozira/oracle/oracle_util.h"
#include "oracle_host.h"

#include <gtest/gtest.h>

namespace {

using oracle_testing::fileText;
using oracle_testing::OracleHost;
using oracle_testing::RunningServices;
namespace fs = std::filesystem;

// Factor for stagingdisksize: an option of 60 is expected back from getStagingSize() as 60 * 2^30
// = 64424509440.
constexpr uint64_t kInitGiB = 1ull << 30;

// Builds the `key#value` list that init and isAppSupported take, with the password encrypted as
// the options carry it. The list ends without a bar, so a test that adds options must begin them
// with one.
std::string accountOptions(const std::string& user, const std::string& password)
{
    return "username#" + user + "|password#" + encryptString(password) +
           "|userrole#sysdba|authtype#DB|servicename#orcl.example.com";
}

class OracleBackupMgrInitTest : public OracleHost {
protected:
    void SetUp() override
    {
        OracleHost::SetUp();
        platform::OracleDatabase orcl = oracle_testing::archivingOrcl();
        // A user with an empty role: its password is right, yet signing in as sysdba is refused.
        // The "no role" case depends on this.
        orcl.users.push_back({"PLAIN", "pl41n", ""});
        save(orcl);
        oracle_testing::registerDatabaseService("ORCL");
        platform::setServiceControlManager(&running_);
    }
    void TearDown() override
    {
        // The platform holds a bare pointer to running_, a member of this fixture, so it has to be
        // taken back before the fixture goes away.
        platform::setServiceControlManager(nullptr);
        OracleHost::TearDown();
    }
    // The manager gets no instance, so init has to make the one that getInstance() returns
    // afterwards.
    static std::shared_ptr<OracleDbBackupMgr> manager()
    {
        return std::make_shared<OracleDbBackupMgr>(nullptr, std::make_shared<OracleQuorlinProcessor>(""));
    }
    // Gives for example `.dp_ORCL`. The tests find the database password under "dp" and the
    // catalog password under "cp".
    fs::path credentialFile(const std::string& kind) const
    {
        return root_.path() / "drives/C/var/tal/log" / ("." + kind + "_ORCL");
    }

    RunningServices running_{{"oracleserviceorcl"}};
};

// Each case spoils one thing in otherwise good options or in the service, so the code can be tied
// to that one cause. No case may leave a password on disk or metadata in the manager.
TEST_F(OracleBackupMgrInitTest, FailuresGiveTheirCodeAndLeaveNoCredentialFile)
{
    struct Case {
        const char* what;
        std::string options;
        bool serviceRuns;
        int32_t code;
        const char* output; // what the error text holds, "" when it is the table's own text
    };
    const Case cases[] = {
        {"stopped service", accountOptions("BACKUP", "b4ckup"), false, 5563, ""},
        {"no password", "username#BACKUP|authtype#DB|servicename#orcl.example.com", true, 5038, ""},
        {"no role", accountOptions("PLAIN", "pl41n"), true, 5555, "ORA-01031"},
        {"wrong password", accountOptions("BACKUP", "wrong"), true, 5559, "ORA-01017"},
        {"unknown service",
         "username#BACKUP|password#" + encryptString("b4ckup") +
             "|userrole#sysdba|authtype#DB|servicename#nosuch.example.com",
         true, 5564, "ORA-12154"},
    };
    for (const Case& c : cases) {
        // Without a service control manager the database's service does not count as running, and
        // init answers 5563.
        platform::setServiceControlManager(c.serviceRuns ? &running_ : nullptr);
        auto made = manager();
        EXPECT_EQ(made->init("ORCL", c.options), c.code) << c.what;
        // Cases with an empty output compare only the code. The others also require that the
        // manager passes on the instance's own last error unchanged.
        if (*c.output != '\0') {
            EXPECT_NE(made->getErrorText().find(c.output), std::string::npos) << c.what << ": " << made->getErrorText();
            EXPECT_EQ(made->getErrorText(), made->getInstance()->getLastError()) << c.what;
        }
        // The cases share one host directory, so a file left by one case would also show up in
        // those after it.
        EXPECT_FALSE(fs::exists(credentialFile("dp"))) << c.what;
        EXPECT_FALSE(fs::exists(credentialFile("cp"))) << c.what;
        EXPECT_FALSE(made->getMetadata()) << c.what;
    }
    // These two messages belong to the first two cases, whose error texts the loop does not look
    // at.
    EXPECT_NE(log_.text().find("OracleBackupMgr.init database ORCL is not running"), std::string::npos);
    EXPECT_NE(log_.text().find("OracleBackupMgr.init DB authentication missing username or password ORCL "),
              std::string::npos);
}

TEST_F(OracleBackupMgrInitTest, AListenerThatIsDownGives5566)
{
    writeTool("sqlplus", "cat >/dev/null\necho 'ORA-12541: TNS:no listener'");
    auto made = manager();
    EXPECT_EQ(made->init("ORCL", accountOptions("BACKUP", "b4ckup")), 5566);
    EXPECT_EQ(made->getErrorText(), "ORA-12541: TNS:no listener");
    EXPECT_FALSE(fs::exists(credentialFile("dp")));
}

// Starts a new manager for each set of extra options and compares what it holds, both directly and
// through its metadata and instance.
TEST_F(OracleBackupMgrInitTest, AStartedManagerHoldsWhatTheOptionsSay)
{
    // An existing folder and an existing file are needed to tell the rmanloglocation cases apart:
    // a folder gets `ORCL_rman.log` added, while a file, or a path that does not exist, is taken
    // as it stands.
    fs::create_directories(root_.path() / "drives/C/rmanlogs");
    std::ofstream(root_.path() / "drives/C/afile.txt") << "x";
    struct Case {
        std::string extra;
        std::string logFile;
        uint64_t stagingSize;
        bool child;
        bool warned;
    };
    const std::string defaultLog = OracleUtil::getRmanLogPath("ORCL");
    // An empty rmanloglocation counts as none. A staging size of -1 gives 0 and a warning, not a
    // failed start. The last two cases differ only in the case of the word true.
    const Case cases[] = {
        {"", defaultLog, 0, false, false},
        {"|rmanloglocation#", defaultLog, 0, false, false},
        {"|rmanloglocation#C:\\rmanlogs", "C:\\rmanlogs\\ORCL_rman.log", 0, false, false},
        {"|rmanloglocation#C:\\afile.txt", "C:\\afile.txt", 0, false, false},
        {"|rmanloglocation#C:\\nowhere\\my.log", "C:\\nowhere\\my.log", 0, false, false},
        {"|stagingdisksize#60", defaultLog, 60 * kInitGiB, false, false},
        {"|stagingdisksize#-1", defaultLog, 0, false, true},
        {"|oraclechildbackup#TRUE|forceoobbackup#TRUE|oobsingledisk#TRUE", defaultLog, 0, true, false},
        {"|oraclechildbackup#true|forceoobbackup#true|oobsingledisk#true", defaultLog, 0, true, false},
    };
    for (const Case& c : cases) {
        // A capture for each case keeps the warning about -1 from being counted in the cases that
        // follow.
        core_testing::LogCapture log;
        auto made = manager();
        ASSERT_EQ(made->init("ORCL", accountOptions("BACKUP", "b4ckup") + c.extra), 0)
            << c.extra << ": " << made->getErrorText();
        EXPECT_EQ(made->getRmanTag(), "ORCL_") << c.extra;
        EXPECT_EQ(made->getRmanLogFile(), c.logFile) << c.extra;
        EXPECT_EQ(made->getStagingSize(), c.stagingSize) << c.extra;
        EXPECT_EQ(log.text().find("WARN") != std::string::npos &&
                      log.text().find("stagingdisksize") != std::string::npos,
                  c.warned)
            << c.extra << "\n"
            << log.text();
        // oraclechildbackup accepts TRUE as well as true, but forceoobbackup and oobsingledisk are
        // expected on only for the lower-case word. This flag therefore gives the expected value
        // for those two.
        const bool lowerCaseTrue = c.extra.find("#true") != std::string::npos;
        EXPECT_EQ(made->getMetadata()->childBackup, c.child) << c.extra;
        EXPECT_EQ(made->getInstance()->childBackup, c.child) << c.extra;
        EXPECT_EQ(made->isForceOOB(), lowerCaseTrue) << c.extra;
        EXPECT_EQ(made->isSingleStagingDisk(), lowerCaseTrue) << c.extra;
        EXPECT_EQ(made->getMetadata()->sid, "ORCL");
        EXPECT_EQ(made->getMetadata()->userName, "BACKUP");
        EXPECT_EQ(made->getMetadata()->rmanTag, "ORCL_");
        EXPECT_EQ(made->getMetadata()->rmanLogLocation, c.logFile);
        // The expected options are built anew here, so the comparison holds only while
        // encryptString gives the same text for the same password.
        EXPECT_EQ(made->getOptions(), accountOptions("BACKUP", "b4ckup") + c.extra);
        // The file itself holds an encrypted password, and nothing besides it, so it must be
        // decrypted before it is compared.
        EXPECT_EQ(decryptString(fileText(credentialFile("dp"))), "b4ckup");
        EXPECT_FALSE(fs::exists(credentialFile("cp")));
    }
    // Compares just the last 26 characters, the length of the expected ending, because the front
    // of the path depends on the host. A shorter path would make the subtraction wrap and substr
    // throw.
    EXPECT_EQ(defaultLog.substr(defaultLog.size() - 26), "\\tal_tmp\\log\\ORCL_rman.log");
}

// Two of the three catalog options are not an error: init still answers 0 but sets up no catalog
// and stores no catalog password.
TEST_F(OracleBackupMgrInitTest, ACatalogNeedsAllThreeOptions)
{
    const std::string catalogPassword = encryptString("c4t pw");
    const std::string all = "|catalogdb#RCAT|cataloguser#RMAN|catalogpassword#" + catalogPassword;
    // The first element is spelled out as std::string because the list's element type is deduced,
    // and a bare literal beside strings would not compile.
    for (const std::string& extra :
         {std::string("|catalogdb#RCAT|cataloguser#RMAN"), "|catalogdb#RCAT|catalogpassword#" + catalogPassword,
          "|cataloguser#RMAN|catalogpassword#" + catalogPassword}) {
        auto made = manager();
        ASSERT_EQ(made->init("ORCL", accountOptions("BACKUP", "b4ckup") + extra), 0) << made->getErrorText();
        // Either no catalog object or one with an empty database name counts as having no catalog.
        EXPECT_FALSE(made->getMetadata()->catalog && !made->getMetadata()->catalog->getDatabase().empty()) << extra;
        EXPECT_FALSE(fs::exists(credentialFile("cp"))) << extra;
    }
    // The complete set has to come after the loop, because it writes the "cp" file whose absence
    // the loop checks.
    auto made = manager();
    ASSERT_EQ(made->init("ORCL", accountOptions("BACKUP", "b4ckup") + all), 0) << made->getErrorText();
    ASSERT_TRUE(made->getMetadata()->catalog);
    EXPECT_EQ(made->getMetadata()->catalog->getDatabase(), "RCAT");
    EXPECT_EQ(made->getMetadata()->catalog->getUser(), "RMAN");
    // The expected password is what decodeValue makes of the option's text, not the literal
    // encrypted above.
    EXPECT_EQ(decryptString(fileText(credentialFile("cp"))), OracleUtil::decodeValue(catalogPassword));
}

TEST_F(OracleBackupMgrInitTest, APreviousMetadataFileGivesTheTag)
{
    OracleBackupMetadata previous;
    previous.setSid("ORCL");
    previous.rmanTag = "ORCL_20260101";
    std::string text;
    previous.toXml(text);
    auto made = manager();
    // Starts with a value that neither call may leave in place, which shows that the tag is
    // written each time.
    std::string tag = "before";
    std::ofstream(root_.path() / "drives/C/previous_rman.conf") << text;
    EXPECT_EQ(made->readPreviousRmanTag("C:\\previous_rman.conf", tag), 0);
    EXPECT_EQ(tag, "ORCL_20260101");
    // A missing file is no failure: the call answers 0 and empties the tag that the call before
    // had filled in.
    EXPECT_EQ(made->readPreviousRmanTag("C:\\none.conf", tag), 0);
    EXPECT_EQ(tag, "");
}

// ---- the support check ------------------------------------------------------------------------------------------

TEST_F(OracleBackupMgrInitTest, SupportFollowsLogModeVersionAndOpenMode)
{
    struct Case {
        const char* what;
        std::string logmode;
        std::string version;
        std::string openmode;
        std::string role;
        std::string password;
        int32_t code;
        const char* text;
    };
    // The code 1 stands for supported and goes with an empty error text. MOUNTED is refused for a
    // primary and accepted for a physical standby.
    const Case cases[] = {
        {"supported", "ARCHIVELOG", "19.0.0.0.0", "READ WRITE", "PRIMARY", "b4ckup", 1, ""},
        {"noarchivelog", "NOARCHIVELOG", "19.0.0.0.0", "READ WRITE", "PRIMARY", "b4ckup", 5556,
         "Oracle is running in nonarchivelog mode"},
        // The log mode is asked about first.
        {"noarchivelog 9.2", "NOARCHIVELOG", "9.2.0.1.0", "READ WRITE", "PRIMARY", "b4ckup", 5556,
         "Oracle is running in nonarchivelog mode"},
        {"9.2", "ARCHIVELOG", "9.2.0.1.0", "READ WRITE", "PRIMARY", "b4ckup", 5558,
         "Oracle is running with an unsupported version Oracle Database"},
        {"mounted primary", "ARCHIVELOG", "19.0.0.0.0", "MOUNTED", "PRIMARY", "b4ckup", 5586,
         "Oracle is running in MOUNTED state and is not standby"},
        {"mounted standby", "ARCHIVELOG", "19.0.0.0.0", "MOUNTED", "PHYSICAL STANDBY", "b4ckup", 1, ""},
        {"wrong password", "ARCHIVELOG", "19.0.0.0.0", "READ WRITE", "PRIMARY", "wrong", 5559, "ORA-01017"},
    };
    for (const Case& c : cases) {
        platform::OracleDatabase orcl = oracle_testing::archivingOrcl();
        orcl.logmode = c.logmode;
        orcl.version = c.version;
        orcl.openmode = c.openmode;
        orcl.role = c.role;
        save(orcl);
        const std::string options = accountOptions("BACKUP", c.password);
        // No init runs in this test, so the instance is filled by hand. It takes the password in
        // clear, while the options hold it encrypted.
        auto instance = std::make_shared<OracleInstance>("ORCL", "BACKUP", c.password, "sysdba", "");
        applyOracleOptions(*instance, options);
        instance->serviceName = "orcl.example.com";
        OracleDbBackupMgr made(instance, std::make_shared<OracleQuorlinProcessor>(""));
        EXPECT_EQ(made.isAppSupported("ORCL", "Oracle", options), c.code) << c.what;
        // Searching for an empty text succeeds on whatever the manager holds, so the supported
        // cases need the equality check below as well.
        EXPECT_NE(made.getErrorText().find(c.text), std::string::npos) << c.what << ": " << made.getErrorText();
        if (c.code == 1)
            EXPECT_EQ(made.getErrorText(), "") << c.what;
    }
}

// The answer 0 means "not this type", apart from both 1 and the error codes. The empty record
// shows that no tool was run to find that out.
TEST_F(OracleBackupMgrInitTest, AnotherTypeIsDeclinedWithoutAQuery)
{
    OracleDbBackupMgr made(std::make_shared<OracleInstance>("ORCL"), std::make_shared<OracleQuorlinProcessor>(""));
    EXPECT_EQ(made.isAppSupported("ORCL", "SqlInstance", accountOptions("BACKUP", "b4ckup")), 0);
    EXPECT_EQ(record(), "");
    EXPECT_NE(log_.text().find("OracleBackupMgr.isAppSupported: SqlInstance is not supported."), std::string::npos);
}

// The unsupported type ends the check early, so the line that logs the options can be tested
// without a database. Both forms of options are tried, one with an encrypted password and one with
// a plain one.
TEST_F(OracleBackupMgrInitTest, TheSupportCheckLogsNoSecret)
{
    const std::string protectedPassword = encryptString("s3cret");
    const std::string listForm = "username#BACKUP|password#" + protectedPassword + "|userrole#sysdba";
    const std::string xmlForm = "<options username=\"BACKUP\" password=\"s3cret\" userrole=\"sysdba\"/>";
    for (const std::string& options : {listForm, xmlForm}) {
        core_testing::LogCapture log;
        OracleDbBackupMgr made(std::make_shared<OracleInstance>("ORCL"), std::make_shared<OracleQuorlinProcessor>(""));
        made.isAppSupported("ORCL", "SqlInstance", options);
        EXPECT_NE(log.text().find("OracleBackupMgr: check application supportability of ORCL with options "),
                  std::string::npos)
            << log.text();
        EXPECT_EQ(log.text().find("s3cret"), std::string::npos) << log.text();
        EXPECT_EQ(log.text().find(protectedPassword), std::string::npos) << log.text();
    }
    core_testing::LogCapture log;
    OracleDbBackupMgr made(std::make_shared<OracleInstance>("ORCL"), std::make_shared<OracleQuorlinProcessor>(""));
    made.isAppSupported("ORCL", "SqlInstance", listForm);
    // The mask has one star for each character of the encrypted text, and it must stop at the bar
    // so that the next option stays readable.
    EXPECT_NE(log.text().find("password#" + std::string(protectedPassword.size(), '*') + "|userrole#sysdba"),
              std::string::npos)
        << log.text();
}

} // namespace
