/*
 * Sends requests over a socket session to a JobDispatcher and checks what comes of them: the error
 * reply, the log lines, the calls a fake controller counts and the session's place in SessionList.
 * A job test registers a fake controller for a root, starts the dispatcher on a SocketSession,
 * sends the XML and pumps; some tests call parseRequest or getJobType directly instead. The
 * dispatch registry and the session limits outlive a test, so the fixture resets them before and
 * after each one. OlderJobTest adds a clock without real sleeps, whose callback plays the other
 * session's end while the dispatcher waits.
 */
#include "hostagents/zurozira/session/job_dispatcher.h"

#include "hostagents/platform/clock.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/constants/config_key_ids.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/session/dispatch_registry.h"
#include "hostagents/zurozira/session/mev_engine_messenger.h"
#include "hostagents/zurozira/session/session_context.h"
#include "hostagents/zurozira/session/session_limits.h"
#include "hostagents/zurozira/session/session_list.h"
#include "hostagents/zurozira/session/testing/challenge_test_host.h"
#include "hostagents/zurozira/session/testing/fake_controller.h"
#include "hostagents/zurozira/session/testing/socket_session.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>

using session_testing::ChallengeTestHost;
using session_testing::FakeController;
using session_testing::registerFakeController;
using session_testing::SocketSession;

namespace {

// A clock whose sleeps take no time and may run a step of the test (another session ending, say).
class SteppingClock : public platform::Clock {
public:
    std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now(); }
    std::chrono::steady_clock::time_point steadyNow() override { return std::chrono::steady_clock::now(); }
    void sleepFor(std::chrono::milliseconds) override
    {
        // Counted before the callback runs, so the callback gets 1 for the first sleep and can
        // name a pass by its number.
        ++sleeps;
        // Calling an empty std::function throws, and a test in which nothing happens during the
        // wait leaves this one unset.
        if (onSleep)
            onSleep(sleeps);
    }
    int sleeps = 0;
    // Runs on the thread that sleeps, in the middle of the dispatcher's wait and with whatever
    // locks that thread holds.
    std::function<void(int)> onSleep;
};

class JobDispatcherTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Plain text with the challenge off lets a test write its request straight to the socket,
        // with no handshake before it.
        host_.setConfig(kConfigLinkMode, "plain-text");
        host_.setConfig(kConfigChallengeClient, "false");
        DispatchRegistry::instance().clear();
        setSessionLimits(SessionLimits{});
    }
    void TearDown() override
    {
        DispatchRegistry::instance().clear();
        setSessionLimits(SessionLimits{});
        // OlderJobTest hands out the address of a clock that is its own member. TearDown runs
        // before the members are destroyed, so the pointer is withdrawn while the clock still
        // exists.
        platform::setClock(nullptr);
    }

    // The reply's root and attributes.
    static std::unique_ptr<XmlCommand> parsed(const std::string& text)
    {
        auto element = std::make_unique<XmlCommand>();
        // The result of parse is not looked at: a reply that cannot be read shows up as a wrong
        // name or attribute in the caller's comparisons.
        element->parse(text);
        return element;
    }

    ChallengeTestHost host_;
};

TEST_F(JobDispatcherTest, RequestsWithoutAJobAreRefusedWithTheirErrorCode)
{
    // SetUp has cleared the registry, so even roots the dispatcher knows, such as backup-start,
    // end in 5002 here: no controller is there to take them.
    struct Case {
        const char* request;
        int code;
        const char* message;
    } cases[] = {
        {"this is not XML", 5001, "Invalid XML syntax"},
        {"<discover", 5001, "Invalid XML syntax"},
        {"<clusternodevalidate jobname=\"j1\"><app name=\"a\" type=\"b\"></clusternodevalidate>", 5001,
         "Invalid XML syntax"},
        {"<Discover jobname=\"j1\"/>", 5002, "Unknown command"}, // letter case counts
        {"<no-such-request jobname=\"j1\"/>", 5002, "Unknown command"},
        {"<discover jobname=\"j1\"/>", 5002, "Unknown command"}, // a job this agent does not carry
        {"<backup-start jobname=\"j1\"/>", 5002, "Unknown command"},
        {"<remote-call-start jobname=\"j1\"/>", 5002, "Unknown command"}, // no cluster handler registered
        {"<catalog-file-scan op=\"start\"/>", 5002, "Unknown command"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        // A new session for each case, because a refused request ends the one it came on.
        SocketSession link;
        link.startDispatcher();
        link.sendRequest(c.request);
        ASSERT_TRUE(link.pumpUntilDone());
        auto reply = parsed(link.readReply());
        EXPECT_EQ("agentError", reply->name);
        EXPECT_EQ(std::to_string(c.code), reply->getAttribute("errorcode"));
        EXPECT_EQ(c.message, reply->getAttribute("errormessage"));
        // The entry would be a pointer to a session that is destroyed at the end of this pass, so
        // a refused request must leave none behind.
        EXPECT_FALSE(SessionList::instance().contains(&link.session()));
    }
}

TEST_F(JobDispatcherTest, EmptyTextIsInvalidXml)
{
    SocketSession link;
    JobDispatcher& dispatcher = link.startDispatcher();
    std::string jobName;
    // Calls parseRequest without the socket, so 5001 is checked as its return value and not as the
    // errorcode of an agentError reply.
    EXPECT_EQ(5001, dispatcher.parseRequest("", jobName));
}

TEST_F(JobDispatcherTest, TableMapsEveryRootToItsAction)
{
    // The action depends on the root's name alone: backup-start gives 2 although no controller is
    // registered for it. 0 means no action, and Discover gets it because the match is exact in
    // letter case.
    const std::pair<const char*, int> rows[] = {
        {"discover", 1},
        {"backup-start", 2},
        {"restore-init", 3},
        {"logtruncate-start", 4},
        {"storagemgmt", 5},
        {"logtransfer-start", 6},
        {"clusternodevalidate", 7},
        {"clustermgmt", 8},
        {"upload-start", 9},
        {"reconnect-start", 10},
        {"hello-connector", 11},
        {"hypervisor-mount", 12},
        {"job-cancel", 13},
        {"remote-call-start", 14},
        {"cbt", 15},
        {"preflight", 16},
        {"packagemgmt", 17},
        {"catalog-file-scan", 18},
        {"connectorconfiguration", 19},
        {"uninstall-connector", 0},
        {"Discover", 0},
        {"", 0},
    };
    SocketSession link;
    JobDispatcher& dispatcher = link.startDispatcher();
    for (const auto& [root, action] : rows) {
        XmlCommand request(root);
        EXPECT_EQ(action, dispatcher.getJobType(request)) << root;
    }
}

TEST_F(JobDispatcherTest, JobRequestMakesInitialisesRegistersAndStartsItsController)
{
    // The script holds the result of init, the result of start and the application name the
    // controller reports. The log is held by the test too, so its counts can still be read once
    // the controller is destroyed.
    auto log = registerFakeController("backup-start", {0, 0, "SQLServer"});
    int statistics = 0;
    // The hook refers to the local counter, so no job may be dispatched once the test body has
    // returned.
    DispatchRegistry::instance().setStatisticsHook([&] { ++statistics; });
    {
        // The inner scope ends the session before the test does, so that the release and the
        // destruction can be checked below.
        SocketSession link;
        link.startDispatcher();
        const std::string request = "<backup-start jobname=\"Job_42\" appid=\"7\"/>";
        link.sendRequest(request);
        // Pumps for a limited time and not until done: a job that has started keeps its session
        // open.
        link.pump(300);
        EXPECT_FALSE(link.session().isDone());
        EXPECT_EQ(1, log->made);
        EXPECT_EQ(1, log->inits);
        EXPECT_EQ(1, log->starts);
        // The controller gets the request's text exactly as it was sent, with attributes such as
        // appid that the dispatcher's own checks here do not touch.
        EXPECT_EQ(request, log->request);
        EXPECT_EQ(1, statistics);
        EXPECT_EQ("Job_42", link.session().getJobName());
        EXPECT_TRUE(SessionList::instance().contains(&link.session()));
        EXPECT_TRUE(host_.logged("Connector version "));

        // A second message on the session never reaches the dispatcher.
        link.sendRequest("<backup-start jobname=\"Job_43\"/>");
        link.pump(200);
        // Had the second message been dispatched, made would be 2 and the job name Job_43.
        EXPECT_EQ(1, log->made);
        EXPECT_EQ("Job_42", link.session().getJobName());
    }
    // The session's tear-down frees the dispatcher, which lets go of the controller and the list entry.
    EXPECT_EQ(1, log->released);
    // Release and destruction are counted apart, so a controller that is let go twice shows up as
    // well as one that is never freed.
    EXPECT_EQ(1, log->destroyed);
    EXPECT_EQ(0u, SessionList::instance().size());
}

TEST_F(JobDispatcherTest, ControllerThatFailsEndsTheSession)
{
    struct Case {
        FakeController::Script script;
        // Listing comes after a good init and before start, which is why a failed init leaves no
        // entry and a failed start leaves one.
        bool listed; // whether the session is in the list while its dispatcher lives
        int starts;
    } cases[] = {
        {{5011, 0, "Exchange"}, false, 0}, // init failed: never listed, never started
        {{0, 5000, "Exchange"}, true, 1},  // start failed: listed until the dispatcher goes
        {{0, 0, ""}, false, 1},            // no application name: never listed
    };
    for (const Case& c : cases) {
        auto log = registerFakeController("discover", c.script);
        SocketSession link;
        link.startDispatcher();
        link.sendRequest("<discover jobname=\"d1\"/>");
        link.pump(300);
        // Either result other than 0 ends the session. The third case has 0 for both, so it runs
        // on although it is not listed: a missing application name only keeps it out of the list.
        EXPECT_EQ(c.script.initResult != 0 || c.script.startResult != 0, link.session().isDone());
        EXPECT_EQ(c.listed, SessionList::instance().contains(&link.session()));
        EXPECT_EQ(c.starts, log->starts);
        // No reply from the dispatcher: a controller reports its own failures.
        EXPECT_EQ("", link.readReply(100));
    }
    // Each pass destroys its session, so the entry that the failed start left behind must be gone
    // as well.
    EXPECT_EQ(0u, SessionList::instance().size());
}

TEST_F(JobDispatcherTest, HostIdIsTakenOnlyWhenNoneIsSet)
{
    struct Case {
        const char* before;
        // The root is one the dispatcher has no action for, which shows that the host id is taken
        // while the request is parsed, whatever becomes of the request afterwards. The last case
        // shows that the attribute counts only on a host-prop element.
        const char* request;
        const char* after;
        bool logged;
    } cases[] = {
        {"", "<no-such jobname=\"a\"><host-prop hostUuid=\"uuid-1\"/></no-such>", "uuid-1", true},
        {"uuid-0", "<no-such jobname=\"a\"><host-prop hostUuid=\"uuid-1\"/></no-such>", "uuid-0", false},
        {"", "<no-such jobname=\"a\"><host-prop hostUuid=\"\"/></no-such>", "", false},
        {"", "<no-such jobname=\"a\"><other hostUuid=\"uuid-2\"/></no-such>", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        // An empty text stands for no value at all, so the key is removed and not set to an empty
        // string.
        if (*c.before)
            host_.setConfig(kConfigHostId, c.before);
        else
            ConnectorConfig::instance()->removeValue(kConfigHostId);
        // Counts the matching lines in the whole log. The cases share host_, so the line written
        // in the first case is still there in the later ones, and only the difference from before
        // the call tells what a case has logged.
        auto setLines = [&] {
            int n = 0;
            for (const std::string& line : host_.lines())
                n += line.find("This connector's hostId has been set to ") != std::string::npos;
            return n;
        };
        const int before = setLines();
        SocketSession link;
        JobDispatcher& dispatcher = link.startDispatcher();
        std::string jobName;
        dispatcher.parseRequest(c.request, jobName);
        EXPECT_EQ("a", jobName);
        EXPECT_EQ(c.after, ConnectorConfig::instance()->getValue(kConfigHostId));
        EXPECT_EQ(c.logged ? 1 : 0, setLines() - before);
        if (c.logged) {
            EXPECT_TRUE(host_.logged(std::string("This connector's hostId has been set to ") + c.after));
        }
    }
}

TEST_F(JobDispatcherTest, HostIdIsTakenOnlyFromAProvenPeerAndOnlyWhenShort)
{
    struct Case {
        const char* name;
        bool challenged; // a secure link with the challenge on, whose peer has not passed it
        std::string hostUuid;
        bool stored;
        const char* warning;
    } cases[] = {
        {"unproven peer", true, "uuid-1", false, "a hostId from a peer that has not passed the challenge is ignored"},
        {"longest host id", false, std::string(JobDispatcher::kMaxHostIdLength, 'h'), true, nullptr},
        {"too long", false, std::string(JobDispatcher::kMaxHostIdLength + 1, 'h'), false, "is longer than 256"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectorConfig::instance()->removeValue(kConfigHostId);
        host_.setConfig(kConfigChallengeClient, c.challenged ? "true" : "false");
        // The link's mode follows LinkMode; only what the gate reads matters here, no SSL is spoken.
        host_.setConfig(kConfigLinkMode, c.challenged ? "ssl" : "plain-text");
        SocketSession link;
        // The gate asks the messenger whether the link is secure, so this has to be set before the
        // request is parsed.
        link.messenger().setSecure(c.challenged);
        JobDispatcher& dispatcher = link.startDispatcher();
        std::string jobName;
        dispatcher.parseRequest("<no-such jobname=\"a\"><host-prop hostUuid=\"" + c.hostUuid + "\"/></no-such>",
                                jobName);
        // A refused id leaves the key without a value; one that is too long is not cut down to the
        // limit and stored.
        EXPECT_EQ(c.stored ? c.hostUuid : std::string(), ConnectorConfig::instance()->getValue(kConfigHostId));
        if (c.warning != nullptr) {
            EXPECT_TRUE(host_.logged(c.warning));
        }
    }
    host_.setConfig(kConfigChallengeClient, "false");
    host_.setConfig(kConfigLinkMode, "plain-text");
}

TEST_F(JobDispatcherTest, SessionWithoutARequestIsClosedAfterTheFirstRequestLimit)
{
    host_.setConfig(kConfigHeartbeatInterval, "300");
    SessionLimits limits;
    limits.firstRequestSeconds = 1;
    // Set before the session exists, so that its wait for the first request already runs under the
    // limit of one second. TearDown puts the defaults back, or later tests would keep it.
    setSessionLimits(limits);
    SocketSession link;
    link.startDispatcher();
    // The clock is the real one here, so the test takes about a second; the larger bound only
    // stops a session that never ends.
    ASSERT_TRUE(link.pumpUntilDone(10000));
    EXPECT_TRUE(host_.logged("Timedout receiving the request, aborting the socket session"));
}

TEST_F(JobDispatcherTest, ClosedLinkEndsTheSession)
{
    SocketSession link;
    link.startDispatcher();
    ::shutdown(link.applianceFd(), SHUT_RDWR);
    // Shutting down both directions leaves the descriptor open for its owner to close, yet the
    // dispatcher's side reads the end of the stream. The session has to end although no request
    // ever came.
    EXPECT_TRUE(link.pumpUntilDone());
}

TEST_F(JobDispatcherTest, RequestIsLoggedWithItsSecretsMasked)
{
    SocketSession link;
    link.startDispatcher();
    // Carries a password in two forms: as an attribute in single quotes, and as an item of
    // options, where items are split by | and name and value by #.
    link.sendRequest("<no-such jobname=\"j\" password='hunter2' options=\"user#bob|password#s3cret|x#1\"/>");
    ASSERT_TRUE(link.pumpUntilDone());
    bool seen = false;
    for (const std::string& line : host_.lines()) {
        // Every line is searched, not just the one that prints the request, since another message
        // could quote it as well.
        EXPECT_EQ(std::string::npos, line.find("hunter2")) << line;
        EXPECT_EQ(std::string::npos, line.find("s3cret")) << line;
        if (line.find("Processing command") != std::string::npos) {
            seen = true;
            // The mask stops at the |, so the item's end stays visible and the user item before it
            // is left as it was.
            EXPECT_NE(std::string::npos, line.find("password#******|")) << line;
            EXPECT_NE(std::string::npos, line.find("user#bob")) << line;
        }
    }
    // Without this the test would also pass if the request were not logged at all.
    EXPECT_TRUE(seen);
}

// An older job of the same application from the same appliance is marked ended and cancelled; the new one waits
// (one pass a second) until its session has let go of its messenger, holding the list's lock from the search to its
// own entry.
class OlderJobTest : public JobDispatcherTest {
protected:
    void SetUp() override
    {
        JobDispatcherTest::SetUp();
        platform::setClock(&clock_);
    }

    // The backup-start of the job NewJob, dispatched on the session from the older jobs' appliance.
    static void dispatchNewJob(SocketSession& fresh)
    {
        fresh.startDispatcher();
        fresh.sendRequest("<backup-start jobname=\"NewJob\"/>");
        // The request names only the job; the application that is matched against the older jobs
        // comes from the fake controller's script.
        fresh.pump(300);
    }

    // An older job's session, listed as the dispatcher lists one.
    void listOld(SocketSession& old, const std::string& application, const std::string& jobName)
    {
        // Both names go in before the session is listed, so that a search of the list finds a
        // complete entry.
        old.session().setApplicationName(application);
        old.session().setJobName(jobName);
        SessionList::instance().add(&old.session());
    }

    // Whether another thread could take the list's lock now.
    static bool listLockFree()
    {
        // The lock is recursive, so a try from the thread that holds it would succeed and prove
        // nothing. launch::async forces another thread, and get() waits for its answer.
        return std::async(std::launch::async,
                          [] {
                              // Only tries the lock: a blocking one would hang the test, as the
                              // dispatcher's thread waits in get() while it holds the lock. The
                              // probe gives the lock back when it goes out of scope.
                              std::unique_lock<std::recursive_mutex> probe(SessionList::instance().lock(),
                                                                           std::try_to_lock);
                              return probe.owns_lock();
                          })
            .get();
    }

    SteppingClock clock_;
};

TEST_F(OlderJobTest, OlderJobIsStoppedAndTheNewOneStartsOnceItsSessionIsGone)
{
    // Only this session shares both the appliance and the application with the new job. The other
    // two differ in one of them each and must be left alone.
    SocketSession old("10.9.9.9");
    SocketSession otherApp("10.9.9.9");
    SocketSession otherHost("10.8.8.8");
    listOld(old, "SQL", "OldJob");
    listOld(otherApp, "Exchange", "OtherApp");
    listOld(otherHost, "SQL", "OtherHost");
    // The old session ends during the second wait: its messenger goes; its entry goes once the lock is free.
    clock_.onSleep = [&](int n) {
        if (n == 2)
            old.dropMessenger();
        // Checked at each sleep: if the lock were free during the wait, another job of the same
        // application could pass its own search before this one is listed.
        EXPECT_FALSE(listLockFree());
    };
    auto log = registerFakeController("backup-start", {0, 0, "SQL"});
    SocketSession fresh("10.9.9.9");
    dispatchNewJob(fresh);

    EXPECT_TRUE(old.session().isCancelled());
    EXPECT_FALSE(otherApp.session().isCancelled());
    EXPECT_FALSE(otherHost.session().isCancelled());
    EXPECT_FALSE(otherApp.messenger().isJobEnd());
    EXPECT_EQ(1, log->starts);
    // After the first sleep the old messenger is still there; the second sleep drops it, and the
    // next look finds it gone, so there is no third.
    EXPECT_EQ(2, clock_.sleeps);
    int killing = 0;
    for (const std::string& line : host_.lines())
        killing +=
            line.find("Killing old job OldJob to allow new job NewJob for same application SQL") != std::string::npos;
    EXPECT_EQ(1, killing); // once per request, however many passes
    EXPECT_TRUE(
        host_.logged("Old job OldJob successfully killed, so continuing with new job NewJob for application SQL"));
    EXPECT_FALSE(host_.logged("Unable to kill old job"));
    EXPECT_TRUE(SessionList::instance().contains(&fresh.session()));
    // The new job is still running here, so the lock must have been given back after its entry was
    // made and not at the job's end.
    EXPECT_TRUE(listLockFree());
}

TEST_F(OlderJobTest, AnEndedSessionStillListedIsNoStoppedJob)
{
    // A job that ended before (its entry waits for the lock to go) and the one that runs now: only the running one's
    // end finishes the stop.
    SocketSession ended("10.9.9.9");
    SocketSession running("10.9.9.9");
    listOld(ended, "SQL", "Ended");
    listOld(running, "SQL", "Running");
    // Leaves the entry in the list without a messenger, the state of a session that is over before
    // the new job arrives.
    ended.dropMessenger();
    clock_.onSleep = [&](int n) {
        if (n == 2) {
            // The first pass has already seen the ended session without its messenger. Had that
            // been taken for the stopped job's end, the message would be in the log by now.
            EXPECT_FALSE(host_.logged("successfully killed"));
            running.dropMessenger();
        }
    };
    auto log = registerFakeController("backup-start", {0, 0, "SQL"});
    SocketSession fresh("10.9.9.9");
    fresh.startDispatcher();
    fresh.sendRequest("<backup-start jobname=\"NewJob\"/>");
    fresh.pump(300);

    EXPECT_EQ(2, clock_.sleeps);
    // A session that has already lost its messenger is passed over, so it is not cancelled a
    // second time.
    EXPECT_FALSE(ended.session().isCancelled());
    EXPECT_TRUE(running.session().isCancelled());
    EXPECT_TRUE(
        host_.logged("Old job Running successfully killed, so continuing with new job NewJob for application SQL"));
    EXPECT_EQ(1, log->starts);
}

TEST_F(OlderJobTest, AnOlderJobOfTheApplicationNamedInAnotherLetterCaseIsStopped)
{
    // Oracle on Windows takes the SID in any letter case: "orcl" is the database ORCL.
    SocketSession old("10.9.9.9");
    listOld(old, "ORCL", "OldJob");
    // Here the entry goes and the messenger stays, which also counts as the session's end. The
    // removal happens on the thread that holds the list's lock, which works because that lock is
    // recursive.
    clock_.onSleep = [&](int) { SessionList::instance().remove(&old.session()); };
    auto log = registerFakeController("backup-start", {0, 0, "orcl"});
    SocketSession fresh("10.9.9.9");
    dispatchNewJob(fresh);

    EXPECT_TRUE(old.session().isCancelled());
    EXPECT_TRUE(old.messenger().isJobEnd());
    // The message gives the application as the new job spells it, not as the older one was listed.
    EXPECT_TRUE(host_.logged("Killing old job OldJob to allow new job NewJob for same application orcl"));
    EXPECT_EQ(1, log->starts);
}

TEST_F(OlderJobTest, OlderJobThatNeverEndsLetsTheNewOneStartAfterTheLastPass)
{
    SocketSession old("10.9.9.9");
    listOld(old, "SQL", "Stuck");
    auto log = registerFakeController("backup-start", {0, 0, "SQL"});
    SocketSession fresh("10.9.9.9");
    dispatchNewJob(fresh);

    // No callback is set, so nothing ends the old session and the wait uses up its passes, one
    // sleep for each.
    EXPECT_EQ(JobDispatcher::kOlderJobStopPasses, clock_.sleeps);
    EXPECT_TRUE(old.messenger().isJobEnd());
    EXPECT_TRUE(old.session().isCancelled());
    EXPECT_TRUE(host_.logged(
        "Unable to kill old job Stuck, but attempting to continue with new job NewJob for application SQL"));
    // An older job that does not stop only delays the new one and does not refuse it.
    EXPECT_EQ(1, log->starts);
}

} // namespace
