/*
 * Drives whole backup jobs from the appliance's side and checks the replies, phases, script runs
 * and final codes. A test sends a request over the link, reads the reply and answers with the next
 * request, while the controller and the recording services note what they were made to do. The
 * fixture holds one session and one controller, so a test that runs a table of jobs calls
 * freshSession() after each. The last tests need no job: they check the order of the phases, and
 * the checksum against known values and a second way of computing it.
 */
#include "hostagents/zurozira/jobs/backup/backup_controller.h"

#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/jobs/backup/testing/backup_job_host.h"
#include "hostagents/zurozira/jobs/backup/testing/state_test_job.h"
#include "hostagents/zurozira/services/testing/backup_test_connector.h"
#include "hostagents/zurozira/session/session_context.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

using backup_testing::ApplianceLink;
using backup_testing::FastClock;
using backup_testing::GatedBackupService;
using backup_testing::StillClock;
using backup_testing::TestBackupController;
using services_testing::BackupTestConnector;
using services_testing::RecordingBackupService;

namespace {

// The name and attributes of a message the agent sent; no name when it did not parse.
struct Reply {
    std::string name;
    std::string value;
    std::string errorCode;
    // The "id" of each "event" child, in document order.
    std::vector<std::string> eventIds;
};

Reply readReply(const std::string& text)
{
    Reply reply;
    XmlCommand element;
    element.parse(text);
    reply.name = element.name;
    reply.value = element.getAttribute("value");
    reply.errorCode = element.getAttribute("errorcode");
    // Without an "events" child the list stays empty, which is how a reply without events reads.
    // findNextChild goes on from the findChild before it on the same element, so nothing else may
    // search events inside the loop.
    if (XmlCommand* events = element.findChild("events"))
        for (XmlCommand* event = events->findChild("event"); event; event = events->findNextChild())
            reply.eventIds.push_back(event->getAttribute("id"));
    return reply;
}

std::string request(const std::string& name) { return "<" + name + "/>"; }

// Each service protects an application, so that the job keeps it past its second phase.
void protect(RecordingBackupService& service, int) { backup_testing::addApplication(service, "app"); }

class BackupControllerTest : public ::testing::Test {
protected:
    void make(std::vector<ServiceProvider*> providers)
    {
        controller_ = std::make_unique<TestBackupController>(link_->session(), std::move(providers));
        // Only takes the request in. Each test calls start() itself and can add events or set
        // script codes before that. A failed ASSERT here ends this helper, not the test that
        // called it.
        ASSERT_EQ(0, controller_->init(request("backup-start")));
    }

    // Answers each reply with the next request until the reply named `until` (included) was read; the replies.
    std::vector<Reply> answerUntil(const std::string& until)
    {
        // Each row holds the reply to wait for and the request that follows it. With until =
        // "backup-freeze" the loop reads the start reply, sends prepare, reads its reply, sends
        // freeze, reads that reply and stops. The unfreeze request is not sent, so the caller
        // chooses what comes next, a wrong request included.
        static const char* const kChain[][2] = {
            {"backup-start", "backup-prepare"},   {"backup-prepare", "backup-freeze"},
            {"backup-freeze", "backup-unfreeze"}, {"backup-unfreeze", "backup-cleanup"},
            {"backup-cleanup", "backup-finish"},  {"backup-finish", nullptr},
        };
        std::vector<Reply> replies;
        for (const auto& step : kChain) {
            replies.push_back(readReply(link_->nextReply()));
            // A reply of another name is reported, but the chain goes on, so one wrong name does
            // not hide what follows it.
            EXPECT_EQ(step[0], replies.back().name);
            if (replies.back().name == until || step[1] == nullptr)
                break;
            link_->send(request(step[1]));
        }
        return replies;
    }

    bool jobEnded()
    {
        // Waits for both ends, the controller's and the session's, because the tests then read the
        // job status from the session and the phases from the controller.
        return link_->pumpUntil([&] { return controller_->isFinished() && link_->session().isDone(); });
    }

    // The next case of a table needs a session of its own.
    void freshSession()
    {
        // The controller works on the session of the link, so it has to go first. The old link is
        // gone before the new one is made; a plain assignment would have both alive for a moment.
        controller_.reset();
        link_.reset();
        link_ = std::make_unique<ApplianceLink>();
    }

    // Declared first, so that it is there before the link and the controller are made and is
    // destroyed after them.
    FastClock clock_;
    std::unique_ptr<ApplianceLink> link_ = std::make_unique<ApplianceLink>();
    std::unique_ptr<TestBackupController> controller_;
};

TEST_F(BackupControllerTest, PhasesRunInOrderAndEveryRequestIsAnsweredOnce)
{
    struct Case {
        const char* name;
        int backupConnectors;
        bool withOtherConnectors; // one that offers no backup and one whose services cannot be made
    } cases[] = {
        {"two connectors", 2, false},
        {"no backup-capable connector", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<BackupTestConnector>> connectors;
        std::vector<ServiceProvider*> providers;
        for (int i = 0; i < c.backupConnectors; ++i)
            connectors.push_back(std::make_unique<BackupTestConnector>(true, protect));
        if (c.withOtherConnectors) {
            connectors.push_back(std::make_unique<BackupTestConnector>(false));
            connectors.push_back(std::make_unique<BackupTestConnector>());
            // This connector does offer backup but hands out no service. The job has to go on
            // without one and still end with OK.
            connectors.back()->refuseCreate(true);
        }
        for (auto& connector : connectors)
            providers.push_back(connector.get());
        // Valid for this round only: freshSession() at the end of the loop destroys the link, so
        // the reference is taken anew for each case.
        ApplianceLink& link = *link_;
        make(providers);
        // Recorded before any reply exists, so it has to wait for the first one and go out with
        // it.
        controller_->addEvent({3, 101, "before the job"});
        ASSERT_EQ(0, controller_->start());

        auto first = readReply(link.nextReply());
        EXPECT_EQ("backup-start", first.name);
        EXPECT_EQ("OK", first.value);
        EXPECT_EQ(std::vector<std::string>{"101"}, first.eventIds);
        // Added after the start reply was read, so it can only go out with the prepare reply. That
        // reply must carry 102 alone: 101 was sent already and must not come again.
        if (c.backupConnectors > 0)
            connectors[0]->created()[0]->addEvent(AgentEvent{3, 102, "a service's"});
        link.send(request("backup-prepare"));
        auto prepared = readReply(link.nextReply());
        EXPECT_EQ("backup-prepare", prepared.name);
        if (c.backupConnectors > 0) {
            EXPECT_EQ(std::vector<std::string>{"102"}, prepared.eventIds);
        }
        link.send(request("backup-freeze"));
        EXPECT_EQ("backup-freeze", readReply(link.nextReply()).name);
        // Recorded before the unfreeze reply, which carries no events: it goes with the cleanup reply.
        controller_->addEvent({3, 103, "during the snapshot"});
        link.send(request("backup-unfreeze"));
        auto unfrozen = readReply(link.nextReply());
        EXPECT_EQ("backup-unfreeze", unfrozen.name);
        EXPECT_TRUE(unfrozen.eventIds.empty());
        link.send(request("backup-cleanup"));
        auto cleaned = readReply(link.nextReply());
        EXPECT_EQ("backup-cleanup", cleaned.name);
        EXPECT_EQ(std::vector<std::string>{"103"}, cleaned.eventIds);
        link.send(request("backup-finish"));
        auto finished = readReply(link.nextReply());
        EXPECT_EQ("backup-finish", finished.name);
        EXPECT_EQ("OK", finished.value);

        ASSERT_TRUE(jobEnded());
        // Six requests lead through ten phases, each run once. Phase 11, which the failing jobs
        // below go to, must not turn up here.
        EXPECT_EQ((std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), controller_->phases);
        EXPECT_EQ(std::vector<int>{0}, controller_->quits);
        EXPECT_EQ((std::vector<std::string>{"init", "pre", "post", "final"}), controller_->superScripts);
        EXPECT_EQ((std::vector<int>{BackupController::kPersonalityInit, BackupController::kPersonalityFreeze,
                                    BackupController::kPersonalityThaw, BackupController::kPersonalityFini}),
                  controller_->applicationScripts);
        EXPECT_EQ(0, link.session().getJobStatus());
        // The "backup-finish" reply was the last message: the link went offline after it.
        EXPECT_TRUE(link.messenger().isOffline());
        // The two other connectors add no service, so in the second case the count is 0 although
        // the job ran all its phases.
        EXPECT_EQ(static_cast<size_t>(c.backupConnectors), controller_->getServices().size());
        // The order matters around the snapshot: applications are frozen before the filesystems
        // and released after them. The whole list is compared, so a step that is missing, repeated
        // or out of place fails the test.
        const std::vector<std::string> steps = {"identifyBackupTargets",
                                                "prepareStagingVolumes",
                                                "prepareApplications",
                                                "preFreezeApplications",
                                                "freezeApplications",
                                                "freezeFilesystems",
                                                "doSnapshot",
                                                "setFreezeTime",
                                                "postFreezeApplications",
                                                "syncStagingVolumes",
                                                "saveLogicalVolumeMetadata",
                                                "exportStagingVolumes",
                                                "unfreezeFilesystems",
                                                "unfreezeApplications",
                                                "cleanupPostSnapshot",
                                                "getBackupConfigFiles",
                                                "postSendAppMetadata"};
        for (int i = 0; i < c.backupConnectors; ++i)
            EXPECT_EQ(steps, connectors[i]->created()[0]->steps());
        freshSession();
    }
}

TEST_F(BackupControllerTest, AFailedPhaseIsCleanedUpOnceAndEndsTheJobWithItsCode)
{
    // The phases and scripts show how far a job came. With a wrong request after the freeze reply,
    // scripts 0 and 1 have run, and the abort adds 4. With the prepare reply lost in phase 4, the
    // job has not come to the freeze script, so only 0 and 4 remain.
    struct Case {
        const char* name;
        const char* lastReply;    // the reply after which the failure comes
        const char* wrongRequest; // sent instead of the awaited request (none: the next reply cannot be sent)
        int cleanupCode;          // the cleanup's own outcome
        const char* failureReply; // the failed reply the appliance gets
        int code;
        std::vector<int> phases;
        std::vector<int> scripts; // the application-script runs, the abort's included
    } cases[] = {
        {"wrong request in phase 5",
         "backup-freeze",
         "backup-cleanup",
         0,
         "backup-unfreeze",
         5014,
         {1, 2, 3, 4, 5, 11},
         {0, 1, 4}},
        {"the cleanup fails too",
         "backup-freeze",
         "backup-cleanup",
         5092,
         "backup-unfreeze",
         5014,
         {1, 2, 3, 4, 5, 11},
         {0, 1, 4}},
        // A reply that cannot reach the appliance is a lost link, whatever the send answered.
        {"reply of phase 4 not sent", "backup-start", nullptr, 0, nullptr, 5017, {1, 2, 3, 4, 11}, {0, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Runs for the service the connector makes. Besides the application it sets the code that
        // cleanupPostSnapshot will answer, so that a case can have its cleanup fail as well.
        BackupTestConnector connector(true, [&](RecordingBackupService& service, int number) {
            protect(service, number);
            if (c.cleanupCode != 0)
                service.setCode("cleanupPostSnapshot", c.cleanupCode);
        });
        make({&connector});
        ASSERT_EQ(0, controller_->start());
        answerUntil(c.lastReply);
        if (c.wrongRequest) {
            link_->send(request(c.wrongRequest));
        } else {
            // Set only after the start reply was read, so the first reply that cannot be sent is
            // that of phase 4. The job must end with 5017, not with the -5 given here.
            link_->messenger().rsendResult = -5;
            link_->send(request("backup-prepare"));
        }
        ASSERT_TRUE(jobEnded());
        if (c.failureReply) {
            Reply failure = readReply(link_->nextReply());
            // The failure goes out under the name of the request the job was waiting for: the test
            // sent backup-cleanup, but the failed reply is called backup-unfreeze.
            EXPECT_EQ(c.failureReply, failure.name);
            EXPECT_EQ("failed", failure.value);
            EXPECT_EQ(std::to_string(c.code), failure.errorCode);
        }
        EXPECT_EQ(c.phases, controller_->phases);
        // The first failure decides the code. In the second case the cleanup fails with 5092, and
        // the job still quits with 5014, once.
        EXPECT_EQ(std::vector<int>{c.code}, controller_->quits);
        EXPECT_EQ(c.scripts, controller_->applicationScripts);
        // One entry means that the cleanup ran once, and 1 is the option it was called with.
        EXPECT_EQ(std::vector<int32_t>{1}, connector.created()[0]->cleanupOptions());
        EXPECT_EQ(1, link_->session().getJobStatus());
        freshSession();
    }
}

TEST_F(BackupControllerTest, ARequestThatCannotBeReadIsAnsweredWithAnAgentErrorAndStartsNoJob)
{
    BackupTestConnector connector;
    // Not made through make(), which expects init to return 0. The input code has to be in place
    // before init reads the request.
    controller_ = std::make_unique<TestBackupController>(link_->session(), std::vector<ServiceProvider*>{&connector});
    controller_->inputCode = 5006;
    EXPECT_EQ(5006, controller_->init(request("backup-start")));
    XmlCommand error;
    error.parse(link_->nextReply());
    EXPECT_EQ("agentError", error.name);
    EXPECT_EQ("5006", error.getAttribute("errorcode"));
    EXPECT_EQ("Talvoro Connector: Missing jobname in the backup-start command", error.getAttribute("errormessage"));
    // The job ends inside init: no phase has run and the connector was not asked for a service.
    EXPECT_TRUE(controller_->phases.empty());
    EXPECT_TRUE(connector.created().empty());
}

TEST_F(BackupControllerTest, AFailedSuperScriptEndsTheJobAtOnceWithoutCleanup)
{
    BackupTestConnector connector(true, protect);
    make({&connector});
    // Lets the "post" script fail. It runs after the unfreeze reply, so the failure answers the
    // cleanup request.
    controller_->superScriptCodes["post"] = 5579;
    ASSERT_EQ(0, controller_->start());
    answerUntil("backup-unfreeze");
    link_->send(request("backup-cleanup"));
    ASSERT_TRUE(jobEnded());
    Reply failure = readReply(link_->nextReply());
    EXPECT_EQ("backup-cleanup", failure.name);
    EXPECT_EQ("failed", failure.value);
    EXPECT_EQ("5579", failure.errorCode);
    // The list ends with 7 and has no 11: unlike the failures above, this one skips the abort,
    // which is why the service saw no cleanup call.
    EXPECT_EQ((std::vector<int>{1, 2, 3, 4, 5, 6, 7}), controller_->phases);
    EXPECT_EQ(std::vector<int>{5579}, controller_->quits);
    EXPECT_TRUE(connector.created()[0]->cleanupOptions().empty());
}

TEST_F(BackupControllerTest, AServiceThatNeverRunsFailsTheFirstPhase)
{
    struct NeverRunning : RecordingBackupService {
        using RecordingBackupService::RecordingBackupService;
        // Never true, however long the controller waits, so its wait for the service can end only
        // by running out of time.
        bool isRunning() const override { return false; }
    };
    BackupTestConnector connector(true, nullptr, [](ServiceProvider* provider, SessionContext* session) {
        return new NeverRunning(provider, session);
    });
    make({&connector});
    core_testing::LogCapture log;
    {
        // Lasts for this block only, around the wait that has to run out.
        StillClock still;
        ASSERT_EQ(0, controller_->start());
        ASSERT_TRUE(jobEnded());
    }
    Reply failure = readReply(link_->nextReply());
    EXPECT_EQ("backup-start", failure.name);
    EXPECT_EQ("failed", failure.value);
    EXPECT_EQ(std::to_string(BackupController::kErrorServiceNotStarted), failure.errorCode);
    EXPECT_NE(std::string::npos, log.text().find("did not start within 60 seconds"));
    EXPECT_EQ(1, link_->session().getJobStatus());
}

TEST_F(BackupControllerTest, AServiceThatDoesNotCloseIsLeftRatherThanWaitedFor)
{
    BackupTestConnector connector(true, protect, [](ServiceProvider* provider, SessionContext* session) {
        return new GatedBackupService(provider, session);
    });
    make({&connector});
    ASSERT_EQ(0, controller_->start());
    ASSERT_EQ("backup-start", readReply(link_->nextReply()).name);
    // The cast holds because the factory above makes nothing but services of this type.
    auto* service = static_cast<GatedBackupService*>(connector.created()[0]);
    // Sends the service into work that does not end before open() is called. The wait below makes
    // sure its thread is inside; if the controller went earlier, it might find the service idle
    // and close it normally.
    ASSERT_EQ(0, service->postSendAppMetadata(BackupService::Started()));
    ASSERT_TRUE(link_->pumpUntil([&] { return service->entered(); }));

    core_testing::LogCapture log;
    {
        StillClock still;
        // Destroying the controller is what is tested: it has to return although the service
        // cannot close, and say so in the log.
        controller_.reset();
    }
    EXPECT_NE(std::string::npos, log.text().find("did not close within 600 seconds, leaving it"));
    // The service was left to its thread; once that ends it can go.
    service->open();
    ASSERT_TRUE(link_->pumpUntil([&] { return service->isClosed(); }));
    // The controller gave the service up, so the test deletes it. The wait for isClosed() has to
    // come first, or the object would be destroyed while its thread still used it.
    delete service;
}

TEST_F(BackupControllerTest, EventsAndMessagesOfTheJobAreGatheredFromItsServices)
{
    BackupTestConnector connector(true, protect, nullptr);
    BackupTestConnector second(true, protect);
    make({&connector, &second});
    ASSERT_EQ(0, controller_->start());
    ASSERT_EQ("backup-start", readReply(link_->nextReply()).name);

    controller_->addEvent({1, 1, "controller"});
    connector.created()[0]->addEvent(AgentEvent{2, 2, "first service"});
    second.created()[0]->addEvent(AgentEvent{3, 3, "second service"});
    // The space at the end matters: the messages are joined without a separator, first the
    // controller's and then the services'.
    controller_->setErrorMsg("job failed. ");
    second.created()[0]->setErrorMsg("second service failed.");
    controller_->setWarningMsg("job warned. ");
    connector.created()[0]->setWarningMsg("first service warned.");

    // The controller's events come first, then those of the services in the order of their
    // connectors. The call also empties the lists, so the second one below finds nothing and no
    // event is handed out twice.
    AgentEventList events = controller_->getJobEvents();
    std::vector<int32_t> ids;
    for (const AgentEvent& event : events)
        ids.push_back(event.id);
    EXPECT_EQ((std::vector<int32_t>{1, 2, 3}), ids);
    EXPECT_TRUE(controller_->getJobEvents().empty());
    EXPECT_EQ("job failed. second service failed.", controller_->getJobErrorMessage());
    EXPECT_EQ("job warned. first service warned.", controller_->getJobWarningMessage());
}

TEST(BackupControllerPhases, NextPhaseFollowsTheJobsOrder)
{
    // Phase 10 is the last and follows itself, so asking again does not lead past the end. Phase
    // 11 lies outside the normal order and leads to 10 as well.
    const std::pair<int, int> rows[] = {{0, 1}, {1, 2}, {4, 5}, {8, 9}, {9, 10}, {10, 10}, {11, 10}};
    for (const auto& [phase, next] : rows)
        EXPECT_EQ(next, BackupController::nextPhase(phase)) << phase;
}

// Fletcher's sums kept in ones' complement arithmetic (modulo 65535, with 0xFFFF standing for zero), as a second
// way to the same checksum: the words of the buffer padded by one to four zero bytes.
uint32_t onesComplementFletcher(const std::vector<unsigned char>& buffer)
{
    std::vector<unsigned char> padded(buffer);
    // The 1 is added after the division, so a full last group still gets four more bytes: lengths
    // 0 and 3 become 4, and length 4 becomes 8.
    padded.resize((buffer.size() / 4 + 1) * 4, 0);
    // Both sums stay within 1 to 0xFFFF. Taking 1 off before the remainder and adding it back
    // afterwards makes a multiple of 65535 come out as 0xFFFF instead of 0, and as a sum is at
    // least 1, the subtraction cannot go below zero.
    uint32_t sum1 = 0xFFFF;
    uint32_t sum2 = 0xFFFF;
    for (size_t i = 0; i < padded.size(); i += 2) {
        const uint32_t word = padded[i] | (padded[i + 1] << 8);
        // For "abc" the words are 0x6261 and 0x0063, low byte first. The first makes both sums
        // 0x6261; the second makes sum1 0x62C4 and sum2 0x6261 + 0x62C4 = 0xC525, which gives
        // 0xC52562C4. Empty input has only zero words, so both sums stay 0xFFFF.
        sum1 = (sum1 + word - 1) % 0xFFFF + 1;
        sum2 = (sum2 + sum1 - 1) % 0xFFFF + 1;
    }
    return (sum2 << 16) | sum1;
}

TEST(BackupControllerChecksum, KnownValuesAndEveryLengthAgreeWithASecondImplementation)
{
    const std::pair<std::string, uint32_t> known[] = {{"abc", 0xC52562C4u}, {"", 0xFFFFFFFFu}, {"abcd", 0xB6AFC6C4u}};
    for (const auto& [text, checksum] : known)
        EXPECT_EQ(checksum,
                  BackupController::computeChecksum(reinterpret_cast<const unsigned char*>(text.data()), text.size()))
            << text;

    // A fixed seed, so that a length that fails does so again with the same bytes.
    std::mt19937 random(69);
    for (unsigned char fill : {0x00, 0xFF, 0x5A}) {
        // Covers every remainder of the length divided by 4, many times over, and so every amount
        // of padding.
        for (size_t length = 0; length <= 1030; ++length) {
            std::vector<unsigned char> buffer(length, fill);
            // 0x5A only marks the round with random bytes, which overwrite it. The other two
            // rounds keep their fill: words of 0x0000 and 0xFFFF both count as zero modulo 65535,
            // where two implementations differ most easily.
            if (fill == 0x5A)
                for (unsigned char& byte : buffer)
                    byte = static_cast<unsigned char>(random());
            // For length 0 data() may be null, so the function has to give its result without
            // reading from the pointer.
            ASSERT_EQ(onesComplementFletcher(buffer), BackupController::computeChecksum(buffer.data(), length))
                << "length " << length << " fill " << int(fill);
        }
    }
}

} // namespace
