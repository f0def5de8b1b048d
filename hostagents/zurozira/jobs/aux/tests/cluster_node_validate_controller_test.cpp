/*
 * Runs whole validation requests through ClusterNodeValidateController and compares the one XML
 * reply. The cluster is a FixedCluster picture installed with Cluster::setInstance, which is
 * shared by the process and cleared by the fixture; each request gets its own link and controller.
 * The controller asks the validator of each application's type in request order and stops at the
 * first failure, so the reply carries the answer of the last one asked. The Oracle requests that
 * run all fail here, so their test reads the log and the credential file to see how far the job
 * got.
 */
#include "hostagents/zurozira/jobs/aux/cluster_node_validate_controller.h"

#include "hostagents/zurozira/cluster/cluster.h"
#include "hostagents/zurozira/cluster/testing/fixed_cluster.h"
#include "hostagents/zurozira/common/protected_values.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/jobs/backup/testing/backup_job_host.h"
#include "hostagents/zurozira/session/session_context.h"
#include "hostagents/zurozira/session/testing/challenge_test_host.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

using backup_testing::ApplianceLink;

namespace {

namespace fs = std::filesystem;

constexpr const char* kClusterNodeValidateControllerDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

// The pictures below are seen from NODE1; its entries name it by its FQDN.
constexpr const char* kLocalNode = "NODE1";

// The first label, node1, equals NODE1 except for case. A validator has to bridge the two forms to
// find this node's entry.
std::string thisNode() { return "node1.corp.example"; }

// Sets the fields that failover instances and Exchange databases need here; databaseName and
// groupName keep their defaults.
Cluster::HostedApplication record(int32_t kind, const std::string& type, const std::string& name,
                                  const std::vector<Cluster::ApplicationNode>& nodes)
{
    Cluster::HostedApplication application;
    application.kind = kind;
    application.type = type;
    application.name = name;
    application.nodes = nodes;
    return application;
}

// A database of the availability group, on this node's instance.
Cluster::HostedApplication availabilityItem(const std::string& database, const std::string& group, int32_t state)
{
    // The record itself is named after the instance NODE1\INST. A request names the database and
    // gives the group as its path, so the two fields set below are what ties it to this entry.
    Cluster::HostedApplication application = record(Cluster::kSqlAvailabilityGroup, "SQLServerAvailabilityGroup",
                                                    "NODE1\\INST", {{thisNode(), state, "", ""}});
    application.databaseName = database;
    application.groupName = group;
    return application;
}

std::string app(const std::string& type, const std::string& name, const std::string& more = "")
{
    // The strings are pasted in without escaping, and more is raw attribute text that the caller
    // has already quoted, such as path="AG1". Backslashes pass unchanged, but a quote or an
    // ampersand in a name would break the XML.
    return "<clusternodevalidateapp type=\"" + type + "\" name=\"" + name + "\" " + more + "/>";
}

std::string reply(const std::string& attributes)
{
    // The replies are compared as whole strings, so the attributes must be given in the order they
    // are written: errormessage, nodestate, value.
    return std::string(kClusterNodeValidateControllerDeclaration) + "<clusternodevalidate " + attributes + "/>";
}

class ClusterNodeValidateControllerTest : public ::testing::Test {
protected:
    // Runs even when an ASSERT ends a test early, so no picture is left for the next test.
    ~ClusterNodeValidateControllerTest() override { Cluster::setInstance(nullptr); }

    void freshSession()
    {
        // The controller goes first because it was built on the link's session.
        controller_.reset();
        link_.reset();
        link_ = std::make_unique<ApplianceLink>();
        controller_ = std::make_unique<ClusterNodeValidateController>(link_->session());
    }

    // Runs the request as one job on a fresh session; its one reply. The job has then ended.
    std::string validate(const std::string& request)
    {
        freshSession();
        // ASSERT cannot be used in a function that returns a value, so a failed init is recorded
        // and the helper carries on. Use this only for requests that init accepts.
        EXPECT_EQ(0, controller_->init(request));
        EXPECT_EQ(0, controller_->start());
        std::string text = link_->nextReply();
        // Only after both the job and the session have ended does an empty link show that there
        // was a single reply.
        EXPECT_TRUE(link_->pumpUntil([&] { return controller_->isFinished() && link_->session().isDone(); }));
        EXPECT_EQ("(none)", link_->sentSinceLastRead());
        return text;
    }

    // For RACDB this is drives/C/var/tal/log/.dp_RACDB under the root of the current link's host.
    // It needs a link, so call it after validate or freshSession, and it refers to the latest one
    // only.
    fs::path credentialFile(const std::string& application) const
    {
        return fs::path(link_->host().root()) / "drives/C/var/tal/log" / (".dp_" + application);
    }

    backup_testing::TestInstallation installation_;
    std::unique_ptr<ApplianceLink> link_;
    std::unique_ptr<ClusterNodeValidateController> controller_;
};

TEST_F(ClusterNodeValidateControllerTest, EachApplicationIsAskedOfTheValidatorOfItsType)
{
    ASSERT_FALSE(thisNode().empty());
    auto picture = std::make_shared<cluster_testing::FixedCluster>("CL", "cl.example", "10.0.0.9", Cluster::NodeList{});
    picture->setLocalNodeName(kLocalNode);
    picture->addHostedApplication(availabilityItem("salesdb", "AG1", 1));
    // This node is listed second, so a lookup that looked only at the first node would take
    // other-node for the owner.
    picture->addHostedApplication(record(Cluster::kSqlFailoverInstance, "SQLServer", "SQLFCI\\INST1",
                                         {{"other-node", 1, ""}, {thisNode(), 1, ""}}));
    // Here this node has state 2 and other-node state 1. The expected answer is a bare failed,
    // without nodestate or message.
    picture->addHostedApplication(record(Cluster::kSqlFailoverInstance, "SQLServer", "PASSIVE\\INST2",
                                         {{thisNode(), 2, ""}, {"other-node", 1, ""}}));
    picture->addHostedApplication(record(Cluster::kExchangeDag, "Exchange", "MailDB", {{thisNode(), 1, ""}}));
    // State 7 must give nodestate failed and a message, where states 1 and 2 in the neighbouring
    // Exchange entries give active and failover.
    picture->addHostedApplication(record(Cluster::kExchangeDag, "Exchange", "BrokenDB", {{thisNode(), 7, ""}}));
    // The first node has state 1 and this one 2. The expected nodestate is failover, so the state
    // has to come from this node's entry and not from the first in the list.
    picture->addHostedApplication(
        record(Cluster::kExchangeDag, "Exchange", "CopyDB", {{"other-node", 1, ""}, {thisNode(), 2, ""}}));
    Cluster::setInstance(picture);

    const std::string agItem = app("SQLServerAvailabilityGroup", "salesdb", "path=\"AG1\"");
    // The name has one part more than the entry SQLFCI\INST1, so it must be matched by the
    // instance it starts with and not as a whole.
    const std::string instance = app("SqlServerWriter", "SQLFCI\\INST1\\db", "path=\"SQLFCI\"");
    // Where nodestate appears it tells the state found, and value whether that suits the state
    // asked for. CopyDB has state 2: asking for failover gives OK, asking for active gives failed,
    // and both replies say failover. A request without nodestate accepts an active application.
    // Case is ignored in database names, as maildb finds MailDB, and in the requested state, as
    // Failover is understood.
    struct Case {
        const char* name;
        std::string request;
        std::string reply;
    } cases[] = {
        {"no application", "<clusternodevalidate nodestate=\"active\" jobname=\"j\"/>", reply("value=\"OK\"")},
        {"availability group, then failover instance: the second's empty answer",
         "<clusternodevalidate>" + agItem + instance + "</clusternodevalidate>", reply("value=\"OK\"")},
        {"failover instance, then availability group: the second's answer",
         "<clusternodevalidate>" + instance + agItem + "</clusternodevalidate>",
         reply("nodestate=\"active\" value=\"OK\"")},
        {"availability group in failover mode",
         "<clusternodevalidate nodestate=\"Failover\">" + agItem + "</clusternodevalidate>",
         reply("nodestate=\"active\" value=\"failed\"")},
        {"failover instance owned by another node",
         "<clusternodevalidate>" + app("SqlServerWriter", "PASSIVE\\INST2", "path=\"PASSIVE\"") +
             "</clusternodevalidate>",
         reply("value=\"failed\"")},
        {"SQL Server application missing",
         "<clusternodevalidate>" + app("SqlServerWriter", "NOSUCH\\I", "path=\"NOSUCH\"") + "</clusternodevalidate>",
         reply("errormessage=\"Application:NOSUCH\\I not found\" value=\"failed\"")},
        {"Exchange mounted here",
         "<clusternodevalidate>" + app("Microsoft Exchange Writer", "maildb") + "</clusternodevalidate>",
         reply("nodestate=\"active\" value=\"OK\"")},
        {"Exchange mounted here, failover asked",
         "<clusternodevalidate nodestate=\"failover\">" + app("Microsoft Exchange Replica Writer", "MailDB") +
             "</clusternodevalidate>",
         reply("nodestate=\"active\" value=\"failed\"")},
        {"Exchange passive copy here, failover asked",
         "<clusternodevalidate nodestate=\"failover\">" + app("Microsoft Exchange Writer", "CopyDB") +
             "</clusternodevalidate>",
         reply("nodestate=\"failover\" value=\"OK\"")},
        {"Exchange passive copy here, active asked",
         "<clusternodevalidate nodestate=\"active\">" + app("Microsoft Exchange Writer", "CopyDB") +
             "</clusternodevalidate>",
         reply("nodestate=\"failover\" value=\"failed\"")},
        {"Exchange copy failed",
         "<clusternodevalidate>" + app("Microsoft Exchange Writer", "BrokenDB") + "</clusternodevalidate>",
         reply("errormessage=\"Application:BrokenDB is in failed state\" nodestate=\"failed\" value=\"failed\"")},
        {"Exchange missing",
         "<clusternodevalidate>" + app("Microsoft Exchange Writer", "Gone") + "</clusternodevalidate>",
         reply("errormessage=\"Application:Gone is not found\" value=\"failed\"")},
        {"a type no validator serves, before one that passes",
         "<clusternodevalidate>" + app("SAPHANA", "hana") + agItem + "</clusternodevalidate>",
         reply("value=\"failed\"")},
        {"the first failure stops the walk",
         "<clusternodevalidate>" + app("Microsoft Exchange Writer", "Gone") + agItem + "</clusternodevalidate>",
         reply("errormessage=\"Application:Gone is not found\" value=\"failed\"")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case, so a message found below comes from that case's own job.
        core_testing::LogCapture log;
        EXPECT_EQ(c.reply, validate(c.request));
        // An unsupported type is answered with a bare failed, so the log is the place that gives
        // the reason.
        if (c.request.find("SAPHANA") != std::string::npos) {
            EXPECT_NE(log.text().find("Cluster validation is not supported for SAPHANA"), std::string::npos);
        }
    }

    // Without a picture no clustered application can be placed; only the SQL Server validator says why.
    Cluster::setInstance(nullptr);
    EXPECT_EQ(reply("errormessage=\"Cluster details are not found\" value=\"failed\""),
              validate("<clusternodevalidate>" + agItem + "</clusternodevalidate>"));
    // MailDB passed while the picture was installed, so it is the missing picture alone that makes
    // it fail here.
    EXPECT_EQ(reply("value=\"failed\""), validate("<clusternodevalidate>" + app("Microsoft Exchange Writer", "MailDB") +
                                                  "</clusternodevalidate>"));
}

TEST_F(ClusterNodeValidateControllerTest, OracleApplicationsNeedTheirCredentialsUnlessTheOsAuthenticates)
{
    // The password contains the | that separates the policy options. It is encrypted before it
    // goes into the request, so the plain text is never split as an option.
    const std::string password = "s3cret|pw";
    const std::string encrypted = encryptString(password);
    ASSERT_FALSE(encrypted.empty());
    // credentialFile tells whether a password file must be written, validatorAsked whether the job
    // got as far as the Oracle validator. A user with a password gives both. With OS
    // authentication, in any case of letters, the validator is asked but no file is written, even
    // if a password is given. Without OS authentication, a missing user or password stops the job
    // before either.
    struct Case {
        const char* name;
        std::string options;
        bool credentialFile;
        bool validatorAsked;
    } cases[] = {
        {"user and password", "username#scott|password#" + encrypted + "|servicename#orcl", true, true},
        {"OS authentication without a password", "authtype#os|servicename#orcl", false, true},
        {"OS authentication in other letters, with a password", "authtype#Os|username#u|password#" + encrypted, false,
         true},
        {"no password", "username#scott|authtype#db", false, false},
        {"no user", "password#" + encrypted, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        core_testing::LogCapture log;
        // The reply is the same whether the validator was asked and failed or was not asked, which
        // is why the log has to tell the two apart.
        EXPECT_EQ(reply("value=\"failed\""),
                  validate("<clusternodevalidate>" + app("Oracle", "RACDB", "policyoptions=\"" + c.options + "\"") +
                           "</clusternodevalidate>"));
        const std::string text = log.text();
        // One of the two messages must be there and the other must not: the validator's own
        // failure, or the refusal because fields are missing.
        EXPECT_EQ(c.validatorAsked,
                  text.find("isCurrentBackupNode: Oracle credentials validation failed: ") != std::string::npos);
        EXPECT_EQ(!c.validatorAsked,
                  text.find("Required fields are missing. (username, password)") != std::string::npos);
        // The options are logged, their password masked.
        EXPECT_NE(text.find("validateNode.Processing options"), std::string::npos);
        // The encrypted form must stay out of the log too. In the cases that send no password this
        // passes anyway.
        EXPECT_EQ(std::string::npos, text.find(encrypted));
        // The first case writes this file and later ones expect none under the same name, so the
        // check relies on each new link having a host root of its own.
        EXPECT_EQ(c.credentialFile, fs::exists(credentialFile("RACDB")));
        if (c.credentialFile) {
            std::ifstream in(credentialFile("RACDB"), std::ios::binary);
            std::stringstream content;
            content << in.rdbuf();
            // The file holds the encrypted text just as it came in the options, not the plain
            // password, and with no line end added.
            EXPECT_EQ(encrypted, content.str());
            struct stat file {};
            struct stat folder {};
            ASSERT_EQ(0, ::stat(credentialFile("RACDB").c_str(), &file));
            ASSERT_EQ(0, ::stat(credentialFile("RACDB").parent_path().c_str(), &folder));
            // The mask 07777 drops the file type from st_mode but keeps the setuid, setgid and
            // sticky bits, so one of those would fail the comparison too. 0600 lets only the owner
            // read and write the file; 0700 also lets the owner enter the folder.
            EXPECT_EQ(0600u, file.st_mode & 07777);
            EXPECT_EQ(0700u, folder.st_mode & 07777);
        }
    }

    // An application name that would lead out of the credential folder writes no file anywhere.
    validate("<clusternodevalidate>" +
             app("Oracle", "..\\..\\x", "policyoptions=\"username#u|password#" + encrypted + "\"") +
             "</clusternodevalidate>");
    // Looks at the top of the folder tree and not just for one file name, so creating the folders
    // without a file would fail as well. The root is that of the link validate has just made.
    EXPECT_FALSE(fs::exists(fs::path(link_->host().root()) / "drives/C/var"));
}

TEST_F(ClusterNodeValidateControllerTest, RequestsThatCannotRunAreAnsweredWithAnAgentError)
{
    // Name and type are required whatever the type, a path for the two SQL Server types, policy
    // options for Oracle. An empty path counts as missing. SAPHANA passes init although no
    // validator serves it, so in the last case the error comes from the second application, whose
    // path does not stand in for its options.
    struct Case {
        std::string request;
        int code;
        const char* text;
    } cases[] = {
        {"", 5001, "Invalid XML syntax"},
        // Text that does not parse would otherwise pass as a request without applications: "OK" for everything.
        {"<clusternodevalidate><clusternodevalidateapp name=\"a\" type=\"SAPHANA\">", 5001, "Invalid XML syntax"},
        {"<clusternodevalidate>" + app("SAPHANA", "") + "</clusternodevalidate>", 5071, "Missing application name"},
        {"<clusternodevalidate><clusternodevalidateapp name=\"a\"/></clusternodevalidate>", 5072,
         "Missing application type"},
        {"<clusternodevalidate>" + app("SqlServerWriter", "a") + "</clusternodevalidate>", 5272,
         "Missing application path"},
        {"<clusternodevalidate>" + app("SQLServerAvailabilityGroup", "a", "path=\"\"") + "</clusternodevalidate>", 5272,
         "Missing application path"},
        {"<clusternodevalidate>" + app("Oracle", "a") + "</clusternodevalidate>", 5073,
         "Missing application policy options"},
        {"<clusternodevalidate>" + app("SAPHANA", "ok") + app("Oracle", "a", "path=\"p\"") + "</clusternodevalidate>",
         5073, "Missing application policy options"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        freshSession();
        // init both returns the code and sends the agentError, so the reply is read without a call
        // to start.
        EXPECT_EQ(c.code, controller_->init(c.request));
        EXPECT_EQ(std::string(kClusterNodeValidateControllerDeclaration) + "<agentError errorcode=\"" +
                      std::to_string(c.code) + "\" errormessage=\"" + c.text + "\"/>",
                  link_->nextReply());
    }
}

} // namespace
