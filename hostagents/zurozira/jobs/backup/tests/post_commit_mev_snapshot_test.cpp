/*
 * Runs PostCommitMevSnapshot once per combination of data movement mode and script settings, and
 * compares the job's journal with the expected thaw steps. The state unfreezes file systems and
 * then applications, unless an out-of-band job with lvmcbt did so while quiescing. Its reply is
 * named backup-unfreeze.
 */
#include "hostagents/zurozira/jobs/backup/post_commit_mev_snapshot.h"

#include "hostagents/zurozira/common/connector_script_executor.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/jobs/backup/testing/state_test_job.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using backup_testing::StateTestJob;
using Steps = std::vector<std::string>;

namespace {

TEST(PostCommitMevSnapshotTest, EveryJobThawsOnceAndTheThawScriptRunsOnlyInBandWithoutSuperScripts)
{
    const Steps unfreeze = {"unfreezeFilesystems", "unfreezeApplications"};
    struct Case {
        const char* name;
        bool outOfBand;
        bool lvmCbt;
        bool superScripts;
        // Null when no step is made to fail; the row's code is then 0.
        const char* failingStep;
        Steps steps;
        int code;
    } cases[] = {
        {"in-band", false, false, false, nullptr, {"unfreezeFilesystems", "unfreezeApplications", "script thaw"}, 0},
        {"in-band with super-scripts", false, false, true, nullptr, unfreeze, 0},
        {"out-of-band with lvmcbt: thawed already", true, true, false, nullptr, {}, 0},
        {"out-of-band: the thaw script ran already", true, false, false, nullptr, unfreeze, 0},
        {"the thaw fails: no thaw script", false, false, false, "unfreezeApplications", unfreeze, 5048},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StateTestJob job;
        job.controller().setDataMovementMode(c.outOfBand ? BackupController::kDataMovementOutOfBand
                                                         : BackupController::kDataMovementInBand);
        job.controller().useLvmCbt_ = c.lvmCbt;
        job.controller().scriptExecutor().enabled = c.superScripts;
        // Starts as if the freeze script had run, so the check below can see whether the state
        // cleared the mark.
        job.controller().setFrozenByScript(true);
        if (c.failingStep)
            job.service(0).setCode(c.failingStep, c.code);
        job.controller().addEvent({3, 1, "kept for the next reply"});
        PostCommitMevSnapshot state(job.controller());
        ExecutionResult result = state.execute();
        EXPECT_EQ(c.code, result.getErrorCode());
        EXPECT_EQ(c.steps, job.journal());
        // Only a thaw script that ran in this state clears the mark. The test for empty comes
        // first because back() needs an element.
        EXPECT_EQ(c.steps.empty() || c.steps.back() != "script thaw", job.controller().isFrozenByScript());
        XmlCommand reply;
        reply.parse(job.link().nextReply());
        EXPECT_EQ("backup-unfreeze", reply.name);
        EXPECT_EQ(c.code == 0 ? "OK" : "failed", reply.getAttribute("value"));
        EXPECT_EQ(nullptr, reply.findChild("events"));
        // The event is absent from this reply and still stored on the controller, ready for a
        // later one.
        EXPECT_EQ(1u, job.controller().getJobEvents().size());
    }
}

} // namespace
