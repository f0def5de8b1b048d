/*
 * Runs PreflightCheckController against scripted connectors and compares its XML replies, the
 * session's job status and the calls the connectors received. In most tests a request and raw
 * connector pointers go into run(), which gives back a JobRun with the replies; the connectors
 * must therefore outlive that call. Afterwards the test reads the shared script of each connector
 * to see what reached it. Two tests go round run(): one calls init() on the controller directly,
 * the other sends the request over the link so that the dispatcher has to find the job.
 */
#include "hostagents/zurozira/jobs/aux/preflight_check_controller.h"

#include "hostagents/zurozira/common/error_catalogue.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/jobs/aux/testing/aux_job_run.h"
#include "hostagents/zurozira/model/managed_entity.h"
#include "hostagents/zurozira/services/testing/test_connector.h"
#include "hostagents/zurozira/session/dispatch_registry.h"
#include "hostagents/zurozira/session/session_context.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

using aux_testing::JobRun;
using aux_testing::kDeclaration;
using aux_testing::runJob;
using backup_testing::ApplianceLink;
using backup_testing::StillClock;
using services_testing::AuxScript;
using services_testing::TestConnector;
using Providers = std::vector<ServiceProvider*>;

namespace {

using TestPreflightCheckController = aux_testing::WithProviders<PreflightCheckController>;

// A connector together with the script that decides its answer. Both sides share the script, so a
// test can still change it after construction (disks, warnings, refusal) and can read the recorded
// calls once the job is over. The defaults, code 0 and an empty message, describe a check that
// passes and has nothing to say.
struct ScriptedConnector {
    explicit ScriptedConnector(int code = 0, const std::string& message = "")
    {
        // The script exists by now although it is declared below the connector, because member
        // initializers run before the constructor's body.
        script->code = code;
        script->resultMessage = message;
        connector.offerPreflight(script);
    }
    TestConnector connector;
    std::shared_ptr<AuxScript> script = std::make_shared<AuxScript>();
};

// The name is passed as both of the first two arguments; the tests read it back from the reply as
// entityName.
std::shared_ptr<ManagedEntity> disk(const std::string& name)
{
    return std::make_shared<ManagedEntity>(name, name, "ASMDisk", "a disk usable for a rebalance");
}

// Expected reply for an element without children. It is compared as plain text, so the attributes
// must be given in the order the reply has them, which is alphabetical in the expectations here.
std::string preflight(const std::string& attributes)
{
    return std::string(kDeclaration) + "<preflight " + attributes + "/>";
}

using PreflightCheckControllerTest = aux_testing::AuxJobTest<TestPreflightCheckController>;

TEST_F(PreflightCheckControllerTest, RequestsThatCannotRunAreAnsweredWithAnAgentErrorAndThoseThatCanAreRead)
{
    // Operation names are matched with their case: "switch" is accepted and "Switch" gives 5701.
    // Text without any markup gives 5700 for the absent operation, and only the empty request
    // gives 5001. An attribute the check does not know, such as x="y", does no harm.
    struct Case {
        const char* request;
        int code;
        // Null marks a request that init() accepts; only then is the operation below compared.
        const char* errorText;
        int operation;
    } cases[] = {
        {"", 5001, "Invalid XML syntax", 0},
        {"<preflight/>", 5700, "Missing Operation type", 0},
        {"preflight op=switch", 5700, "Missing Operation type", 0},
        {"<preflight op=\"Switch\"/>", 5701, "Unknown Operation", 0},
        {"<preflight op=\"mount\"/>", 5701, "Unknown Operation", 0},
        {"<preflight op=\"switch\"/>", 0, nullptr, PreflightCheckController::kSwitch},
        {"<preflight op=\"rebalance\"/>", 0, nullptr, PreflightCheckController::kRebalance},
        {"<preflight op=\"appawaremount\" x=\"y\"/>", 0, nullptr, PreflightCheckController::kAppAwareMount},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        // A new controller for each row keeps the text and operation of an earlier row from
        // satisfying a later one. It needs no providers because the job is not started.
        makeController(Providers{});
        EXPECT_EQ(c.code, controller_->init(c.request));
        if (c.errorText) {
            // init() sends the refusal itself, so the reply can be read without running the job.
            EXPECT_EQ(std::string(kDeclaration) + "<agentError errorcode=\"" + std::to_string(c.code) +
                          "\" errormessage=\"" + c.errorText + "\"/>",
                      link_->nextReply());
            // A refused request leaves no request text in the controller.
            EXPECT_TRUE(controller_->getRequestText().empty());
            continue;
        }
        // "(none)" is the link's word for nothing sent: an accepted request stays unanswered until
        // the job runs.
        EXPECT_EQ("(none)", link_->sentSinceLastRead());
        EXPECT_EQ(c.operation, controller_->getOperation());
        EXPECT_EQ(c.request, controller_->getRequestText());
    }
}

TEST_F(PreflightCheckControllerTest, ACheckThatPassesIsAnsweredWithTheFirstMessageAndForARebalanceItsDisks)
{
    using Attributes = std::map<std::string, std::string>;
    struct Case {
        const char* name;
        const char* op;
        // The number each connector must see as checkType for this operation.
        int type;
        std::vector<std::string> messages; // one connector each
        std::vector<std::string> disks;    // found by the last connector
        // The complete set of attributes. Whole maps are compared, so an extra attribute fails
        // too: the "no connector" row also shows that no empty message is sent. In "two messages"
        // the connectors say "", "first" and "second"; the empty one is passed over and "first"
        // wins.
        Attributes attributes;
        // Whether the reply has a disks element at all. A rebalance has one even when no disk was
        // found, while the app-aware mount has none although its connector reports d1.
        bool hasDisks;
    } cases[] = {
        {"no connector", "switch", 0, {}, {}, {{"op", "switch"}, {"status", "OK"}}, false},
        {"two messages",
         "switch",
         0,
         {"", "first", "second"},
         {},
         {{"message", "first"}, {"op", "switch"}, {"status", "OK"}},
         false},
        {"three disks", "rebalance", 1, {"", ""}, {"d1", "d2", "d3"}, {{"op", "rebalance"}, {"status", "OK"}}, true},
        {"no disk", "rebalance", 1, {""}, {}, {{"op", "rebalance"}, {"status", "OK"}}, true},
        {"app-aware mount",
         "appawaremount",
         2,
         {"ok"},
         {"d1"},
         {{"message", "ok"}, {"op", "appawaremount"}, {"status", "OK"}},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Held by pointer so that each connector keeps its address while the vector grows;
        // providers stores those addresses.
        std::vector<std::unique_ptr<ScriptedConnector>> connectors;
        std::vector<ServiceProvider*> providers;
        for (const std::string& message : c.messages) {
            connectors.push_back(std::make_unique<ScriptedConnector>(0, message));
            providers.push_back(&connectors.back()->connector);
        }
        // back() needs at least one connector, so a row that names disks must also have a message.
        for (const std::string& name : c.disks)
            connectors.back()->script->diskRecords.push_back(disk(name));
        const std::string request = std::string("<preflight op=\"") + c.op + "\" servicename=\"orcl\"/>";
        JobRun job = run(request, providers);
        EXPECT_TRUE(job.ended);
        EXPECT_TRUE(job.closed);
        // A passed check leaves job status 0; a failed one leaves 1.
        EXPECT_EQ(0, link_->session().getJobStatus());
        ASSERT_EQ(1u, job.replies.size());
        EXPECT_EQ(0u, job.replies[0].find(kDeclaration));

        XmlCommand reply;
        reply.parse(job.replies[0]);
        EXPECT_EQ("preflight", reply.name);
        EXPECT_EQ(c.attributes, Attributes(reply.attributes.begin(), reply.attributes.end()));
        XmlCommand* disks = reply.findChild("disks");
        EXPECT_EQ(c.hasDisks, disks != nullptr);
        std::vector<std::string> listed;
        // Without a disks element the loop makes no pass and the list stays empty.
        for (XmlCommand* entry = disks ? disks->firstChild : nullptr; entry; entry = entry->nextSibling)
            listed.push_back(entry->getAttribute("entityName"));
        // Disks are listed in the reverse of the order in which they were found: d1, d2, d3 come
        // back as d3, d2, d1.
        const std::vector<std::string> expected =
            c.hasDisks ? std::vector<std::string>(c.disks.rbegin(), c.disks.rend()) : std::vector<std::string>{};
        EXPECT_EQ(expected, listed);
        for (const std::unique_ptr<ScriptedConnector>& connector : connectors) {
            // Each connector is asked exactly once. The assertion stops the test before calls()[0]
            // could be read from an empty list.
            ASSERT_EQ(1u, connector->script->calls().size());
            EXPECT_EQ(c.type, connector->script->calls()[0].checkType);
            // The options handed to a service are the whole request text, servicename included.
            EXPECT_EQ(request, connector->script->calls()[0].options);
        }
    }
}

TEST_F(PreflightCheckControllerTest, AFailedCheckIsAnsweredWithItsCodeAndTheServicesOwnMessageForTheHostSpecificOne)
{
    using Attributes = std::map<std::string, std::string>;
    // With 5999 the service's own text is the errormessage and neither a catalogue text nor a
    // warning is sent. With 5705 the catalogue text is added as message, and the warnings of both
    // connectors are joined without a separator. A refused queue gives 5042, and "ASM is down"
    // does not appear although the script holds it.
    struct Case {
        const char* name;
        int code;
        // Makes the second connector refuse the check when it is queued, which fails the job even
        // though the row's code is 0.
        bool refuse;
        Attributes attributes;
    } cases[] = {
        {"host-specific",
         5999,
         false,
         {{"errorcode", "5999"}, {"errormessage", "ASM is down"}, {"op", "switch"}, {"value", "failed"}}},
        {"from the table",
         5705,
         false,
         {{"errorcode", "5705"},
          {"errormessage", "ASM is down"},
          {"message", getErrorMessage(5705)},
          {"op", "switch"},
          {"value", "failed"},
          {"warningmessage", "first warnssecond warns"}}},
        {"cannot be queued",
         0,
         true,
         {{"errorcode", "5042"},
          {"message", getErrorMessage(5042)},
          {"op", "switch"},
          {"value", "failed"},
          {"warningmessage", "first warnssecond warns"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // This connector passes, yet its warning belongs in the failure reply, ahead of the second
        // one's.
        ScriptedConnector first;
        ScriptedConnector second(c.code, "ASM is down");
        first.script->warningMessage = "first warns";
        second.script->warningMessage = "second warns";
        second.script->refuseQueue = c.refuse;
        JobRun job = run("<preflight op=\"switch\"/>", Providers{&first.connector, &second.connector});
        EXPECT_TRUE(job.ended);
        EXPECT_TRUE(job.closed);
        EXPECT_EQ(1, link_->session().getJobStatus());
        ASSERT_EQ(1u, job.replies.size());
        XmlCommand reply;
        reply.parse(job.replies[0]);
        EXPECT_EQ(c.attributes, Attributes(reply.attributes.begin(), reply.attributes.end()));
        EXPECT_EQ(nullptr, reply.firstChild);
    }
}

TEST_F(PreflightCheckControllerTest, TheLoggedRequestMasksPasswordsWhileTheServicesGetThem)
{
    ScriptedConnector connector;
    // Carries a secret in three places: an attribute with a space in it, a password#value pair
    // between the bars of options, and the text of a password element. A mask that stopped at the
    // space or knew only attributes would show here.
    const std::string request = "<preflight op=\"switch\" password=\"s3cr3t pw\" "
                                "options=\"user#grid|password#gr1dpw|sid#orcl\"><password type=\"encrypt\">"
                                "ZW5jcnlwdGVk</password></preflight>";
    core_testing::LogCapture log;
    JobRun job = run(request, Providers{&connector.connector});
    EXPECT_EQ(std::vector<std::string>{preflight("op=\"switch\" status=\"OK\"")}, job.replies);
    ASSERT_EQ(1u, connector.script->calls().size());
    // Masking is for the log alone; the service receives the request unchanged.
    EXPECT_EQ(request, connector.script->calls()[0].options);

    const std::string text = log.text();
    const std::string prefix = "PreflightCheck: pfoptions ";
    const size_t line = text.find(prefix);
    ASSERT_NE(std::string::npos, line) << text;
    // Cuts out the rest of the log line after the prefix. With the line at 20, a prefix of 26
    // characters and the newline at 100, it takes 54 characters from position 46.
    const std::string logged = text.substr(line + prefix.size(), text.find('\n', line) - line - prefix.size());
    EXPECT_NE(std::string::npos, logged.find("password=\"*********\"")) << logged;
    // The mask ends at the bar, so the sid that follows stays readable.
    EXPECT_NE(std::string::npos, logged.find("password#******|sid#orcl")) << logged;
    // Searched in the whole captured log, not just the request line, so a secret logged elsewhere
    // is caught as well.
    for (const char* secret : {"s3cr3t", "gr1dpw", "ZW5jcnlwdGVk"})
        EXPECT_EQ(std::string::npos, text.find(secret)) << secret;
}

TEST_F(PreflightCheckControllerTest, AServiceThatNeverRunsFailsTheJobRatherThanHoldingTheSession)
{
    ScriptedConnector connector;
    connector.script->neverRuns = true;
    // Declared outside the block so that the result outlives the clock used for the run.
    JobRun job;
    {
        StillClock still;
        job = run("<preflight op=\"rebalance\"/>", Providers{&connector.connector});
    }
    // The inner clock is gone after the block, so the fixture's own is installed again.
    platform::setClock(&clock_);
    EXPECT_TRUE(job.ended);
    // Same code as for a refused queue; the warning is what tells that the service did not start
    // in time.
    EXPECT_EQ(std::vector<std::string>{preflight(
                  "errorcode=\"5042\" message=\"" + getErrorMessage(5042) +
                  "\" op=\"rebalance\" value=\"failed\" warningmessage=\"PreflightCheckController: A pre-flight "
                  "service did not start within 60 seconds\"")},
              job.replies);
    // The check itself was not entered.
    EXPECT_TRUE(connector.script->calls().empty());
}

TEST_F(PreflightCheckControllerTest, TheDispatcherRunsTheJobForAPreflightRequest)
{
    link_ = std::make_unique<ApplianceLink>();
    // The job is registered before the dispatcher starts and the request is sent. No controller is
    // made here, so an answer proves that the registry led to one.
    registerPreflightCheckJob();
    link_->socket().startDispatcher();
    link_->send("<preflight op=\"switch\"/>");
    const std::string answer = link_->nextReply();
    // The registry is one instance for the whole process; it is emptied before the checks so that
    // the registration does not reach other tests.
    DispatchRegistry::instance().clear();
    EXPECT_EQ(preflight("op=\"switch\" status=\"OK\""), answer);
    EXPECT_TRUE(link_->pumpUntil([&] { return link_->session().isDone(); }));
}

TEST_F(PreflightCheckControllerTest, KindsAndPhases)
{
    // 3 has a text of its own, "unknown_type", while numbers outside 0 to 3 give an empty one.
    const std::pair<int, const char*> kinds[] = {{0, "switch"},       {1, "rebalance"}, {2, "appawaremount"},
                                                 {3, "unknown_type"}, {4, ""},          {-1, ""}};
    for (const auto& kind : kinds)
        EXPECT_EQ(kind.second, PreflightCheckController::typeText(kind.first)) << kind.first;
    // Phases advance by one up to 3 and stay there; a phase below the range also leads to 3, so
    // the sequence ends from any of these values.
    const int expected[][2] = {{0, 1}, {1, 2}, {2, 3}, {3, 3}, {-1, 3}};
    for (const auto& step : expected)
        EXPECT_EQ(step[1], PreflightCheckController::nextPhase(step[0])) << step[0];
}

} // namespace
