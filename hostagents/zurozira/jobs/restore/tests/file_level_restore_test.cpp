// Phase 6 of a restore job as the appliance sees it: the start of browsing and the browse commands of a file
// restore, the recovery of a recover-files job, and the phase passed over by every other job.
#include "hostagents/platform/faults.h"
#include "hostagents/zurozira/common/error_catalogue.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/flr/testing/test_flr_service.h"
#include "hostagents/zurozira/jobs/backup/testing/backup_job_host.h"
#include "hostagents/zurozira/jobs/restore/file_level_restore.h"
#include "hostagents/zurozira/jobs/restore/restore_controller.h"
#include "hostagents/zurozira/jobs/restore/testing/restore_job_host.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using backup_testing::StillClock;
using flr_testing::BrowseAnswer;
using flr_testing::TestFLRService;
using restore_testing::parsed;
using restore_testing::restoreInit;
using restore_testing::TestRestoreController;

// Every reply checked here opens with this declaration, so a comparison with document() covers the
// whole text and not just the element.
constexpr const char* kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

std::string document(const std::string& element) { return kDeclaration + element; }

// The phase's state with the test's service in place of the product's.
class TestFileLevelRestore : public FileLevelRestore {
public:
    using FileLevelRestore::FileLevelRestore;

    // Scripts each service made, before it starts.
    std::function<void(TestFLRService&)> prepare;
    // Tells a job that passed the phase over (0) from one that got as far as making its service
    // and then failed (1).
    int servicesMade = 0;

    // The cast is unchecked and holds because makeService hands out nothing but TestFLRService.
    TestFLRService* flr() { return static_cast<TestFLRService*>(service()); }

protected:
    std::unique_ptr<FLRService> makeService(SessionContext* session, int32_t operationType) override
    {
        ++servicesMade;
        auto made = std::make_unique<TestFLRService>(session, operationType);
        // Without prepare the service keeps the answers TestFLRService starts with, which the
        // plain browsing test relies on for its OK replies.
        if (prepare)
            prepare(*made);
        return made;
    }
};

// The "vol" of a restore-init request's first application.
std::string withVolumes(const std::string& volumes) { return "<applications><app>" + volumes + "</app></applications>"; }

// A volume with both mount points, as a recovery needs: one row of the recovery table adds a
// volume without the mounted one and expects the job to fail with 1.
const std::string kVolume = "<vol backedupmountpoint=\"D:\\\" mountedmountpoint=\"C:\\mnt\\d\"/>";

// Drives phase 6 inside a whole job. begin builds the controller and puts the test's state into
// its slot, browsing also starts a restore-file job and reads its first reply, and the tests then
// look at replies, quits, the log and what reached the service.
class FileLevelRestoreTest : public restore_testing::RestoreJobTest {
protected:
    void TearDown() override
    {
        // An ASSERT that fails in the middle of a table leaves its test before the loop clears the
        // fault, which would then reach the next test.
        platform::clearFaults();
        RestoreJobTest::TearDown();
    }

    // A job with phase 6 real (its service the test's) and every other state scripted; a recover-files request,
    // when given, is the one phase 4 keeps.
    TestFileLevelRestore& begin(const std::string& attributes, const std::string& children = "",
                                const std::string& recoverFiles = "")
    {
        controller_ = std::make_unique<TestRestoreController>(link_->session());
        TestRestoreController& job = *controller_;
        job.realStates = {"FileLevelRestore"};
        if (!recoverFiles.empty()) {
            // The request is captured by value because the script runs only when the job reaches
            // phase 4, after begin has returned.
            job.scripts["PrepareVolumeSets"].execute = [recoverFiles](RestoreController& job) {
                job.setRecoverFilesRequest(recoverFiles);
                return RestoreState::phaseDone();
            };
        }
        EXPECT_EQ(0, job.init(restoreInit(attributes, children)));
        auto state = std::make_unique<TestFileLevelRestore>(job);
        state_ = state.get();
        // The swap comes after init, so that the controller's own set-up of its states cannot
        // overwrite it, and before start, which runs the phases.
        job.fileLevelRestore_ = std::move(state);
        return *state_;
    }
    // Starts the job of begin and reads the start of browsing.
    TestFileLevelRestore& browsing(std::function<void(TestFLRService&)> prepare = nullptr)
    {
        TestFileLevelRestore& state = begin("opname=\"restore-file\"");
        state.prepare = std::move(prepare);
        EXPECT_EQ(0, job().start());
        // Taking this reply off the link here means that the next nextReply in a test is the
        // answer to its first browse command.
        EXPECT_EQ(document("<restore-file-start value=\"OK\"/>"), link_->nextReply());
        return state;
    }
    // How often the job entered the phase.
    int timesInPhase(int phase) { return static_cast<int>(std::count(job().phases.begin(), job().phases.end(), phase)); }

    // Owned by the controller, not by the fixture: the pointer is dead as soon as fresh or
    // TearDown drops the job.
    TestFileLevelRestore* state_ = nullptr;
};

// Sends three browse commands and then a file list over one session, and checks each reply, the
// end of the phase and the exact commands the service was given, in order.
TEST_F(FileLevelRestoreTest, BrowseCommandsAreAnsweredUntilAFileListEndsThePhase)
{
    TestFileLevelRestore& state = browsing();
    const std::vector<std::string> commands = {
        "<restore-file op=\"getdirinfo\" pathname=\"D:\\\"/>", "<restore-file op=\"getdirinfo\" pathname=\"D:\\a\"/>",
        "<restore-file op=\"getsummary\" pathname=\"D:\\a\"/>", "<restore-file op=\"sendfilelist\" targetfile=\"x\"/>"};
    for (size_t i = 0; i < commands.size(); ++i) {
        SCOPED_TRACE(commands[i]);
        link_->send(commands[i]);
        // The reply repeats the op of its command: getsummary is answered with <restore-file
        // op="getsummary" value="OK"/>.
        EXPECT_EQ(document("<restore-file op=\"" + parsed(commands[i])->getAttribute("op") + "\" value=\"OK\"/>"),
                  link_->nextReply());
        // Only the first three commands must leave the job running. After the fourth,
        // sendfilelist, the job may already be ending, so its state is not checked until jobEnded.
        if (i + 1 < commands.size()) {
            EXPECT_FALSE(job().isFinished());
        }
    }
    ASSERT_TRUE(jobEnded());
    EXPECT_EQ(std::vector<int>{0}, job().quits);
    // The phase ended once; the file restore goes on with phase 5.
    EXPECT_EQ(1, timesInPhase(RestoreController::kPhaseFileLevelRestore));
    const auto six = std::find(job().phases.begin(), job().phases.end(), RestoreController::kPhaseFileLevelRestore);
    // The phase after 6 is read next, so it must exist: a job that stopped in phase 6 has no such
    // entry.
    ASSERT_NE(job().phases.end(), six + 1);
    EXPECT_EQ(RestoreController::kPhasePrepareForRestore, *(six + 1));
    std::vector<std::string> handed;
    // Each expected entry is the op, a space and the command parsed and written out again, so that
    // differences of spelling in the XML do not matter.
    for (const std::string& command : commands)
        handed.push_back(parsed(command)->getAttribute("op") + " " + parsed(command)->toXml(true));
    EXPECT_EQ(handed, state.flr()->handled());
    EXPECT_EQ(FLRService::kOperationRestoreFile, state.flr()->getOperationType());
    EXPECT_EQ(std::vector<std::string>{}, repliesLeft());
}

// Covers two groups of failures. A command the phase rejects itself ends the job with -1 and never
// reaches the service (handled is 0). A command the service takes (handled is 1) ends it with the
// service's code, such as 5081 or 5002, except for the getsummary that returns 0 with an empty
// reply: with nothing to send, the phase makes that a failure with 1.
TEST_F(FileLevelRestoreTest, ABadOrFailedBrowseCommandFailsTheJobWithNothingSent)
{
    struct Case {
        const char* name;
        std::string command;
        BrowseAnswer answer;
        int quit;
        std::string logged;
        size_t handled;
    } cases[] = {
        {"op list", "<restore-file op=\"list\"/>", {}, -1, "Invalid browse request command", 0},
        {"no op", "<restore-file pathname=\"D:\\\"/>", {}, -1, "Invalid browse request command", 0},
        {"another root", "<restore-mount op=\"getdirinfo\"/>", {}, -1, "Received MEVEngine response", 0},
        {"not XML", "getdirinfo", {}, -1, "Received MEVEngine response", 0},
        {"a failing getdirinfo", "<restore-file op=\"getdirinfo\" pathname=\"Q:\\\"/>", {5081, ""}, 5081,
         "FileLevelRestore: Failed to browse restore file browse, err 5081", 1},
        {"a getsummary without reply", "<restore-file op=\"getsummary\"/>", {0, ""}, 1,
         "FileLevelRestore: Failed to get summary for restore file browse, err 1", 1},
        {"a failing sendfilelist", "<restore-file op=\"sendfilelist\"/>", {5002, ""}, 5002,
         "FileLevelRestore: Failed to download restore file browse, err 5002", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestFileLevelRestore& state =
            browsing([&](TestFLRService& service) { service.browse = [&](const std::string&) { return c.answer; }; });
        // The capture begins once browsing has started, so the text searched below comes from the
        // command and not from the job's start.
        core_testing::LogCapture log;
        link_->send(c.command);
        ASSERT_TRUE(jobEnded());
        EXPECT_EQ(std::vector<int>{c.quit}, job().quits);
        EXPECT_NE(std::string::npos, log.text().find(c.logged)) << log.text();
        EXPECT_EQ(c.handled, state.flr()->handled().size());
        EXPECT_EQ(std::vector<std::string>{}, repliesLeft());
        fresh();
    }
}

TEST_F(FileLevelRestoreTest, ASessionLostWhileBrowsingFailsTheJobWithConnectionLost)
{
    TestFileLevelRestore& state = browsing();
    core_testing::LogCapture log;
    // The appliance goes away.
    ASSERT_EQ(0, ::shutdown(link_->socket().applianceFd(), SHUT_RDWR));
    // The loss is noticed by the session itself while it is pumped, unlike in endWait, which calls
    // the state's handler directly.
    ASSERT_TRUE(jobEnded());
    EXPECT_EQ(std::vector<int>{BaseAgentState::kErrorConnectionLost}, job().quits);
    EXPECT_NE(std::string::npos, log.text().find("FileLevelRestore: MEVEngine session got terminated"));
    EXPECT_TRUE(state.flr()->handled().empty());
}

// Runs recover-files jobs whose request comes from the scripted phase 4, and checks the reply, the
// quit code and whether the recovery itself was reached. The refusals 5637 and 5636 come before
// it, while 5590 and 5587 come out of it: an exception thrown by the recovery turns into 5590,
// with its text in errormessage.
TEST_F(FileLevelRestoreTest, ARecoveryIsCarriedOutAtOnceAndAnsweredByTheService)
{
    struct Case {
        const char* name;
        std::string request;
        std::string volumes;
        // Null leaves the service's real recovery in place, which the row with a share as its
        // target uses to get 5587.
        std::function<int(FLRService&)> recovery;
        int quit;
        // How often the recovery was entered: 0 when the request or its volumes are refused first.
        int recoveries;
        // The recoverfiles reply's attributes; none when nothing is sent.
        std::map<std::string, std::string> reply;
        std::string logged;
    } cases[] = {
        {"a recovery that succeeds", "<recoverfiles type=\"FileSystem\" targetdir=\"E:\\out\"/>", kVolume,
         [](FLRService&) { return 0; }, 0, 1, {{"value", "OK"}}, "Processing file list for recovery to target dir"},
        {"a recovery that throws", "<recoverfiles type=\"FileSystem\" targetdir=\"E:\\out\"/>", kVolume,
         [](FLRService&) -> int { throw std::runtime_error("the image went away"); }, 5590, 1,
         {{"value", "failed"},
          {"errorcode", "5590"},
          {"message", getErrorMessage(5590)},
          {"errormessage", "Exception during recovery: the image went away"}},
         "FileLevelRestore: File recovery failed: 5590"},
        {"the real recovery, to a share", "<recoverfiles type=\"FileSystem\" targetdir=\"\\\\srv\\s\"/>", kVolume,
         nullptr, 5587, 1,
         {{"value", "failed"},
          {"errorcode", "5587"},
          {"message", getErrorMessage(5587)},
          {"errormessage", "\\\\srv\\s is not a valid recovery path"}},
         "FileLevelRestore: File recovery failed: 5587"},
        {"a CIFS share without a target folder", "<recoverfiles type=\"CIFS\" skip=\"true\"/>", kVolume,
         [](FLRService&) { return 0; }, 5637, 0,
         {{"value", "failed"}, {"errorcode", "5637"}, {"message", getErrorMessage(5637)}},
         "CIFS applications cannot be recovered to their original location"},
        {"an Oracle application", "<recoverfiles type=\"Oracle\" targetdir=\"E:\\out\"/>", kVolume,
         [](FLRService&) { return 0; }, 5636, 0,
         {{"value", "failed"},
          {"errorcode", "5636"},
          {"message", getErrorMessage(5636)},
          {"errormessage", "Application type Oracle is not supported"},
          {"warningmessage", "Application type Oracle is not supported"}},
         "Unsupported application type Oracle"},
        {"a volume without a mounted mount point", "<recoverfiles type=\"FileSystem\" targetdir=\"E:\\out\"/>",
         kVolume + "<vol backedupmountpoint=\"F:\\\"/>", [](FLRService&) { return 0; }, 1, 0, {},
         "FLRService::initializeFileLevelRecovery: No mount points or drive letters available for a mounted volume"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestFileLevelRestore& state = begin("opname=\"recoverfiles\"", withVolumes(c.volumes), c.request);
        state.prepare = [&](TestFLRService& service) { service.recovery = c.recovery; };
        core_testing::LogCapture log;
        ASSERT_EQ(0, job().start());
        // A row without reply attributes must not wait for a message here; repliesLeft below then
        // shows that none was sent.
        if (!c.reply.empty()) {
            const std::string sent = link_->nextReply();
            EXPECT_EQ(kDeclaration, sent.substr(0, std::string(kDeclaration).size()));
            EXPECT_EQ("recoverfiles", parsed(sent)->name);
            // The whole map is compared, so an attribute too many fails the case just as a missing
            // or wrong one does.
            EXPECT_EQ(c.reply, parsed(sent)->attributes);
        }
        ASSERT_TRUE(jobEnded());
        EXPECT_EQ(std::vector<int>{c.quit}, job().quits);
        EXPECT_EQ(std::vector<std::string>{}, repliesLeft());
        EXPECT_EQ(c.recoveries, state.flr()->recoveries());
        EXPECT_NE(std::string::npos, log.text().find(c.logged)) << log.text();
        // The phase ran once; a recover-files job ends after it, with success or its failure.
        EXPECT_EQ(1, timesInPhase(RestoreController::kPhaseFileLevelRestore));
        // A failure stops the job where it happened: quit 0 has kPhaseEndJob as its last phase,
        // while 5636 leaves kPhaseFileLevelRestore there.
        EXPECT_EQ(c.quit == 0 ? RestoreController::kPhaseEndJob : RestoreController::kPhaseFileLevelRestore,
                  job().phases.back());
        fresh();
    }
}

// Reads the mode back from the service after a recovery that did nothing. With both attributes
// true skip wins, and with neither the mode is rename.
TEST_F(FileLevelRestoreTest, TheConflictModeFollowsSkipThenOverwrite)
{
    struct Case {
        std::string attributes;
        int32_t mode;
    } cases[] = {
        {"skip=\"true\"", FLRService::kConflictSkip},
        {"skip=\"true\" overwrite=\"true\"", FLRService::kConflictSkip},
        {"overwrite=\"true\"", FLRService::kConflictOverwrite},
        {"", FLRService::kConflictRename},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attributes);
        TestFileLevelRestore& state =
            begin("opname=\"recoverfiles\"", withVolumes(kVolume),
                  "<recoverfiles type=\"FileSystem\" targetdir=\"E:\\out\" " + c.attributes + "/>");
        // The recovery is replaced by one that succeeds at once, so the outcome depends on the
        // choice of the mode alone and no files are needed.
        state.prepare = [](TestFLRService& service) { service.recovery = [](FLRService&) { return 0; }; };
        ASSERT_EQ(0, job().start());
        ASSERT_TRUE(jobEnded());
        EXPECT_EQ(std::vector<int>{0}, job().quits);
        EXPECT_EQ(c.mode, state.flr()->getConflictMode());
        fresh();
    }
}

// Checks that the opname alone decides whether the phase makes a service, and what a job does when
// that service cannot start. A recover-files job still sends its failed reply with 5042, whereas a
// browsing job ends with the same code and sends nothing.
TEST_F(FileLevelRestoreTest, OtherJobsPassThePhaseAndAFileJobWhoseServiceCannotStartFails)
{
    const std::map<std::string, std::string> notStarted = {
        {"value", "failed"},
        {"errorcode", "5042"},
        {"message", getErrorMessage(5042)},
        {"errormessage", "FileLevelRestore: the file-level restore service did not start"}};
    struct Case {
        const char* opName;
        bool failStart;
        int servicesMade;
        int quit;
        // The recoverfiles reply's attributes; none when nothing is sent.
        std::map<std::string, std::string> reply;
    } cases[] = {
        {"mount", false, 0, 0, {}},
        {"unmount", false, 0, 0, {}},
        {"restore", false, 0, 0, {}},
        // Browsing has no failed form of restore-file-start: the link closes without it.
        {"restore-file", true, 1, 5042, {}},
        {"recoverfiles", true, 1, 5042, notStarted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.opName);
        // Must be set before start, because the phase makes and starts its service in there.
        if (c.failStart)
            platform::setFault("ACE_Task::activate", 8);
        // Every job gets the same volumes and recover-files request, so one that passes the phase
        // does so because of its opname and not for want of data.
        TestFileLevelRestore& state = begin(std::string("opname=\"") + c.opName + "\"", withVolumes(kVolume),
                                            "<recoverfiles type=\"FileSystem\" targetdir=\"E:\\out\"/>");
        core_testing::LogCapture log;
        ASSERT_EQ(0, job().start());
        if (!c.reply.empty())
            EXPECT_EQ(c.reply, parsed(link_->nextReply())->attributes);
        ASSERT_TRUE(jobEnded());
        EXPECT_EQ(std::vector<int>{c.quit}, job().quits);
        // The phase is entered once even by a job that passes it over; servicesMade on the next
        // line is what tells the two apart.
        EXPECT_EQ(1, timesInPhase(RestoreController::kPhaseFileLevelRestore));
        EXPECT_EQ(c.servicesMade, state.servicesMade);
        EXPECT_EQ(std::string::npos, log.text().find("Entering fileLevelRestore"));
        // Holds both ways: the line must be in the log when the start was made to fail, and must
        // be absent otherwise.
        EXPECT_EQ(c.failStart, log.text().find("ACE_Task::activate() failed") != std::string::npos);
        EXPECT_EQ(std::vector<std::string>{}, repliesLeft());
        // Only these jobs made a service, so only here may flr() be used.
        if (c.failStart) {
            EXPECT_EQ(0, state.flr()->recoveries());
            EXPECT_EQ(RestoreController::kPhaseFileLevelRestore, job().phases.back());
        }
        // Without this the fault would still be in force for the next row.
        platform::clearFaults();
        fresh();
    }
}

// Blocks the service's thread inside a browse handler, destroys the job meanwhile and checks that
// the service outlives it. The gate decides when the handler may return, and entered shows that it
// has really begun.
TEST_F(FileLevelRestoreTest, AServiceBusyInAHandlerIsLeftAliveRatherThanWaitedForEver)
{
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    std::atomic<bool> entered{false};
    TestFileLevelRestore& state = browsing([&](TestFLRService& service) {
        service.browse = [&](const std::string&) {
            entered = true;
            opened.wait();
            return BrowseAnswer{0, "<restore-file op=\"getdirinfo\" value=\"late\"/>"};
        };
    });
    // Taken now, because the state that flr() asks is destroyed with the controller.
    TestFLRService* service = state.flr();
    ACE_Future<ExecutionContext> started;
    // Queued straight on the service and not sent as a browse command, so control comes back to
    // the test while the handler is still blocked.
    ASSERT_EQ(0, service->restoreFileGetDirInfo("<restore-file op=\"getdirinfo\"/>", started));
    ASSERT_TRUE(link_->pumpUntil([&] { return entered.load(); }));

    core_testing::LogCapture log;
    {
        // In force only while the controller is destroyed, which is where the 600-second wait for
        // the service runs out.
        StillClock still;
        controller_.reset();
    }
    EXPECT_NE(std::string::npos, log.text().find("FileLevelRestore: Service FileLevelRestore did not close within 600 "
                                                  "seconds, leaving it"));
    // Left to its thread, the service ends its request and can go once that has ended.
    EXPECT_FALSE(service->isClosed());
    // The handler can return only from here on, so the service closes after its owner has gone.
    gate.set_value();
    ASSERT_TRUE(link_->pumpUntil([&] { return service->isClosed(); }));
    EXPECT_EQ(1u, service->handled().size());
    // The phase gave the service up without destroying it, so the test has to. It may do so only
    // after isClosed, and the wait for that also keeps entered and opened alive for as long as the
    // handler uses them.
    delete service;
}

} // namespace
