/*
 * Executes PreFinishMevBackup against a recording job and checks the order of its work, the
 * backup-cleanup reply and the wait that follows. The fini script comes first, and its failure
 * stops the state before the cleanup. A cleanup code of 5092 does not fail the job but travels as
 * an alert on an OK reply, while 5040 does fail it.
 */
#include "hostagents/zurozira/jobs/backup/pre_finish_mev_backup.h"

#include "hostagents/zurozira/common/connector_script_executor.h"
#include "hostagents/zurozira/common/error_catalogue.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/jobs/backup/testing/state_test_job.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using backup_testing::StateTestJob;
using Steps = std::vector<std::string>;

namespace {

TEST(PreFinishMevBackupTest, TheFiniScriptThenTheCleanupAndAnUndeletedSnapshotIsOnlyAnAlert)
{
    // The rows set the two codes independently. With finiCode 9 the journal ends after "script
    // fini"; with cleanupCode 5092 both steps run, the state's own code stays 0 and alerted is
    // true.
    struct Case {
        const char* name;
        bool superScripts;
        int finiCode;
        int cleanupCode;
        Steps steps;
        int code;     // of the state: 0 while it waits
        bool alerted; // the reply carries the alert
    } cases[] = {
        {"all well", false, 0, 0, {"script fini", "cleanupPostSnapshot"}, 0, false},
        {"super-scripts still run the fini script", true, 0, 0, {"script fini", "cleanupPostSnapshot"}, 0, false},
        {"the fini script fails: no cleanup", false, 9, 0, {"script fini"}, 9, false},
        {"the cleanup fails", false, 0, 5040, {"script fini", "cleanupPostSnapshot"}, 5040, false},
        {"snapshots left behind", false, 0, 5092, {"script fini", "cleanupPostSnapshot"}, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StateTestJob job;
        job.controller().scriptExecutor().enabled = c.superScripts;
        if (c.finiCode)
            job.controller().scriptCodes[BackupController::kPersonalityFini] = c.finiCode;
        if (c.cleanupCode)
            job.service(0).setCode("cleanupPostSnapshot", c.cleanupCode);
        PreFinishMevBackup state(job.controller());
        ExecutionResult result = state.execute();
        EXPECT_EQ(c.code, result.getErrorCode());
        EXPECT_EQ(c.code != 0, result.isFailed());
        EXPECT_EQ(c.steps, job.journal());
        // Two journal entries mean the cleanup ran. It must have been called once, with option 0.
        if (c.steps.size() > 1) {
            EXPECT_EQ(std::vector<int32_t>{0}, job.service(0).cleanupOptions());
        }
        XmlCommand reply;
        reply.parse(job.link().nextReply());
        EXPECT_EQ("backup-cleanup", reply.name);
        EXPECT_EQ(c.code == 0 ? "OK" : "failed", reply.getAttribute("value"));
        EXPECT_EQ(c.code == 0 ? "" : std::to_string(c.code), reply.getAttribute("errorcode"));
        EXPECT_EQ(c.alerted ? "5092" : "", reply.getAttribute("alertcode"));
        EXPECT_EQ(c.alerted ? getErrorMessage(5092) : "", reply.getAttribute("alertmessage"));
        // An alert must not look like an error, so both ordinary message attributes stay empty.
        if (c.alerted) {
            EXPECT_EQ("", reply.getAttribute("message"));
            EXPECT_EQ("", reply.getAttribute("errormessage"));
        }
        if (c.code != 0)
            continue;
        // It waits for "backup-finish", whose reply is the next state's.
        ASSERT_NE(nullptr, state.heartbeatTimer());
        // The request completes the state with success but sends nothing, which the "(none)" below
        // confirms.
        state.onInput(job.link().messenger(), "<backup-finish/>", 0, 0);
        ASSERT_FALSE(job.controller().stateResults.empty());
        EXPECT_TRUE(job.controller().stateResults.back().isSuccess());
        EXPECT_EQ("(none)", job.sentSinceLastRead());
    }
}

} // namespace
