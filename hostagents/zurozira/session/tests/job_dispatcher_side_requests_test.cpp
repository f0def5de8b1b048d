/*
 * Runs JobDispatcher on the requests that are not jobs themselves: hello, connector configuration,
 * reconnect, cancel and uninstall. A test either sends a request through a SocketSession and reads
 * the reply at the appliance's end, or calls a dispatcher method directly to see its return code.
 * Running jobs are further sessions put into the shared SessionList, where reconnect and cancel
 * look them up by job name and remote host. The configuration, installation paths, clock and
 * injected faults are shared by the process, so fixtures and helpers set them up and put them
 * back. SteppingClock lets the long waits pass at once.
 */
#include "hostagents/zurozira/session/job_dispatcher.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/path_mapping.h"
#include "hostagents/platform/registry.h"
#include "hostagents/platform/testing/fake_clock.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/constants/config_key_ids.h"
#include "hostagents/zurozira/constants/config_key_table.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/session/mev_engine_messenger.h"
#include "hostagents/zurozira/session/session_context.h"
#include "hostagents/zurozira/session/session_list.h"
#include "hostagents/zurozira/session/testing/challenge_test_host.h"
#include "hostagents/zurozira/session/testing/recording_observer.h"
#include "hostagents/zurozira/session/testing/socket_session.h"
#include "hostagents/zurozira/session/testing/wire.h"
#include "zurozira/version.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <vector>

using session_testing::ChallengeTestHost;
using session_testing::RecordingObserver;
using session_testing::SocketSession;

namespace fs = std::filesystem;

namespace {

// The element lives on the heap and the caller must keep it, because the tests go on using
// pointers to children inside it. The result of the parse is not looked at here; bad text shows up
// in the checks that follow.
std::unique_ptr<XmlCommand> parsed(const std::string& text)
{
    auto element = std::make_unique<XmlCommand>();
    element->parse(text);
    return element;
}

// Lists direct children only, in document order. The pointers belong to the element's tree and are
// good only as long as the element is.
std::vector<XmlCommand*> children(const XmlCommand& element)
{
    std::vector<XmlCommand*> list;
    for (XmlCommand* child = element.firstChild; child != nullptr; child = child->nextSibling)
        list.push_back(child);
    return list;
}

// Binary mode keeps the carriage returns, which the configuration tests check. A file that cannot
// be opened gives an empty string.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A clock whose sleeps take no time, are written down, and may run a step of the test.
class SteppingClock : public platform::Clock {
public:
    // Takes the place of the process clock for as long as the object lives, so a test declares it
    // before the code under test sleeps. Destroying it brings the normal clock back.
    SteppingClock() { platform::setClock(this); }
    ~SteppingClock() override { platform::setClock(nullptr); }
    // Both times stay real and do not move on with the recorded sleeps. A wait under test
    // therefore has to count its sleeps; a deadline taken from the clock would spin until the real
    // time had passed.
    std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now(); }
    std::chrono::steady_clock::time_point steadyNow() override { return std::chrono::steady_clock::now(); }
    void sleepFor(std::chrono::milliseconds duration) override
    {
        // The sleep is recorded first, so the step gets its number counted from 1 and already
        // finds it in the list.
        sleeps.push_back(duration.count());
        if (onSleep)
            onSleep(static_cast<int>(sleeps.size()));
    }
    std::vector<int64_t> sleeps;
    std::function<void(int)> onSleep;
};

class SideRequestsTest : public ::testing::Test {
protected:
    // A plain link without the challenge counts as passed, so requests that change something are
    // accepted unless a test turns both the challenge and the secure link on.
    void SetUp() override
    {
        host_.setConfig(kConfigLinkMode, "plain-text");
        host_.setConfig(kConfigChallengeClient, "false");
    }
    // Faults are process-wide, so one left over from a failed test would break the next.
    void TearDown() override { platform::clearFaults(); }

    std::string confPath() const { return host_.root() + "/drives/C/config/connector.conf"; }

    // Sends one request to a fresh session's dispatcher and returns the session's one reply (empty when none).
    std::string answer(const std::string& request, const std::string& remoteHost = "10.1.2.3")
    {
        // The remote host matters: reconnect and cancel only find jobs that came from the same
        // appliance as the request.
        SocketSession session(remoteHost);
        session.startDispatcher();
        session.sendRequest(request);
        EXPECT_TRUE(session.pumpUntilDone());
        return session.readReply(300);
    }

    // A session that runs a job for the appliance at remoteHost, as the dispatcher lists it.
    std::unique_ptr<SocketSession> runningJob(const std::string& jobName, const std::string& application = "app1",
                                              const std::string& remoteHost = "10.1.2.3")
    {
        // The session gets no dispatcher of its own; a job name, an application name and a place
        // in the list are what make it count as a running job. The list gets a plain pointer, so
        // the caller has to keep the returned session while the job is meant to run.
        auto job = std::make_unique<SocketSession>(remoteHost);
        job->session().setJobName(jobName);
        job->session().setApplicationName(application);
        SessionList::instance().add(&job->session());
        return job;
    }

    ChallengeTestHost host_;
};

// ---- hello ----

TEST_F(SideRequestsTest, HelloIsAnsweredWithTheVersionsAndCapabilitiesOfThisSystem)
{
    // The reply is compared as text, so the order of attributes and capability elements is part of
    // what is checked, and a new capability has to be added here as well.
    const std::string expected =
        std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>") +
        "<hello-connector connectorprotocolversion=\"4\" connectorserviceversion=\"" + ZUROZIRA_VERSION +
        "\" value=\"OK\">"
        "<cbt value=\"failed\"/><sqlinstance-capable/><quorlin-v2/><aes256-capable/><persistent-mounts/>"
        "<quorlin-v1-capable/><vrdm-backup/><catalog-filescan-v1-capable/><convert2vm/><system-state/>"
        "<inband-msvssprov-capable/><catalog-filescan-v2-capable/><sql-revrestore-v1-capable/>"
        "<catalog-filerecover-v2-capable/><uninstall-connector/><storagemgmt-remove-unmapped-luns/>"
        "<bkpusesmetadatafiles/><autoupdateconnector/></hello-connector>";
    EXPECT_EQ(answer("<hello-connector/>"), expected);
    // Neither an XML declaration in front nor a job name on the request changes the reply.
    EXPECT_EQ(answer("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<hello-connector jobname=\"h\"/>"), expected);
    EXPECT_TRUE(host_.logged("processHelloRequest: Sending XML response to MEV engine: " + expected));
}

// ---- connector configuration ----

struct ConfigCase {
    const char* request;
    const char* reply; // expected reply without the declaration
};

// Key names match in any case and come back in the spelling of the request, while the opcode must
// be lower case. The default flag tells whether the value was set: linkmode is false because SetUp
// sets it, and LogCount reports its built-in 20 with true. An unknown key and a missing or
// misspelled opcode give the same error 5916.
TEST_F(SideRequestsTest, GetAnswersOneKeyAsTheRequestSpelledIt)
{
    host_.setConfig(kConfigPort, "6000");
    const ConfigCase cases[] = {
        {"<connectorconfiguration opcode=\"get\" parameter=\"linkmode\"/>",
         "<connectorconfiguration value=\"OK\"><parameters><parameter default=\"false\" name=\"linkmode\" "
         "value=\"plain-text\"/></parameters></connectorconfiguration>"},
        {"<connectorconfiguration opcode=\"get\" parameter=\"PORT\"/>",
         "<connectorconfiguration value=\"OK\"><parameters><parameter default=\"false\" name=\"PORT\" "
         "value=\"6000\"/></parameters></connectorconfiguration>"},
        // A key whose value is empty has no value attribute.
        {"<connectorconfiguration opcode=\"get\" parameter=\"HostId\"/>",
         "<connectorconfiguration value=\"OK\"><parameters><parameter default=\"true\" name=\"HostId\"/>"
         "</parameters></connectorconfiguration>"},
        {"<connectorconfiguration opcode=\"get\" parameter=\"LogCount\"/>",
         "<connectorconfiguration value=\"OK\"><parameters><parameter default=\"true\" name=\"LogCount\" "
         "value=\"20\"/></parameters></connectorconfiguration>"},
        {"<connectorconfiguration opcode=\"get\" parameter=\"SqlServerNamespaces\"/>",
         "<connectorconfiguration errorcode=\"5916\" message=\"Talvoro Connector: Received invalid connector "
         "configuration parameter\" value=\"failed\"/>"},
        {"<connectorconfiguration opcode=\"GET\" parameter=\"port\"/>",
         "<connectorconfiguration errorcode=\"5916\" message=\"Talvoro Connector: Received invalid connector "
         "configuration parameter\" value=\"failed\"/>"},
        {"<connectorconfiguration parameter=\"port\"/>",
         "<connectorconfiguration errorcode=\"5916\" message=\"Talvoro Connector: Received invalid connector "
         "configuration parameter\" value=\"failed\"/>"},
    };
    for (const ConfigCase& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(answer(c.request), std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>") + c.reply);
    }
}

TEST_F(SideRequestsTest, GetAllListsEveryKeyInDescendingOrderWithItsDefaultFlag)
{
    {
        // Appended directly to the file, past the key table, to get a spelling, spaces and a
        // foreign key that a set request would not write.
        std::ofstream out(confPath(), std::ios::app);
        out << "  PORT =  6000  \nSomeOtherProgramKey = x\n";
    }
    // The list below points into this reply, so it is kept in a variable for the rest of the test.
    std::unique_ptr<XmlCommand> reply = parsed(answer("<connectorconfiguration opcode=\"get_all\"/>"));
    ASSERT_EQ(reply->name, "connectorconfiguration");
    EXPECT_EQ(reply->getAttribute("value"), "OK");
    // Has to hold before the next line, which follows the pointer.
    ASSERT_NE(reply->firstChild, nullptr);
    std::vector<XmlCommand*> listed = children(*reply->firstChild);
    // The table's 67 keys (port under the file's spelling) and the other program's key.
    ASSERT_EQ(listed.size(), kConfigKeyCount + 1);
    std::map<std::string, XmlCommand*> byName;
    for (size_t i = 0; i < listed.size(); ++i) {
        if (i > 0) {
            // Strictly greater also rules out a key that is listed twice.
            EXPECT_GT(listed[i - 1]->getAttribute("name"), listed[i]->getAttribute("name"));
        }
        byName[listed[i]->getAttribute("name")] = listed[i];
    }
    struct Expect {
        const char* name;
        const char* value;
        const char* isDefault;
    } expects[] = {
        {"PORT", "6000", "false"},  {"SomeOtherProgramKey", "x", "false"}, {"LinkMode", "plain-text", "false"},
        {"ChkDsk", "auto", "true"}, {"UpgradeCode", "-1", "true"},
    };
    for (const Expect& e : expects) {
        SCOPED_TRACE(e.name);
        ASSERT_TRUE(byName.count(e.name));
        EXPECT_EQ(byName[e.name]->getAttribute("value"), e.value);
        EXPECT_EQ(byName[e.name]->getAttribute("default"), e.isDefault);
    }
    // The file's PORT takes the place of the table's port. If both were listed, the count above
    // would be one too high.
    EXPECT_EQ(byName.count("port"), 0u);
}

TEST_F(SideRequestsTest, SetAndRemoveEditTheFileUnderTheTableName)
{
    // The request spells the key its own way and puts spaces around the number. The file gets the
    // table's HeartbeatInterval and the trimmed 45, on a line ending in carriage return and line
    // feed, while the log keeps the request's spelling.
    EXPECT_EQ(parsed(answer("<connectorconfiguration opcode=\"set\" parameter=\"heartbeatinterval\" value=\" 45 \"/>"))
                  ->getAttribute("value"),
              "OK");
    std::string conf = readFile(confPath());
    EXPECT_NE(conf.find("HeartbeatInterval = 45\r\n"), std::string::npos) << conf;
    EXPECT_EQ(ConnectorConfig::instance()->getValue(kConfigHeartbeatInterval), "45");
    EXPECT_TRUE(host_.logged("JobDispatcher::connConfigOperations setting value of key heartbeatinterval as 45"));

    EXPECT_EQ(parsed(answer("<connectorconfiguration opcode=\"set\" parameter=\"VelmorDebug\" value=\"TRUE\"/>"))
                  ->getAttribute("value"),
              "OK");
    EXPECT_TRUE(ConnectorConfig::instance()->getBool(kConfigVelmorDebug));

    std::unique_ptr<XmlCommand> removed =
        parsed(answer("<connectorconfiguration opcode=\"remove\" parameter=\"HEARTBEATINTERVAL\"/>"));
    EXPECT_EQ(removed->getAttribute("value"), "OK");
    // A read through the running configuration sees the change at once, with no restart or reload
    // by the test.
    EXPECT_FALSE(ConnectorConfig::instance()->isSet(kConfigHeartbeatInterval));
    EXPECT_TRUE(host_.logged("JobDispatcher::connConfigOperations removing key HEARTBEATINTERVAL"));
    // The reply of a change carries an empty parameter list.
    ASSERT_NE(removed->firstChild, nullptr);
    EXPECT_EQ(removed->firstChild->name, "parameters");
    // With an empty list the appliance can read the replies to set, remove and get in the same
    // way.
    EXPECT_EQ(removed->firstChild->firstChild, nullptr);
}

TEST_F(SideRequestsTest, RefusedChangesLeaveTheFileAsItWas)
{
    host_.setConfig(kConfigPort, "6000");
    // A character reference such as &#10; becomes a real line feed when the XML is parsed. Written
    // out unchecked, the first HostId value would end its line and add a second one, "port = 1",
    // so one permitted key could set another. The check therefore has to look at the parsed value
    // and not at the request text.
    const char* requests[] = {
        // Not in the key table.
        "<connectorconfiguration opcode=\"set\" parameter=\"NoSuchKey\" value=\"1\"/>",
        "<connectorconfiguration opcode=\"remove\" parameter=\"NoSuchKey\"/>",
        "<connectorconfiguration opcode=\"Set\" parameter=\"port\" value=\"1\"/>",
        // The link's security is set on the host only.
        "<connectorconfiguration opcode=\"set\" parameter=\"ChallengeClient\" value=\"false\"/>",
        "<connectorconfiguration opcode=\"set\" parameter=\"linkmode\" value=\"plain-text\"/>",
        "<connectorconfiguration opcode=\"set\" parameter=\"CertificateFile\" value=\"C:\\evil.crt\"/>",
        "<connectorconfiguration opcode=\"set\" parameter=\"SSLCipherList\" value=\"NULL-SHA\"/>",
        "<connectorconfiguration opcode=\"remove\" parameter=\"LinkMode\"/>",
        "<connectorconfiguration opcode=\"remove\" parameter=\"ChallengeClient\"/>",
        // Values that are not single lines of the key's kind.
        "<connectorconfiguration opcode=\"set\" parameter=\"HostId\" value=\"a&#10;port = 1\"/>",
        "<connectorconfiguration opcode=\"set\" parameter=\"HostId\" value=\"a&#13;b\"/>",
        "<connectorconfiguration opcode=\"set\" parameter=\"port\" value=\"5106x\"/>",
        "<connectorconfiguration opcode=\"set\" parameter=\"port\" value=\"\"/>",
        "<connectorconfiguration opcode=\"set\" parameter=\"LogPermissions\" value=\"648\"/>",
        "<connectorconfiguration opcode=\"set\" parameter=\"VelmorDebug\" value=\"maybe\"/>",
        "<connectorconfiguration opcode=\"set\" parameter=\"HeartbeatInterval\" value=\"-5\"/>",
    };
    // Taken after the port was set, so the comparison shows only what the requests do. It is
    // compared after each request, which names the one that slipped through.
    const std::string before = readFile(confPath());
    for (const char* request : requests) {
        SCOPED_TRACE(request);
        std::unique_ptr<XmlCommand> reply = parsed(answer(request));
        EXPECT_EQ(reply->getAttribute("value"), "failed");
        EXPECT_EQ(reply->getAttribute("errorcode"), "5916");
        EXPECT_EQ(readFile(confPath()), before);
    }
    // Numbers with a sign where the key takes one are fine.
    EXPECT_EQ(parsed(answer("<connectorconfiguration opcode=\"set\" parameter=\"UpgradeCode\" value=\"-1\"/>"))
                  ->getAttribute("value"),
              "OK");
}

// A change is refused only when the challenge is configured, the link is secure and the peer has
// not passed. Taking away either of the first two lets it through, as the second half shows. The
// same dispatcher serves throughout, so these conditions are looked at for each request and not
// once at the start.
TEST_F(SideRequestsTest, ChangesNeedAPeerThatPassedTheChallenge)
{
    SocketSession session;
    JobDispatcher& dispatcher = session.startDispatcher();
    const std::string setPort = "<connectorconfiguration opcode=\"set\" parameter=\"port\" value=\"7000\"/>";
    const std::string getPort = "<connectorconfiguration opcode=\"get\" parameter=\"port\"/>";

    // An SSL link with the challenge on, whose peer has not answered one.
    host_.setConfig(kConfigChallengeClient, "true");
    session.messenger().setLinkSecure(true);
    // Read after the setting above, so that whatever this setting itself writes is not taken for
    // the work of a refused request.
    const std::string before = readFile(confPath());
    EXPECT_EQ(dispatcher.connConfigOperations(setPort), 5916);
    EXPECT_EQ(dispatcher.connConfigOperations("<connectorconfiguration opcode=\"remove\" parameter=\"port\"/>"), 5916);
    EXPECT_EQ(readFile(confPath()), before);
    EXPECT_TRUE(host_.logged("the peer has not passed the session challenge"));
    // Reading stays open.
    EXPECT_EQ(dispatcher.connConfigOperations(getPort), 0);

    // The installation does not challenge this link: its requests count as passed.
    host_.setConfig(kConfigChallengeClient, "false");
    // The challenge is now off but the link is still marked secure.
    EXPECT_EQ(dispatcher.connConfigOperations(setPort), 0);
    EXPECT_EQ(ConnectorConfig::instance()->getValue(kConfigPort), "7000");
    host_.setConfig(kConfigChallengeClient, "true");
    session.messenger().setLinkSecure(false);
    // Here it is the other way round: the challenge is on and the link is plain.
    EXPECT_EQ(dispatcher.connConfigOperations("<connectorconfiguration opcode=\"remove\" parameter=\"port\"/>"), 0);
    EXPECT_FALSE(ConnectorConfig::instance()->isSet(kConfigPort));
}

TEST_F(SideRequestsTest, AnEmptyConfigurationRequestIsUnparsable)
{
    SocketSession session;
    JobDispatcher& dispatcher = session.startDispatcher();
    // An empty text has a code of its own, 5001, apart from the 5916 for a request that parses but
    // asks for something invalid. The test then passes the code to sendResponse, which turns it
    // into the reply.
    EXPECT_EQ(dispatcher.connConfigOperations(""), 5001);
    EXPECT_EQ(dispatcher.sendResponse(5001), 0);
    std::unique_ptr<XmlCommand> reply = parsed(session.readReply());
    EXPECT_EQ(reply->getAttribute("errorcode"), "5001");
    EXPECT_EQ(reply->getAttribute("message"), "Talvoro Connector: Encountered non-parsable XML command");
}

// ---- reconnect ----

TEST_F(SideRequestsTest, ReconnectMovesTheConnectionUnderTheRunningJob)
{
    // The two passes cover different ways of taking over the connection: under a link that is
    // still open, and under one that was already closed. The log lines tell which way was taken.
    for (bool jobLinkOffline : {false, true}) {
        SCOPED_TRACE(jobLinkOffline ? "job link offline" : "job link online");
        std::unique_ptr<SocketSession> job = runningJob("job1");
        RecordingObserver observer;
        job->messenger().addObserver(&observer);
        if (jobLinkOffline) {
            // A reply that failed has taken the job's link offline and closed it.
            job->messenger().makeOffline(false);
        }

        SocketSession reconnect;
        reconnect.startDispatcher();
        reconnect.sendRequest("<reconnect-start jobname=\"job1\"/>");
        ASSERT_TRUE(reconnect.pumpUntilDone());
        EXPECT_TRUE(host_.logged("Context Suspended for reconnect"));
        EXPECT_TRUE(
            host_.logged(jobLinkOffline ? "Reconnect using different dup fd" : "to avoid reregistering with reactor"));

        // The job's next reply goes out on the new connection, and nothing came before it there.
        EXPECT_EQ(job->messenger().rsend("<backup-status value=\"OK\"/>"), 0);
        EXPECT_EQ(reconnect.readReply(), "<backup-status value=\"OK\"/>");
        EXPECT_TRUE(job->messenger().isOnline());
        // The reconnecting session has given its handle up. If it still held it, its end could
        // close the connection under the job.
        EXPECT_EQ(reconnect.session().peer().get_handle(), ACE_INVALID_HANDLE);

        // What the appliance sends on the new connection reaches the job.
        session_testing::writeAll(reconnect.applianceFd(), session_testing::binaryFrame(0, 0, "<next/>"));
        job->pump(300);
        ASSERT_FALSE(observer.calls.empty());
        EXPECT_EQ(observer.calls.back(), "input 0 0 <next/>");
        // The observer is declared after the job and so is destroyed before it. Without this line
        // the job's messenger would keep a pointer to an observer that is gone.
        job->messenger().removeObserver(&observer);
    }
}

// The requests come from 10.1.2.3. job1 belongs to another appliance, job2 has no application name
// and so does not count as running, job3 does not exist, and the last request names no job. All
// four get the same failed reply, which does not tell the appliance the reason.
TEST_F(SideRequestsTest, ReconnectFindsOnlyARunningJobOfThatNameFromThisAppliance)
{
    std::unique_ptr<SocketSession> otherAppliance = runningJob("job1", "app1", "10.9.9.9");
    std::unique_ptr<SocketSession> noApplication = runningJob("job2", "");
    const char* requests[] = {
        "<reconnect-start jobname=\"job1\"/>",
        "<reconnect-start jobname=\"job2\"/>",
        "<reconnect-start jobname=\"job3\"/>",
        "<reconnect-start/>",
    };
    for (const char* request : requests) {
        SCOPED_TRACE(request);
        EXPECT_EQ(answer(request), "<?xml version=\"1.0\" encoding=\"UTF-8\"?><reconnect-start value=\"failed\"/>");
    }
    EXPECT_TRUE(host_.logged("Running Job job1 not found for reconnect"));
    // The job of the other appliance still has its own connection.
    EXPECT_EQ(otherAppliance->messenger().send(std::string("<mine/>")), 0);
    EXPECT_EQ(otherAppliance->readReply(), "<mine/>");
}

// When a name is listed twice, the session added last gets the connection and the earlier one
// keeps its own. Searching the list from the front and stopping at the first match would break
// this.
TEST_F(SideRequestsTest, ReconnectTakesTheLaterOfTwoMatchingJobs)
{
    std::unique_ptr<SocketSession> earlier = runningJob("job1");
    std::unique_ptr<SocketSession> later = runningJob("job1");
    SocketSession reconnect;
    reconnect.startDispatcher();
    reconnect.sendRequest("<reconnect-start jobname=\"job1\"/>");
    ASSERT_TRUE(reconnect.pumpUntilDone());
    EXPECT_EQ(later->messenger().send(std::string("<later/>")), 0);
    EXPECT_EQ(reconnect.readReply(), "<later/>");
    EXPECT_EQ(earlier->messenger().send(std::string("<earlier/>")), 0);
    EXPECT_EQ(earlier->readReply(), "<earlier/>");
}

TEST_F(SideRequestsTest, AFailedMoveMarksTheJobEnded)
{
    std::unique_ptr<SocketSession> job = runningJob("job1");
    // The fault stays on for both calls below, so the move fails each time in the same way.
    platform::setFault("DuplicateHandle", platform::ERROR_NOT_ENOUGH_MEMORY);
    SocketSession reconnect;
    JobDispatcher& dispatcher = reconnect.startDispatcher();
    SessionContext* found = nullptr;
    // A failure here still hands out the job it found, because handleReconnect needs it to mark
    // the job ended. This inner step does not mark it, as the check after it shows.
    EXPECT_EQ(dispatcher.processReconnectRequest("<reconnect-start jobname=\"job1\"/>", found), -1);
    EXPECT_EQ(found, &job->session());
    EXPECT_FALSE(job->messenger().isJobEnd());
    // The outer call returns 0 although the move failed; the failure is carried by the job's end
    // mark instead.
    EXPECT_EQ(dispatcher.handleReconnect("<reconnect-start jobname=\"job1\"/>"), 0);
    EXPECT_TRUE(job->messenger().isJobEnd());
    // The job kept its connection.
    platform::clearFaults();
    // The failed move must not have closed or replaced the old handle, so the job can still report
    // on it.
    EXPECT_EQ(job->messenger().send(std::string("<still/>")), 0);
    EXPECT_EQ(job->readReply(), "<still/>");
}

// ---- cancel ----

TEST_F(SideRequestsTest, CancelWithoutJobNameOrForAnUnknownJobDoesNothing)
{
    std::unique_ptr<SocketSession> otherAppliance = runningJob("job1", "app1", "10.9.9.9");
    SteppingClock clock;
    SocketSession session;
    JobDispatcher& dispatcher = session.startDispatcher();
    // A missing name gives 1, while an unknown job gives 0: a job that is already gone needs no
    // cancelling.
    EXPECT_EQ(dispatcher.processCancelRequest("<job-cancel/>"), 1);
    EXPECT_TRUE(host_.logged("JobDispatcher::processCancelRequest: jobName missing in <job-cancel/>"));
    EXPECT_EQ(dispatcher.processCancelRequest("<job-cancel jobname=\"job1\"/>"), 0);
    EXPECT_TRUE(host_.logged("JobDispatcher::processCancelRequest: Cannot find job job1"));
    EXPECT_FALSE(otherAppliance->session().isCancelled());
    // No job was found, so the dispatcher must not start waiting; otherwise each stray cancel
    // would hold its session for a minute.
    EXPECT_TRUE(clock.sleeps.empty());
    // No reply: the session just ends.
    session.sendRequest("<job-cancel jobname=\"job1\"/>");
    EXPECT_TRUE(session.pumpUntilDone());
    EXPECT_EQ(session.readReply(200), "");
}

TEST_F(SideRequestsTest, CancelWaitsForTheJobToGo)
{
    SteppingClock clock;
    std::unique_ptr<SocketSession> job = runningJob("job1");
    SessionContext* jobSession = &job->session();
    // Plays a job that notices the cancel during the first wait and leaves the list. The session
    // object itself lives on in the test, so its flags can still be read.
    clock.onSleep = [&](int sleeps) {
        if (sleeps == 1)
            SessionList::instance().remove(jobSession);
    };
    SocketSession session;
    EXPECT_EQ(session.startDispatcher().processCancelRequest("<job-cancel jobname=\"job1\"/>"), 0);
    EXPECT_TRUE(job->session().isCancelled());
    // The job is looked for again after each wait of five seconds, so a single sleep is enough
    // here.
    EXPECT_EQ(clock.sleeps, std::vector<int64_t>{5000});
    EXPECT_TRUE(host_.logged("JobDispatcher::processCancelRequest: cancel set for job1"));
    EXPECT_TRUE(host_.logged("Job job1 cancelled"));
    // The end mark is for jobs that do not react, and this one went by itself.
    EXPECT_FALSE(job->messenger().isJobEnd());
}

// Nothing removes the job from the list, so the dispatcher uses up all its looks: 12 waits of 5000
// ms make 60 seconds, and one more of 6000 ms brings the total to 66. The return value is still 0,
// so a caller cannot tell from it whether the job left by itself.
TEST_F(SideRequestsTest, CancelMarksAJobThatStaysEndedAfterTwelveLooks)
{
    SteppingClock clock;
    std::unique_ptr<SocketSession> job = runningJob("job1");
    SocketSession session;
    EXPECT_EQ(session.startDispatcher().processCancelRequest("<job-cancel jobname=\"job1\"/>"), 0);
    std::vector<int64_t> expected(12, 5000);
    expected.push_back(6000);
    EXPECT_EQ(clock.sleeps, expected);
    EXPECT_TRUE(job->session().isCancelled());
    EXPECT_TRUE(job->messenger().isJobEnd());
    EXPECT_TRUE(host_.logged("JobDispatcher::processCancelRequest: Job End set for job1"));
}

// ---- uninstall ----

class UninstallTest : public SideRequestsTest {
protected:
    void SetUp() override
    {
        SideRequestsTest::SetUp();
        // The paths object is shared by the process, so its folder is saved here and put back in
        // TearDown. Without that, later tests would work on a folder that may have been purged.
        savedInstallDir_ = InstallationPaths::instance()->installDir;
        InstallationPaths::instance()->installDir = "C:\\Program Files\\Talvoro";
        // The code under test uses the Windows path and the test looks at the disk, so the test
        // needs the folder this path is mapped to.
        installFolder_ = platform::hostPath(std::string("C:\\Program Files\\Talvoro"));
        fs::create_directories(installFolder_ + "/bin");
        std::ofstream(installFolder_ + "/bin/ZurOzira") << "x";
        // Lies outside the install folder so that a purge does not take the script with it. The
        // space in the name makes the quotes around the program path in the registered command
        // matter.
        tools_ = host_.root() + "/tools dir";
        fs::create_directories(tools_);
        marker_ = host_.root() + "/uninstalled.txt";
    }
    void TearDown() override
    {
        InstallationPaths::instance()->installDir = savedInstallDir_;
        // Runs after the own cleanup, the reverse of SetUp.
        SideRequestsTest::TearDown();
    }

    // A stand-in uninstaller that writes down its arguments and exits with the code.
    std::string makeUninstaller(int exitCode)
    {
        const std::string path = tools_ + "/unins000";
        {
            // The inner block closes the stream before the script is run: the text has to be on
            // disk, and Linux refuses to execute a file that is still open for writing.
            std::ofstream out(path);
            // Puts each argument on a line of its own in brackets, so that "a b" as one argument
            // differs from a and b as two. It appends, so a second run would show up as another
            // "run" line.
            out << "#!/bin/sh\necho run >> '" << marker_ << "'\nfor a in \"$@\"; do echo \"[$a]\" >> '" << marker_
                << "'; done\nexit " << exitCode << "\n";
        }
        ::chmod(path.c_str(), 0755);
        return path;
    }

    void registerUninstaller(const std::string& command)
    {
        const std::wstring key = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Talvoro Connector_is1";
        // One test registers twice in a loop, so creating a key that already exists has to return
        // 0 as well.
        ASSERT_EQ(platform::registry().createKey(platform::RegistryRoot::LocalMachine, key), 0u);
        // Widening character by character is right for ASCII only, so the paths used in these
        // tests have to stay within it.
        ASSERT_EQ(platform::registry().setValue(platform::RegistryRoot::LocalMachine, key, L"QuietUninstallString",
                                                platform::REG_SZ,
                                                platform::registryString(std::wstring(command.begin(), command.end()))),
                  0u);
    }

    std::string savedInstallDir_;
    std::string installFolder_;
    std::string tools_;
    std::string marker_;
};

TEST_F(UninstallTest, WithoutARegisteredUninstallerTheReplyIsFailed)
{
    SteppingClock clock;
    EXPECT_EQ(answer("<uninstall-connector purge-all=\"true\"/>"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><uninstall-connector status=\"failed\"/>");
    EXPECT_TRUE(host_.logged("Not able to find proper uninstaller!!"));
    EXPECT_TRUE(fs::exists(installFolder_ + "/bin/ZurOzira"));
    // The wait before an uninstall belongs to a found uninstaller; a failed request ends without
    // it.
    EXPECT_TRUE(clock.sleeps.empty());
}

TEST_F(UninstallTest, RunsTheUninstallerAfterTheReplyWithoutAShellAndThenPurges)
{
    // Text that a command processor would act on stays an argument.
    registerUninstaller("\"" + makeUninstaller(0) + "\" /VERYSILENT \"a b\" && echo x > " + host_.root() + "/shell");
    std::unique_ptr<SocketSession> job = runningJob("job1");
    SteppingClock clock;
    bool ranBeforeTheWait = false;
    // The first sleep is the pause between the reply and the uninstaller, so the marker must not
    // exist yet at that moment. Later sleeps are ignored because the script may have run by then.
    clock.onSleep = [&](int sleeps) {
        if (sleeps == 1)
            ranBeforeTheWait = fs::exists(marker_);
    };
    SocketSession session;
    session.startDispatcher();
    session.sendRequest("<uninstall-connector purge-all=\"true\"/>");
    ASSERT_TRUE(session.pumpUntilDone());
    // The reply says OK before the uninstaller has run, so it reports that one was found and not
    // that it succeeded.
    EXPECT_EQ(session.readReply(), "<?xml version=\"1.0\" encoding=\"UTF-8\"?><uninstall-connector status=\"OK\"/>");
    // The uninstaller starts after the reply, ten seconds later (the runner's own polls follow).
    ASSERT_FALSE(clock.sleeps.empty());
    EXPECT_EQ(clock.sleeps.front(), 10000);
    EXPECT_FALSE(ranBeforeTheWait);
    // One "run" line shows a single start, and [a b] shows that the quoted argument was kept
    // together.
    EXPECT_EQ(readFile(marker_), "run\n[/VERYSILENT]\n[a b]\n[&&]\n[echo]\n[x]\n[>]\n[" + host_.root() + "/shell]\n");
    EXPECT_FALSE(fs::exists(host_.root() + "/shell"));
    // Jobs that are still running are cancelled as part of the uninstall, since their program is
    // about to go away.
    EXPECT_TRUE(job->session().isCancelled());
    // The purge removes the install folder itself and not just its content, while the drive above
    // it stays, as the next line checks.
    EXPECT_FALSE(fs::exists(installFolder_));
    EXPECT_TRUE(fs::exists(host_.root() + "/drives/C"));
}

TEST_F(UninstallTest, AFailedUninstallerKeepsTheFolderAndNoPurgeKeepsItAnyway)
{
    // The first pass asks for a purge but the uninstaller exits with 3; the second exits with 0
    // but no purge is asked for. The folder is removed only when both conditions are met, so it
    // survives both passes.
    for (int exitCode : {3, 0}) {
        SCOPED_TRACE(exitCode);
        registerUninstaller("\"" + makeUninstaller(exitCode) + "\"");
        SteppingClock clock;
        SocketSession session;
        XmlCommand request;
        request.parse(exitCode == 0 ? "<uninstall-connector/>" : "<uninstall-connector purge-all=\"true\"/>");
        // The result is 0 for the exit code 3 too, so it does not tell whether the uninstall
        // worked.
        EXPECT_EQ(session.startDispatcher().processUninstallRequest(request), 0);
        EXPECT_TRUE(fs::exists(marker_));
        EXPECT_TRUE(fs::exists(installFolder_ + "/bin/ZurOzira"));
        // Clears the way for the second pass, whose check would otherwise be met by the marker of
        // the first.
        fs::remove(marker_);
    }
}

TEST_F(UninstallTest, APeerThatHasNotPassedTheChallengeCannotUninstall)
{
    registerUninstaller("\"" + makeUninstaller(0) + "\"");
    host_.setConfig(kConfigChallengeClient, "true");
    // Keeps the test short even if the refusal fails and the ten-second pause is reached.
    SteppingClock clock;
    SocketSession session;
    // The challenge setting alone does not refuse the request; the link has to be secure as well,
    // as with configuration changes.
    session.messenger().setLinkSecure(true);
    XmlCommand request;
    request.parse("<uninstall-connector purge-all=\"true\"/>");
    // The refusal is told apart by -1 and comes before anything is started. The uninstaller is
    // registered and would run, so the missing marker is due to the challenge and not to a failed
    // lookup.
    EXPECT_EQ(session.startDispatcher().processUninstallRequest(request), -1);
    EXPECT_FALSE(fs::exists(marker_));
    EXPECT_TRUE(fs::exists(installFolder_ + "/bin/ZurOzira"));
}

} // namespace
