// The Oracle discovery service over the SQL*Plus stand-in: the host's instances, and one instance as the request
// describes it.
#include "hostagents/zurozira/oracle/oracle_discovery_service.h"

#include "hostagents/zurozira/common/protected_values.h"
#include "hostagents/zurozira/oracle/oracle_host_probes.h"
#include "hostagents/zurozira/oracle/oracle_instance.h"
#include "hostagents/zurozira/session/execution_result.h"
#include "hostagents/zurozira/session/session_context.h"
#include "oracle_host.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using oracle_testing::fileText;
using oracle_testing::RunningServices;

// Resumes one character past each hit, so overlapping hits count too: "aa" in "aaa" gives 2. A
// word that is absent gives 0.
size_t countOf(const std::string& text, const std::string& word)
{
    size_t count = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
        ++count;
    return count;
}

// Extends the seeded host with an archiving ORCL that accepts operating-system logons and a
// listener reported as running, the state in which a pre-check with BACKUP's password passes.
// Tests change single parts of that state.
class OracleDiscoveryServiceTest : public oracle_testing::OracleHost {
protected:
    void SetUp() override
    {
        // Must come first: it seeds the platform root and writes the ORCL record that is read back
        // below. Reading and saving again keeps the accounts and service name already in it.
        OracleHost::SetUp();
        platform::OracleDatabase orcl;
        std::string error;
        ASSERT_TRUE(platform::readOracleDatabase("ORCL", orcl, error)) << error;
        orcl.logmode = "ARCHIVELOG";
        // The tests use this id as a marker: an instance that returns it from getDbid has had its
        // basic queries run, and an empty one has not.
        orcl.dbid = "1593416541";
        orcl.osAuthentication = true;
        save(orcl);
        registerService("OracleOraDB19Home1TNSListener", "\"C:\\oracle\\home\\bin\\tnslsnr.exe\" LISTENER");
        // The manager is a member of the fixture, so the pointer set here has to be cleared in
        // TearDown, before the fixture is destroyed.
        platform::setServiceControlManager(&running_);
    }
    void TearDown() override
    {
        platform::setServiceControlManager(nullptr);
        OracleHost::TearDown();
    }
    // Rewrites one flag of the stored ORCL record and leaves the rest. The change outlasts the
    // call, so a later case must set the flag again.
    static void setOsLogons(bool allowed)
    {
        platform::OracleDatabase orcl;
        std::string error;
        ASSERT_TRUE(platform::readOracleDatabase("ORCL", orcl, error)) << error;
        orcl.osAuthentication = allowed;
        save(orcl);
    }
    static void registerService(const std::string& name, const std::string& binary)
    {
        platform::ServiceConfig config;
        config.name = name;
        config.binaryPath = binary;
        ASSERT_EQ(platform::serviceControlManager().createService(config), 0u) << name;
    }
    // Runs against the shared service_, so the instances and discovery text it leaves can be read
    // afterwards. Name and type are passed on their own besides standing in the options.
    int discover(int level, const std::string& name, const std::string& type, const std::string& options)
    {
        ExecutionResult result;
        return service_.doDiscovery_Impl(result, level, name, type, "", options.c_str());
    }
    // An entity of another type fails the test through EXPECT_TRUE, yet still takes its place in
    // the list, which keeps the size equal to that of getApplications.
    std::vector<std::shared_ptr<OracleInstance>> instances()
    {
        std::vector<std::shared_ptr<OracleInstance>> list;
        for (const auto& entity : service_.getApplications()) {
            auto instance = std::dynamic_pointer_cast<OracleInstance>(entity);
            EXPECT_TRUE(instance);
            list.push_back(instance);
        }
        return list;
    }
    fs::path credentialFile(const std::string& name) const
    {
        return root_.path() / "drives/C/var/tal/log" / (".dp_" + name);
    }

    // Names must be in lower case here, because RunningServices lowers the name asked for but not
    // the entries of this set.
    RunningServices running_{{"oracleoradb19home1tnslistener"}};
    SessionContext session_;
    // Declared after session_, whose address it is given, so it is destroyed before the session.
    OracleDiscoveryService service_{nullptr, &session_};
};

TEST_F(OracleDiscoveryServiceTest, HostWideListsEachServicesInstanceWithTheRelease)
{
    for (const char* sid : {"ORCL", "TEST", "DB1"})
        registerService(std::string("OracleService") + sid, std::string("ORACLE.EXE ") + sid);
    std::vector<std::string> listed;
    // The expected names and their order come from this listing rather than from the order of
    // registration above.
    ASSERT_EQ(listOracleServices(listed), 0);
    ASSERT_EQ(listed.size(), 3u);

    ExecutionResult result;
    // Without an instance name, levels 1 to 3 succeed but list nothing and ask no tool for a
    // release; the listing belongs to level 0.
    for (int level : {1, 2, 3})
        EXPECT_EQ(service_.doDiscovery_Impl(result, level, "<discover level=\"deep\"/>"), 0) << level;
    EXPECT_TRUE(service_.getApplications().empty());
    EXPECT_EQ(countOf(record(), "[-version]"), 0u);

    // Null options are accepted and appear in the log as N/A.
    EXPECT_EQ(service_.doDiscovery_Impl(result, 0, nullptr), 0);
    std::vector<std::string> names;
    for (const auto& instance : instances()) {
        names.push_back(instance->getName());
        std::string version;
        instance->getVersion(version);
        EXPECT_EQ(version, "Release 19.0.0.0.0 - Production");
    }
    EXPECT_EQ(names, listed);
    // The record held no version call before level 0, so 3 means one call for each of the three
    // instances.
    EXPECT_EQ(countOf(record(), "[-version]"), 3u) << record();
    EXPECT_NE(log_.text().find("OracleDiscoveryService::doDiscovery_Impl: Begin processing: level 0 options N/A"),
              std::string::npos)
        << log_.text();

    // Without a release the instances are still listed, with no version.
    writeTool("sqlplus", "echo 'no release'");
    // A new service starts with no instances, so the 3 counted below come from this call alone.
    OracleDiscoveryService other(nullptr, &session_);
    EXPECT_EQ(other.doDiscovery_Impl(result, 0, "<discover level=\"wide\"/>"), 0);
    ASSERT_EQ(other.getApplications().size(), 3u);
    std::string version;
    std::dynamic_pointer_cast<OracleInstance>(other.getApplications()[0])->getVersion(version);
    EXPECT_EQ(version, "");
}

TEST_F(OracleDiscoveryServiceTest, OneInstanceAsTheRequestDescribesIt)
{
    // Leaves out authtype, so that each row can put its own in front of the same account, role,
    // service and listener.
    const std::string dbAccount = " username=\"BACKUP\" password=\"b4ckup\" userrole=\"sysdba\" "
                                  "servicename=\"orcl.example.com\" namedlistener=\"LISTENER\"";
    struct Case {
        const char* name;
        int level;
        std::string instanceName;
        std::string type;
        std::string attributes;
        int code;
        bool listed;
        bool database; // the request's account, role, service and listener were taken
        bool credentialFile;
        bool osLogons = true; // the database takes an operating-system logon
    };
    // The instance type is matched by case and authtype is not: "oracle" lists nothing, while
    // "DB", "db" and "Db" act alike. A request that lists nothing still returns 0. In the rows
    // with DB but no password the instance is listed and the code is -1, unless the pre-check
    // fails, which gives 5999 instead.
    const Case cases[] = {
        {"lower-case type", 2, "ORCL", "oracle", " authtype=\"DB\"" + dbAccount, 0, false, false, false},
        {"no name", 2, "", "Oracle", " authtype=\"DB\"" + dbAccount, 0, false, false, false},
        {"DB", 2, "ORCL", "Oracle", " authtype=\"DB\"" + dbAccount, 0, true, true, true},
        {"db", 2, "ORCL", "Oracle", " authtype=\"db\"" + dbAccount, 0, true, true, true},
        {"Db", 2, "ORCL", "Oracle", " authtype=\"Db\"" + dbAccount, 0, true, true, true},
        {"OS", 2, "ORCL", "Oracle", " authtype=\"OS\"" + dbAccount, 0, true, false, false},
        {"no authtype", 2, "ORCL", "Oracle", dbAccount, 0, true, false, false},
        {"empty authtype", 2, "ORCL", "Oracle", " authtype=\"\"" + dbAccount, 0, true, false, false},
        {"DB without a password, deep", 1, "ORCL", "Oracle", " authtype=\"DB\" username=\"BACKUP\"", -1, true, false,
         false},
        {"DB without a password, passing pre-check", 2, "ORCL", "Oracle", " authtype=\"DB\" username=\"BACKUP\"", -1,
         true, false, false},
        {"DB without a password, failing pre-check", 2, "ORCL", "Oracle", " authtype=\"DB\" username=\"BACKUP\"", 5999,
         true, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All listed rows share the name ORCL, so a file left by the "Db" row would otherwise make
        // the "OS" row fail.
        fs::remove(credentialFile("ORCL"));
        // Set for each row, since the stored record carries over from one row to the next.
        setOsLogons(c.osLogons);
        OracleDiscoveryService service(nullptr, &session_);
        ExecutionResult result;
        const std::string options = "<discover level=\"authenticate\" name=\"" + c.instanceName + "\" type=\"" +
                                    c.type + "\"" + c.attributes + "/>";
        EXPECT_EQ(service.doDiscovery_Impl(result, c.level, c.instanceName, c.type, "", options.c_str()), c.code);
        // Fatal on a mismatch, because the first element is read below.
        ASSERT_EQ(service.getApplications().size(), c.listed ? 1u : 0u);
        EXPECT_EQ(fs::exists(credentialFile("ORCL")), c.credentialFile);
        if (!c.listed)
            continue;
        auto instance = std::dynamic_pointer_cast<OracleInstance>(service.getApplications()[0]);
        ASSERT_TRUE(instance);
        std::string user;
        std::string password;
        instance->getCredentials(user, password);
        EXPECT_EQ(user, c.database ? "BACKUP" : "");
        EXPECT_EQ(password, c.database ? "b4ckup" : "");
        // True for the "OS" row and those with a missing or empty authtype. A DB request without a
        // password does not fall back to it: its code is -1 or 5999, so false is expected.
        EXPECT_EQ(instance->osAuthentication, !c.database && c.code == 0);
        // The role comes with the options under any authentication.
        EXPECT_EQ(instance->getUserRole(), c.attributes.find("userrole") != std::string::npos ? "sysdba" : "");
        EXPECT_EQ(instance->serviceName, c.database ? "orcl.example.com" : "");
        EXPECT_EQ(instance->getNamedListener(), c.database ? "LISTENER" : "");
        // The file holds the password encrypted, so it is compared after decryption.
        if (c.credentialFile)
            EXPECT_EQ(decryptString(fileText(credentialFile("ORCL"))), "b4ckup");
        // The basic queries ran exactly when the pre-check ran and passed.
        EXPECT_EQ(instance->getDbid(), c.level != 1 && c.code != 5999 ? "1593416541" : "");
        // The discovery text is filled just in the row whose pre-check fails; success and the -1
        // results leave it empty.
        EXPECT_EQ(service.getDiscoveryText().empty(), c.code != 5999) << service.getDiscoveryText();
    }
    // Checked after the loop, so it covers the log of every row.
    EXPECT_EQ(log_.text().find("b4ckup"), std::string::npos) << log_.text();
}

TEST_F(OracleDiscoveryServiceTest, AFailedPreCheckIsTheDiscoveryText)
{
    EXPECT_EQ(discover(2, "ORCL", "Oracle",
                       "<discover level=\"authenticate\" name=\"ORCL\" type=\"Oracle\" authtype=\"DB\" "
                       "username=\"BACKUP\" password=\"wrong\"/>"),
              5999);
    // The checks run in this order, and one that fails leaves the next skipped: the listener is
    // up, the wrong password fails, and the archive mode is not looked at.
    EXPECT_EQ(service_.getDiscoveryText(),
              "Listener Service Check: OK;DB user Credentials Validation: FAILED;ArchivelogMode Check: skipped");
    // The instance stays listed after the failure, but without the database id that the basic
    // queries would have filled.
    ASSERT_EQ(instances().size(), 1u);
    EXPECT_EQ(instances()[0]->getDbid(), "");
    EXPECT_NE(log_.text().find("Pre-Protection Check Listener Service Check: OK;DB user Credentials Validation: "
                               "FAILED"),
              std::string::npos)
        << log_.text();
}

TEST_F(OracleDiscoveryServiceTest, TheDeepLevelRunsNoQueryAndHidesEveryPassword)
{
    // A known text shows that the deep level leaves the discovery text alone; an empty one could
    // not tell untouched from cleared.
    service_.setDiscoveryText("before");
    const std::string before = record();
    // A password holding a blank is hidden whole.
    EXPECT_EQ(discover(1, "ORCL", "Oracle",
                       "<discover level=\"deep\" name=\"ORCL\" type=\"Oracle\" authtype=\"DB\" username=\"BACKUP\" "
                       "password=\"se cret\"/>"),
              0);
    // An unchanged record means that no recorded tool call was made.
    EXPECT_EQ(record(), before);
    EXPECT_EQ(service_.getDiscoveryText(), "before");
    ASSERT_EQ(instances().size(), 1u);
    EXPECT_NE(log_.text().find("No OP on loading tablespaces."), std::string::npos) << log_.text();
    EXPECT_NE(log_.text().find("Begin processing: level 1 instanceName ORCL instanceType Oracle options <discover"),
              std::string::npos)
        << log_.text();
    // Looks for the part after the blank, which would remain if hiding stopped at the first blank
    // of "se cret".
    EXPECT_EQ(log_.text().find("cret"), std::string::npos) << log_.text();
    // Hiding applies to the log alone: the credential file still gets the whole password, blank
    // included.
    EXPECT_EQ(decryptString(fileText(credentialFile("ORCL"))), "se cret");
}

} // namespace
