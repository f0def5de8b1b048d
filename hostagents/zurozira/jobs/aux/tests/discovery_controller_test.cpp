/*
 * Sends discover requests to a DiscoveryController and compares the XML that comes back over a
 * test appliance link. Scripted connectors act as the providers: a test fills a script before the
 * job and reads the calls recorded in it afterwards. run() carries a request through the order the
 * controller needs, init(), then start(), then one reply, then the end of both job and session;
 * tests that change the clock or go through the dispatcher do these steps themselves. A session
 * serves one job, so tables that run a job per row ask for a new link each time.
 */
#include "hostagents/zurozira/jobs/aux/discovery_controller.h"

#include "hostagents/platform/faults.h"
#include "hostagents/zurozira/common/error_catalogue.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/jobs/aux/discovery_job_registration.h"
#include "hostagents/zurozira/jobs/aux/testing/discover_reply.h"
#include "hostagents/zurozira/jobs/backup/testing/backup_job_host.h"
#include "hostagents/zurozira/model/application.h"
#include "hostagents/zurozira/services/discovery_service.h"
#include "hostagents/zurozira/services/testing/test_connector.h"
#include "hostagents/zurozira/session/dispatch_registry.h"
#include "hostagents/zurozira/session/session_context.h"
#include "hostagents/zurozira/session/testing/challenge_test_host.h"
#include "hostagents/zurozira/session/testing/socket_session.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using aux_testing::CredentialApplication;
using aux_testing::DiscoverReply;
using aux_testing::readDiscoverReply;
using backup_testing::ApplianceLink;
using backup_testing::FastClock;
using backup_testing::StillClock;
using services_testing::DiscoveryScript;
using services_testing::TestConnector;

namespace {

// Replies are compared as whole strings, so this has to match their first characters exactly. The
// root element follows directly, with no line break between.
constexpr const char* kDiscoveryControllerDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

// A discover controller whose connectors the test gives.
class TestDiscoveryController : public DiscoveryController {
public:
    // The list is moved in, but the connectors it points to remain the test's: nothing here frees
    // them, and they have to be alive whenever the job asks for its providers.
    TestDiscoveryController(SessionContext& session, std::vector<ServiceProvider*> providers)
        : DiscoveryController(session), providers_(std::move(providers))
    {}

protected:
    // Gives a copy in the order the test chose. The check that applications come back reversed
    // depends on that order being kept.
    std::vector<ServiceProvider*> listProviders() override { return providers_; }

private:
    std::vector<ServiceProvider*> providers_;
};

// The name fills the first two constructor arguments, so whichever of them a reply shows, the test
// compares the same string.
std::shared_ptr<Application> application(const std::string& name)
{
    return std::make_shared<Application>(name, name, "FileSystem", "File system", "");
}

// A connector whose discovery service answers the code with the applications.
struct ScriptedConnector {
    // Without arguments this is a connector that succeeds and finds nothing. The script exists
    // before this body runs, thanks to its member initializer, and stays shared with the
    // connector, so a test can still set messages, neverRuns or holdOpen later and have them take
    // effect.
    explicit ScriptedConnector(std::vector<std::string> names = {}, int code = 0)
    {
        for (const std::string& name : names)
            script->applications.push_back(application(name));
        script->code = code;
        connector.offerDiscovery(script);
    }
    TestConnector connector;
    std::shared_ptr<DiscoveryScript> script = std::make_shared<DiscoveryScript>();
};

class DiscoveryControllerTest : public ::testing::Test {
protected:
    // Starts the job and gives the one reply it sends; the job has ended and its session with it.
    std::string run(const std::string& request, std::vector<ServiceProvider*> providers)
    {
        makeController(std::move(providers));
        // Zero here says that the request was accepted and the job started, not that it succeeded.
        // A job that fails later passes both checks and shows the failure in its reply, as the
        // rows with 5042 and 5999 do.
        EXPECT_EQ(0, controller_->init(request));
        EXPECT_EQ(0, controller_->start());
        std::string reply = link_->nextReply();
        EXPECT_TRUE(jobEnded());
        // One reply: nothing follows it.
        session_testing::RawFrame more;
        // This look comes after jobEnded() because a finished job can send nothing more. Made
        // earlier, it could miss a second reply that is still on its way.
        EXPECT_FALSE(session_testing::readRawFrame(link_->socket().applianceFd(), more, 0)) << more.body;
        return reply;
    }

    // Binds the controller to the session of the current link. It has to come after
    // freshSession(), which would otherwise reset the new controller to null.
    void makeController(std::vector<ServiceProvider*> providers)
    {
        controller_ = std::make_unique<TestDiscoveryController>(link_->session(), std::move(providers));
    }

    bool jobEnded()
    {
        // Controller and session each have their own end, and both are awaited. With one alone, a
        // caller could go on while the other is still winding down.
        return link_->pumpUntil([&] { return controller_->isFinished() && link_->session().isDone(); });
    }

    // The next case of a table needs a session of its own.
    void freshSession()
    {
        // The controller goes first because it was built on the link's session. The link is then
        // reset before the new one is made: a plain assignment would build the new link while the
        // old one still existed.
        controller_.reset();
        link_.reset();
        link_ = std::make_unique<ApplianceLink>();
    }

    // Members are destroyed in reverse order: the controller, then the link whose session it uses,
    // and the clock last. Keep this order when adding members.
    FastClock clock_;
    std::unique_ptr<ApplianceLink> link_ = std::make_unique<ApplianceLink>();
    std::unique_ptr<TestDiscoveryController> controller_;
};

// start() is not called here, so what each row shows comes from init() alone. A null errorText
// selects the second branch, where init() gives 0, sends nothing and leaves level and flag to be
// read back.
TEST_F(DiscoveryControllerTest, RequestsThatCannotRunAreAnsweredWithAnAgentErrorAndThoseThatCanAreRead)
{
    struct Case {
        const char* request;
        // The code is both init()'s result and the errorcode sent. Level names are case-sensitive,
        // so WIDE is an unknown level, and text that is no XML element, such as discover
        // level=wide, is answered like a missing level with 5003. Of these rows just the empty
        // request gives 5001.
        int code;
        const char* errorText; // of the agentError; none for a request that is read
        // Level and flag are compared for accepted requests only; in the refused rows 0 and false
        // are fillers.
        int level;
        // The word false switches application discovery off in either capitalisation tried, FALSE
        // or False. The value no, like a missing attribute, leaves it on.
        bool appDiscoveryDisabled;
    } cases[] = {
        {"", 5001, "Invalid XML syntax", 0, false},
        {"<discover/>", 5003, "Missing level", 0, false},
        {"<discover level=\"\"/>", 5003, "Missing level", 0, false},
        {"discover level=wide", 5003, "Missing level", 0, false},
        {"<discover level=\"WIDE\"/>", 5004, "Unknown level", 0, false},
        {"<discover level=\"shallow\"/>", 5004, "Unknown level", 0, false},
        {"<discover level=\"wide\"/>", 0, nullptr, kDiscoveryLevelWide, false},
        {"<discover level=\"deep\" appdiscovery=\"FALSE\"/>", 0, nullptr, kDiscoveryLevelDeep, true},
        {"<discover level=\"authenticate\" appdiscovery=\"False\"/>", 0, nullptr, kDiscoveryLevelAuthenticate, true},
        {"<discover level=\"appvols\" appdiscovery=\"no\"/>", 0, nullptr, kDiscoveryLevelAppVols, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        freshSession();
        // A connector that could answer is supplied so that its empty call list, checked at the
        // end, means something.
        ScriptedConnector connector;
        makeController({&connector.connector});
        EXPECT_EQ(c.code, controller_->init(c.request));
        if (c.errorText) {
            EXPECT_EQ(std::string(kDiscoveryControllerDeclaration) + "<agentError errorcode=\"" +
                          std::to_string(c.code) + "\" errormessage=\"" + c.errorText + "\"/>",
                      link_->nextReply());
            // A refused request is not kept, whereas an accepted one is held word for word.
            EXPECT_TRUE(controller_->getRequest().empty());
        } else {
            // The link gives this text when nothing was sent; an accepted request gets no answer
            // until the job is started.
            EXPECT_EQ("(none)", link_->sentSinceLastRead());
            EXPECT_EQ(c.level, controller_->getLevel());
            EXPECT_EQ(c.appDiscoveryDisabled, controller_->isAppDiscoveryDisabled());
            EXPECT_EQ(c.request, controller_->getRequest());
        }
        // Nothing ran: no service was made, no connector asked.
        EXPECT_EQ(DiscoveryController::kPhaseStart, controller_->phase());
        EXPECT_TRUE(controller_->getServices().empty());
        EXPECT_TRUE(connector.script->calls().empty());
    }
}

TEST_F(DiscoveryControllerTest, TheReplyHoldsHostAgentAndTheApplicationsOfEveryConnectorInReverse)
{
    ScriptedConnector first({"A", "B"});
    ScriptedConnector second({"C"});
    TestConnector withoutDiscovery; // offers discovery but cannot make the service: passed over
    const std::string request = "<discover level=\"deep\" user=\"admin\"/>";
    DiscoverReply reply = readDiscoverReply(run(request, {&first.connector, &withoutDiscovery, &second.connector}));

    EXPECT_EQ("discover", reply.name);
    EXPECT_EQ((aux_testing::Attributes{{"level", "deep"}, {"value", "OK"}}), reply.attributes);
    EXPECT_EQ((std::vector<std::string>{"host", "hostagents", "applications"}), reply.children);
    // An assertion rather than an expectation, since hosts[0] is read next. The host name belongs
    // to the machine running the test, so it can only be checked for being present.
    ASSERT_EQ(1u, reply.hosts.size());
    EXPECT_FALSE(reply.hosts[0]["name"].empty());
    ASSERT_EQ(1u, reply.agents.size());
    EXPECT_EQ("ZurOzira", reply.agents[0]["name"]);
    // The connectors were given as A and B, then C. The reply turns round both the order of
    // connectors and the order within each: C, then B, then A.
    EXPECT_EQ((std::vector<std::string>{"C", "B", "A"}), reply.applications);
    // Each connector did the full discovery once, at the request's depth, with the whole request as options.
    for (ScriptedConnector* connector : {&first, &second}) {
        std::vector<DiscoveryScript::Call> calls = connector->script->calls();
        ASSERT_EQ(1u, calls.size());
        EXPECT_FALSE(calls[0].instance);
        EXPECT_EQ(kDiscoveryLevelDeep, calls[0].depth);
        EXPECT_EQ(request, calls[0].options);
    }
}

// A non-empty name or type is enough to switch from full discovery to discovery of one instance,
// and the switch applies to both connectors. Empty attributes count as missing ones.
TEST_F(DiscoveryControllerTest, ANameOrTypeOnTheRootMakesEveryConnectorDiscoverThatInstanceAndAPathAloneDoesNot)
{
    struct Case {
        const char* attributes;
        bool instance;
        const char* name;
        const char* type;
        // The path accompanies an instance but does not select one. In the row with a path alone
        // the call is a full discovery and its path is empty, although the options still hold the
        // whole request.
        const char* path;
    } cases[] = {
        {"name=\"SQL01\"", true, "SQL01", "", ""},
        {"type=\"SqlInstance\" path=\"C:\\db\"", true, "", "SqlInstance", "C:\\db"},
        {"name=\"SQL01\" type=\"SqlInstance\" path=\"C:\\db\"", true, "SQL01", "SqlInstance", "C:\\db"},
        {"path=\"C:\\db\"", false, "", "", ""},
        {"name=\"\" type=\"\"", false, "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attributes);
        freshSession();
        ScriptedConnector first({"A"});
        ScriptedConnector second({"B"});
        const std::string request = std::string("<discover level=\"appvols\" ") + c.attributes + "/>";
        DiscoverReply reply = readDiscoverReply(run(request, {&first.connector, &second.connector}));
        EXPECT_EQ("OK", reply.attributes["value"]);
        for (ScriptedConnector* connector : {&first, &second}) {
            std::vector<DiscoveryScript::Call> calls = connector->script->calls();
            ASSERT_EQ(1u, calls.size());
            EXPECT_EQ(c.instance, calls[0].instance);
            EXPECT_EQ(c.name, calls[0].name);
            EXPECT_EQ(c.type, calls[0].type);
            EXPECT_EQ(c.path, calls[0].path);
            EXPECT_EQ(kDiscoveryLevelAppVols, calls[0].depth);
            EXPECT_EQ(request, calls[0].options);
        }
    }
}

TEST_F(DiscoveryControllerTest, WithApplicationDiscoveryOffNoConnectorIsAskedAndHostAndAgentAreStillReported)
{
    // The script has application A ready, so the empty list in the reply shows that the connector
    // was left out, not that it had nothing to give.
    ScriptedConnector connector({"A"});
    DiscoverReply reply =
        readDiscoverReply(run("<discover level=\"authenticate\" appdiscovery=\"FALSE\"/>", {&connector.connector}));
    EXPECT_EQ((aux_testing::Attributes{{"level", "authenticate"}, {"value", "OK"}}), reply.attributes);
    // The applications element is written even when empty, so the reply keeps the same three
    // children as one with applications.
    EXPECT_EQ((std::vector<std::string>{"host", "hostagents", "applications"}), reply.children);
    EXPECT_EQ(1u, reply.agents.size());
    EXPECT_TRUE(reply.applications.empty());
    EXPECT_TRUE(connector.script->calls().empty());
}

TEST_F(DiscoveryControllerTest, WithoutAConnectorThatDiscoversTheJobSucceedsWithNoApplication)
{
    // offerDiscovery() is not called on this connector, so no service can come from it. A job left
    // without any service reports OK rather than an error.
    TestConnector refuses;
    DiscoverReply reply = readDiscoverReply(run("<discover level=\"wide\"/>", {&refuses}));
    EXPECT_EQ("OK", reply.attributes["value"]);
    EXPECT_EQ((std::vector<std::string>{"host", "hostagents", "applications"}), reply.children);
    EXPECT_TRUE(reply.applications.empty());
}

// Both rows set the same messages and texts, so the shape of the reply follows from the code. With
// 5042 the services' messages are joined without a separator ("second failed" and "third failed"
// become one string) and the table's text goes into message. With 5999 errormessage holds the
// first non-empty discovery text, and neither message nor warningmessage is written.
TEST_F(DiscoveryControllerTest, AFailingConnectorFailsTheJobWithItsCodeAndNoApplicationIsSent)
{
    struct Case {
        const char* name;
        const char* level;
        int code;
        std::string reply;
    } cases[] = {
        {"the error table's text", "deep", 5042,
         std::string(kDiscoveryControllerDeclaration) +
             "<discover errorcode=\"5042\" errormessage=\"second failedthird failed\" "
             "level=\"deep\" message=\"" +
             getErrorMessage(5042) + "\" value=\"failed\" warningmessage=\"second warnsthird warns\"/>"},
        {"the connector's own text", "authenticate", 5999,
         std::string(kDiscoveryControllerDeclaration) +
             "<discover errorcode=\"5999\" errormessage=\"the share is offline\" level=\"authenticate\" "
             "value=\"failed\"/>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        freshSession();
        ScriptedConnector first({"A"});
        // This is the one connector that fails. The third gives 0, yet its messages appear in the
        // 5042 reply, so collecting does not stop at the failure.
        ScriptedConnector second({"B"}, c.code);
        ScriptedConnector third({"C"});
        second.script->errorMessage = "second failed";
        second.script->warningMessage = "second warns";
        third.script->errorMessage = "third failed";
        third.script->warningMessage = "third warns";
        // The first service's own message is empty: the first one that has one speaks.
        second.script->discoveryText = "the share is offline";
        third.script->discoveryText = "not this one";
        const std::string request = std::string("<discover level=\"") + c.level + "\"/>";
        EXPECT_EQ(c.reply, run(request, {&first.connector, &second.connector, &third.connector}));
        // A failed job leaves 1 as the session's status. run() has already waited for the end, so
        // the value is final.
        EXPECT_EQ(1, link_->session().getJobStatus());
    }
}

TEST_F(DiscoveryControllerTest, AHostWithoutANameFailsTheJobWithTheHostsCode)
{
    // The code set here does not reach the appliance: the reply carries errorcode 1 and the
    // table's text for 1.
    platform::setFault("gethostname", 11001);
    ScriptedConnector connector({"A"});
    const std::string reply = run("<discover level=\"wide\"/>", {&connector.connector});
    // A fault outlives the call it was set for and this fixture does not clear it, so it is
    // removed at once, before a check can fail.
    platform::clearFaults();
    EXPECT_EQ(std::string(kDiscoveryControllerDeclaration) + "<discover errorcode=\"1\" level=\"wide\" message=\"" +
                  getErrorMessage(1) + "\" value=\"failed\"/>",
              reply);
    // The job ended before the connectors were asked.
    EXPECT_TRUE(connector.script->calls().empty());
}

// The expected log line is made from the reply that was really sent, by replacing each character
// of a password value with a star. That ties the two texts together without spelling out the rest
// of the reply.
TEST_F(DiscoveryControllerTest, TheLoggedReplyMasksPasswordsWhileTheSentOneCarriesThem)
{
    ScriptedConnector connector;
    connector.script->applications.push_back(std::make_shared<CredentialApplication>("SQL01", "s3cr\"t&pw"));
    connector.script->applications.push_back(std::make_shared<CredentialApplication>("SQL02", "x"));
    // Capturing starts before the job, because the reply is logged while the job runs.
    core_testing::LogCapture log;
    const std::string reply = run("<discover level=\"wide\"/>", {&connector.connector});

    std::string expected = reply;
    size_t masked = 0;
    for (size_t at = expected.find("password=\""); at != std::string::npos; at = expected.find("password=\"", at)) {
        // Skips the ten characters of password=" to reach the value. A quote inside a password is
        // written as an entity, so the next plain quote is the end of the value. Since the
        // replacement is as long as the original, end stays valid and the search can go on from
        // here.
        at += 10;
        const size_t end = expected.find('"', at);
        expected.replace(at, end - at, end - at, '*');
        masked += end - at;
    }
    // The first password is written escaped ("s3cr&quot;t&amp;pw"), and reaches the appliance as it was.
    EXPECT_EQ(std::string("s3cr&quot;t&amp;pw").size() + 1, masked);
    XmlCommand sent;
    // Parsing undoes the escaping, so the passwords can be compared in their plain form. SQL02's
    // comes first because applications are sent in reverse.
    sent.parse(reply);
    XmlCommand* applications = sent.findChild("applications");
    ASSERT_NE(nullptr, applications);
    std::vector<std::string> passwords;
    for (XmlCommand* item = applications->findChild("application"); item; item = applications->findNextChild())
        passwords.push_back(item->getAttribute("password"));
    EXPECT_EQ((std::vector<std::string>{"x", "s3cr\"t&pw"}), passwords);

    const std::string text = log.text();
    const std::string prefix = "Discovery response xml: ";
    const size_t line = text.find(prefix);
    ASSERT_NE(std::string::npos, line);
    // Masking keeps the length, so the size of the expected text also tells how much of the log to
    // cut out.
    EXPECT_EQ(expected, text.substr(line + prefix.size(), expected.size()));
    // The first password begins with these characters both plain and escaped, so one search of the
    // whole log covers both forms.
    EXPECT_EQ(std::string::npos, text.find("s3cr"));
}

TEST_F(DiscoveryControllerTest, AServiceThatNeverRunsFailsTheJobWithTheFailedReply)
{
    ScriptedConnector connector({"A"});
    connector.script->neverRuns = true;
    // The steps of run() are written out here, because the clock has to change between init() and
    // the reading of the reply.
    makeController({&connector.connector});
    ASSERT_EQ(0, controller_->init("<discover level=\"wide\"/>"));
    {
        // The block ends this clock's life once the job is over; clock_ is then installed again,
        // so that the rest of the test runs on the fixture's clock.
        StillClock still;
        ASSERT_EQ(0, controller_->start());
        ASSERT_TRUE(jobEnded());
    }
    platform::setClock(&clock_);
    // This is the same form as for a connector failing with 5042, with the controller's own
    // sentence as errormessage. No service gave a warning, so warningmessage is missing.
    EXPECT_EQ(std::string(kDiscoveryControllerDeclaration) +
                  "<discover errorcode=\"5042\" errormessage=\"DiscoveryController: A discovery service did not "
                  "start within 60 seconds\" level=\"wide\" message=\"" +
                  getErrorMessage(5042) + "\" value=\"failed\"/>",
              link_->nextReply());
    EXPECT_TRUE(connector.script->calls().empty());
    EXPECT_EQ(1, link_->session().getJobStatus());
    // The service's thread reads its provider when it comes to run, which may be only now: the job and its
    // services go before the provider that made them, as in the agent.
    controller_.reset();
}

TEST_F(DiscoveryControllerTest, AServiceThatDoesNotCloseIsLeftToItsThreadRatherThanFreedOrWaitedFor)
{
    ScriptedConnector connector({"A"});
    EXPECT_EQ("OK", readDiscoverReply(run("<discover level=\"wide\"/>", {&connector.connector})).attributes["value"]);
    ASSERT_EQ(1u, controller_->getServices().size());
    // Kept as a plain pointer because the controller is about to go, and the test still needs to
    // reach the service after that.
    DiscoveryService* service = controller_->getServices()[0].get();
    // Set after the run, so the discovery itself ends normally and just the closing is held up.
    connector.script->holdOpen = true;
    core_testing::LogCapture log;
    {
        StillClock still;
        // Destroying the controller is what waits for the service to close, up to the limit of 600
        // seconds named in the log, so the other clock is needed around this line.
        controller_.reset();
    }
    platform::setClock(&clock_);
    EXPECT_NE(std::string::npos, log.text().find("did not close within 600 seconds, leaving it"));
    // Still a live object: it closes once its thread may, and can go then.
    connector.script->holdOpen = false;
    ASSERT_TRUE(link_->pumpUntil([&] { return service->isClosed(); }));
    // The controller gave the service up without freeing it, which leaves the test to do so. It
    // has to wait for isClosed(), since the service's thread uses the object until then.
    delete service;
}

TEST_F(DiscoveryControllerTest, TheDispatcherRunsTheJobForADiscoverRequest)
{
    // Registration comes before the dispatcher starts, so that the discover request finds its job.
    // The registered job does not use the test's connectors, which is why the applications
    // themselves are not checked.
    registerDiscoveryJob();
    link_->socket().startDispatcher();
    link_->send("<discover level=\"wide\"/>");
    DiscoverReply reply = readDiscoverReply(link_->nextReply());
    // The registry is a single shared instance; left filled, it would carry this registration into
    // later tests.
    DispatchRegistry::instance().clear();
    EXPECT_EQ((aux_testing::Attributes{{"level", "wide"}, {"value", "OK"}}), reply.attributes);
    EXPECT_EQ((std::vector<std::string>{"host", "hostagents", "applications"}), reply.children);
    // jobEnded() cannot be used here: the dispatcher made the controller, and controller_ is still
    // null.
    EXPECT_TRUE(link_->pumpUntil([&] { return link_->session().isDone(); }));
}

TEST_F(DiscoveryControllerTest, PhasesFollowOneAnotherAndEndAtTheLast)
{
    // Pairs of a phase and the one after it. Phase 6 is the last and follows itself; values
    // outside the range, here 7 and -1, also lead to 6, so a wrong phase ends the sequence instead
    // of restarting it.
    const int expected[][2] = {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}, {6, 6}, {7, 6}, {-1, 6}};
    for (const auto& step : expected)
        EXPECT_EQ(step[1], DiscoveryController::nextPhase(step[0])) << step[0];
}

} // namespace
