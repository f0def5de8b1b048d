/*
 * Checks QuiesceForMevSnapshot, which freezes the applications and file systems, takes the
 * snapshot and copies the data to the staging volumes. The data movement mode, lvmcbt and a
 * scripted database decide whether the thaw belongs to this state and when the consistency time is
 * taken. Tests set these on the controller before execute(), then compare the journal and the
 * backup-freeze reply. Later ones pass a request to onInput() or call notifyQuit() to follow a job
 * that fails afterwards.
 */
#include "hostagents/zurozira/jobs/backup/quiesce_for_mev_snapshot.h"

#include "hostagents/zurozira/common/connector_script_executor.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/jobs/backup/post_commit_mev_snapshot.h"
#include "hostagents/zurozira/jobs/backup/testing/state_test_job.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using backup_testing::StateTestJob;
using Steps = std::vector<std::string>;

namespace {

// The common start of a run up to the snapshot. The freeze script comes after the applications'
// preparation and before their real freeze.
const Steps kFreeze = {"preFreezeApplications", "script freeze", "freezeApplications", "freezeFilesystems",
                       "doSnapshot"};
// File systems are released before the applications that write to them.
const Steps kUnfreeze = {"unfreezeFilesystems", "unfreezeApplications"};

// Joins the parts in the order given, so a row can be read as phases instead of one long list.
Steps join(std::initializer_list<Steps> parts)
{
    Steps all;
    for (const Steps& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

void setMode(StateTestJob& job, bool outOfBand)
{
    job.controller().setDataMovementMode(outOfBand ? BackupController::kDataMovementOutOfBand
                                                   : BackupController::kDataMovementInBand);
}

// In-band rows have identical steps: lvmcbt and a scripted database change nothing there, and no
// thaw happens here. Out-of-band with lvmcbt thaws right after the snapshot, before the copy.
// Out-of-band with a scripted database and no lvmcbt runs just the thaw script here and moves
// setFreezeTime behind syncStagingVolumes, as the data is consistent only once copied.
TEST(QuiesceForMevSnapshotTest, TheStepsRunInTheJobsOrder)
{
    struct Case {
        const char* name;
        bool outOfBand;
        bool lvmCbt;
        bool scriptedDatabase;
        Steps steps;
    } cases[] = {
        {"in-band", false, false, false,
         join({kFreeze,
               {"setFreezeTime", "postFreezeApplications", "syncStagingVolumes", "saveLogicalVolumeMetadata",
                "exportStagingVolumes"}})},
        {"in-band with lvmcbt: no unfreeze here", false, true, true,
         join({kFreeze,
               {"setFreezeTime", "postFreezeApplications", "syncStagingVolumes", "saveLogicalVolumeMetadata",
                "exportStagingVolumes"}})},
        {"out-of-band with lvmcbt", true, true, false,
         join({kFreeze,
               {"script thaw", "setFreezeTime"},
               kUnfreeze,
               {"postFreezeApplications", "syncStagingVolumes", "saveLogicalVolumeMetadata", "exportStagingVolumes"}})},
        {"out-of-band, scripted database: consistent after the copy", true, false, true,
         join({kFreeze,
               {"script thaw", "postFreezeApplications", "syncStagingVolumes", "setFreezeTime",
                "saveLogicalVolumeMetadata", "exportStagingVolumes"}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StateTestJob job;
        setMode(job, c.outOfBand);
        job.controller().useLvmCbt_ = c.lvmCbt;
        job.controller().hasScriptedDatabaseApp_ = c.scriptedDatabase;
        QuiesceForMevSnapshot state(job.controller());
        ExecutionResult result = state.execute();
        EXPECT_TRUE(result.isUnset());
        EXPECT_EQ(c.steps, job.journal());
        XmlCommand reply;
        reply.parse(job.link().nextReply());
        EXPECT_EQ("backup-freeze", reply.name);
        EXPECT_EQ("OK", reply.getAttribute("value"));
        // The reply must carry the very time the state holds. The next check rules out 0, which
        // would mean no consistency time was taken.
        EXPECT_EQ(std::to_string(state.freezeTime()), reply.getAttribute("freezeTime"));
        EXPECT_NE(0, state.freezeTime());
        EXPECT_FALSE(reply.getAttribute("curTime").empty());
        // The script's freeze is undone only where its thaw ran.
        EXPECT_EQ(!c.outOfBand, job.controller().isFrozenByScript());
    }
}

// These jobs are out-of-band with lvmcbt, so a full run would contain the thaw script and the
// unfreeze. When doSnapshot fails the journal equals kFreeze and neither follows. When the
// metadata save fails the export still runs, but the state keeps the save's code 5055.
TEST(QuiesceForMevSnapshotTest, AFailureSkipsTheLaterStepsExceptTheExportAfterAFailedSave)
{
    struct Case {
        const char* name;
        const char* failingStep;
        int code;
        Steps steps;
        bool replied;
    } cases[] = {
        {"the first step: no word to the appliance", "preFreezeApplications", 5044, {"preFreezeApplications"}, false},
        {"the snapshot: no thaw, no consistency time", "doSnapshot", 5046, kFreeze, true},
        {"the save: the export still runs", "saveLogicalVolumeMetadata", 5055,
         join({kFreeze,
               {"script thaw", "setFreezeTime"},
               kUnfreeze,
               {"postFreezeApplications", "syncStagingVolumes", "saveLogicalVolumeMetadata", "exportStagingVolumes"}}),
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StateTestJob job;
        setMode(job, true);
        job.controller().useLvmCbt_ = true;
        job.service(0).setCode(c.failingStep, c.code);
        QuiesceForMevSnapshot state(job.controller());
        ExecutionResult result = state.execute();
        EXPECT_TRUE(result.isFailed());
        EXPECT_EQ(c.code, result.getErrorCode());
        EXPECT_EQ(nullptr, state.heartbeatTimer());
        EXPECT_EQ(c.steps, job.journal());
        // A failure in the very first step sends no reply at all, so there is nothing to parse.
        if (!c.replied) {
            EXPECT_EQ("(none)", job.sentSinceLastRead());
            continue;
        }
        XmlCommand reply;
        reply.parse(job.link().nextReply());
        EXPECT_EQ("failed", reply.getAttribute("value"));
        EXPECT_EQ(std::to_string(c.code), reply.getAttribute("errorcode"));
        EXPECT_EQ(std::to_string(state.freezeTime()), reply.getAttribute("freezeTime"));
        // The snapshot failed before setFreezeTime, so the reply says 0 instead of a time that was
        // never taken.
        if (std::string(c.failingStep) == "doSnapshot") {
            EXPECT_EQ("0", reply.getAttribute("freezeTime"));
        }
    }
}

// Two different numbers are used on purpose: 7 is the error code of the state and its reply, and 3
// is the script's own exit code, which has to appear in the message text.
TEST(QuiesceForMevSnapshotTest, AFailedFreezeScriptNamesItsExitCode)
{
    StateTestJob job;
    job.controller().scriptCodes[BackupController::kPersonalityFreeze] = 7;
    job.controller().scriptExitCodes[BackupController::kPersonalityFreeze] = 3;
    QuiesceForMevSnapshot state(job.controller());
    EXPECT_EQ(7, state.execute().getErrorCode());
    XmlCommand reply;
    reply.parse(job.link().nextReply());
    EXPECT_EQ("7", reply.getAttribute("errorcode"));
    EXPECT_NE(std::string::npos,
              reply.getAttribute("errormessage").find("Executing freeze script failed with scriptexecretcode 3"));
}

TEST(QuiesceForMevSnapshotTest, HintsComeLastNameFirstAndOnlyNonZeroSizesAreWritten)
{
    StateTestJob job;
    // A size of 0 still produces a hint, but without a size: alpha is expected as
    // "freezerestart-hint:alpha:", beta with 1024 at the end.
    job.service(0).setFreezeRestartHint("alpha", 0);
    job.service(0).setFreezeRestartHint("beta", 1024);
    job.controller().addEvent({3, 9, "an event"});
    QuiesceForMevSnapshot state(job.controller());
    ASSERT_TRUE(state.execute().isUnset());
    XmlCommand reply;
    reply.parse(job.link().nextReply());
    std::vector<std::string> children;
    // Walks the children in document order, since the order is what is being tested: beta before
    // alpha, then the events. The events element has neither attribute and so yields "events::".
    for (XmlCommand* child = reply.firstChild; child != nullptr; child = child->nextSibling)
        children.push_back(child->name + ":" + child->getAttribute("appname") + ":" + child->getAttribute("appsize"));
    EXPECT_EQ((Steps{"freezerestart-hint:beta:1024", "freezerestart-hint:alpha:", "events::"}), children);
}

TEST(QuiesceForMevSnapshotTest, OnlyAnOutOfBandJobLogsItsExchangeAndAnyRequestBringsTheSapPasswords)
{
    for (bool outOfBand : {false, true}) {
        SCOPED_TRACE(outOfBand ? "out-of-band" : "in-band");
        StateTestJob job;
        setMode(job, outOfBand);
        // Started before execute(), so that it covers the reply as well as the request.
        core_testing::LogCapture log;
        QuiesceForMevSnapshot state(job.controller());
        ASSERT_TRUE(state.execute().isUnset());
        job.link().nextReply();
        // The wrong request still sets the password before the job fails.
        state.onInput(job.link().messenger(), "<backup-cleanup sapdbpassword=\"hana\"/>", 0, 0);
        // The password is stored although the request is refused with 5014, so reading it cannot
        // depend on the request's name.
        EXPECT_EQ(5014, job.controller().stateResults.back().getErrorCode());
        EXPECT_EQ("hana", job.controller().getSapDbPassword());
        // The failure reply bears the name of the request the state was waiting for, not of the
        // one it got.
        EXPECT_EQ("backup-unfreeze", [&] {
            XmlCommand failure;
            failure.parse(job.link().nextReply());
            return failure.name;
        }());
        const std::string text = log.text();
        EXPECT_EQ(outOfBand, text.find("QuiesceForMevSnapshot: Sending XML response") != std::string::npos);
        EXPECT_EQ(outOfBand, text.find("QuiesceForMevSnapshot: Received MEV engine request") != std::string::npos);
        // Holds in both modes: the in-band job logs neither message, and the out-of-band job must
        // log the request without the password.
        EXPECT_EQ(std::string::npos, text.find("hana"));
    }
}

// The state fails in the copy and notifyQuit() then ends the job. Whether the abort is due depends
// on the thaw having run, not on super-scripts: the frozen rows end with 4, while the thawed row
// ends with 2 and gets no 4.
TEST(QuiesceForMevSnapshotTest, AFailedJobAbortsTheApplicationScriptsFreezeEvenWithSuperScripts)
{
    struct Case {
        const char* name;
        bool outOfBand; // out-of-band with lvmcbt runs the thaw script in this state
        bool superScripts;
        std::vector<int> scripts; // the application-script runs, the abort's included
    } cases[] = {
        {"frozen, super-scripts", false, true, {1, 4}},
        {"frozen, no super-scripts", false, false, {1, 4}},
        {"thawed, super-scripts", true, true, {1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StateTestJob job;
        setMode(job, c.outOfBand);
        // Matters just for the out-of-band row, where it brings the thaw script forward to before
        // syncStagingVolumes, the step that fails. The in-band rows are still frozen at that
        // point.
        job.controller().useLvmCbt_ = true;
        job.controller().scriptExecutor().enabled = c.superScripts;
        // The snapshot goes well; the copy fails.
        job.service(0).setCode("syncStagingVolumes", 5061);
        QuiesceForMevSnapshot state(job.controller());
        ASSERT_EQ(5061, state.execute().getErrorCode());
        // The abort belongs to the end of the job, not to the state, so it has to be triggered
        // here after execute() has failed.
        job.controller().notifyQuit(5061);
        EXPECT_EQ(c.scripts, job.controller().applicationScripts);
        // The super-script abort follows its own switch: it is the last one run when super-scripts
        // are enabled, even in the row that has already thawed.
        EXPECT_EQ(c.superScripts, job.controller().superScripts.back() == "abort");
    }
}

} // namespace
