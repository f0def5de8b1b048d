// The post-restore step: an in-band restore in place restarts the stopped diskgroups (srvctl stand-in) and finds
// each database's archive-log mount in the pending table.
#include "hostagents/zurozira/oracle/oracle_backup_metadata.h"
#include "hostagents/zurozira/oracle/oracle_restore_service.h"
#include "hostagents/zurozira/session/execution_result.h"
#include "hostagents/zurozira/session/session_context.h"
#include "asm_host.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

// Names two disk groups, DATA then FRA, which is where the two starts expected of an in-band
// restore come from. Every service built by the fixture gets this same request, so a case that
// expects no start shows that the operation or the movement mode decided it, not the request.
const char* const kDiskgroupRequest =
    "<restore-init><hostObjectMetadata><backupHost><applicationsAndVolumesets><volumeSets><volumeSet>"
    "<stagingVolumeGroup><stagingVolume><protectableEntities>"
    "<entity entityDescription=\"Diskgroup\" entityName=\"DATA\"/>"
    "<entity entityDescription=\"Diskgroup\" entityName=\"FRA\"/>"
    "</protectableEntities></stagingVolume></stagingVolumeGroup></volumeSet></volumeSets>"
    "</applicationsAndVolumesets></backupHost></hostObjectMetadata></restore-init>";

class OraclePostRestoreTest : public oracle_testing::AsmHost {
protected:
    // The pending table is static and outlives each test, so both SIDs are erased here as well. A
    // test that stops halfway then leaves no mount that could turn a later test's expected failure
    // into a success.
    void TearDown() override
    {
        for (const char* sid : {"ORCL", "TEST"})
            OracleRestoreService::pendingMountPoints.erase(sid);
        AsmHost::TearDown();
    }
    // Builds a service for the two databases ORCL and TEST, in that order; the cases that speak of
    // the first and the second database depend on it. A failed initialization is reported by
    // EXPECT_EQ, but the service is still returned and the test goes on with it.
    std::unique_ptr<OracleRestoreService> service(int32_t operation, int32_t movement, const std::string& options)
    {
        auto made = std::make_unique<OracleRestoreService>(nullptr, &session_);
        made->setOperationType(operation);
        made->setDataMovementMode(movement);
        made->setBackupMetadata(kDiskgroupRequest);
        made->setRestoreOptions(options);
        RestoreService::OpenFiles files;
        // Each database gets an in-memory file such as rman_ORCL.conf, holding metadata in which
        // only the SID was set.
        for (const char* sid : {"ORCL", "TEST"}) {
            OracleBackupMetadata metadata;
            metadata.setSid(sid);
            std::string text;
            metadata.toXml(text);
            files[std::string("rman_") + sid + ".conf"] = std::make_shared<std::stringstream>(text);
        }
        ExecutionResult result;
        EXPECT_EQ(made->initializeRestoreTargets_Impl(result,
                                                      "<applications><application type=\"Oracle\" name=\"ORCL\"/>"
                                                      "<application type=\"Oracle\" name=\"TEST\"/></applications>",
                                                      {}, {}, files),
                  0);
        return made;
    }
    // Picks the disk group starts out of the recorded commands and keeps each line from its [-g]
    // on, so a start of DATA becomes "[-g] [DATA]". A start line without [-g] would make substr
    // throw.
    std::vector<std::string> diskgroupStarts() const
    {
        std::vector<std::string> starts;
        std::istringstream lines(record());
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("run srvctl ", 0) == 0 && line.find("[start] [diskgroup]") != std::string::npos)
                starts.push_back(line.substr(line.find("[-g]")));
        return starts;
    }

    SessionContext session_;
};

TEST_F(OraclePostRestoreTest, StepsOfTheTable)
{
    using Pending = std::vector<std::pair<std::string, std::string>>;
    // The code is what the post-restore step returns. The starts must match exactly and in order,
    // while the logged and notLogged texts are only searched for as parts of the log.
    struct Case {
        const char* name;
        int32_t operation;
        int32_t movement;
        std::string options;
        Pending pending;
        int code;
        std::vector<std::string> starts;
        std::vector<std::string> logged;
        std::vector<std::string> notLogged;
    };
    const std::vector<std::string> both = {"[-g] [DATA]", "[-g] [FRA]"};
    // The last three cases fix the order of steps. Code 5037 for the lacking OS user comes with
    // both starts done, so the groups start before the user is checked. A mount pending for ORCL
    // alone is enough for both databases, but one for TEST alone fails with 1134 at ORCL, before
    // TEST is reached.
    const std::vector<Case> cases = {
        {"a mount logs two lines",
         RestoreService::kOperationMount,
         RestoreService::kOutOfBand,
         "username#oracle",
         {},
         0,
         {},
         {"process application post restore \n", "process application post restore completed"},
         {"RESTOREOPTIONS"}},
        {"out of band in place reads no option",
         RestoreService::kOperationRestoreInPlace,
         RestoreService::kOutOfBand,
         "",
         {},
         0,
         {},
         {"Oracle Restore operation OUTOFBAND, post restore"},
         {"RESTOREOPTIONS", "not provided"}},
        {"in band without an OS user, after the diskgroups start",
         RestoreService::kOperationRestoreInPlace,
         RestoreService::kInBand,
         "recover#yes",
         Pending{{"ORCL", "D:\\arch_"}},
         5037,
         both,
         {"Oracle OS user is not provided"},
         {}},
        {"a pending mount of the first database serves both",
         RestoreService::kOperationRestoreInPlace,
         RestoreService::kInBand,
         "username#oracle",
         Pending{{"ORCL", "D:\\arch_"}},
         0,
         both,
         {"restore 2 INBAND databases", "Inband archivelog mount: D:\\arch_"},
         {"can not recover"}},
        {"a pending mount only for the second fails at the first",
         RestoreService::kOperationRestoreInPlace,
         RestoreService::kInBand,
         "username#oracle",
         Pending{{"TEST", "D:\\arch_"}},
         1134,
         both,
         {"failed to get archivelog mountpoint for ORCL"},
         {"restore INBAND database TEST"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        // The record of commands grows over all cases of this test, so only starts after this
        // count belong to the current case. The fourth case finds two from the third and compares
        // the elements from index 2 on.
        const size_t startsBefore = diskgroupStarts().size();
        for (const auto& [sid, place] : c.pending)
            OracleRestoreService::pendingMountPoints.put(sid, place);
        auto restore = service(c.operation, c.movement, c.options);
        ExecutionResult result;
        EXPECT_EQ(restore->processApplicationsPostRestore_Impl(result), c.code);
        // The failure travels in the return value alone: even with 5037 or 1134 the result object
        // keeps error code 0.
        EXPECT_EQ(result.getErrorCode(), 0);
        const std::vector<std::string> all = diskgroupStarts();
        EXPECT_EQ(std::vector<std::string>(all.begin() + startsBefore, all.end()), c.starts);
        for (const std::string& text : c.logged)
            EXPECT_NE(log_.text().find(text), std::string::npos) << text << "\n" << log_.text();
        for (const std::string& text : c.notLogged)
            EXPECT_EQ(log_.text().find(text), std::string::npos) << text << "\n" << log_.text();
        // A case that fails may leave its entry behind. The last case needs ORCL to have none, so
        // the table is emptied after each round.
        for (const char* sid : {"ORCL", "TEST"})
            OracleRestoreService::pendingMountPoints.erase(sid);
    }
}

// The mount serves one run only. The second call on the same service finds no entry for ORCL and
// fails with 1134, so the service does not remember the place either.
TEST_F(OraclePostRestoreTest, AReadPendingMountIsErased)
{
    OracleRestoreService::pendingMountPoints.put("ORCL", "D:\\arch_");
    auto restore = service(RestoreService::kOperationRestoreInPlace, RestoreService::kInBand, "username#oracle");
    ExecutionResult result;
    EXPECT_EQ(restore->processApplicationsPostRestore_Impl(result), 0);
    std::string left;
    EXPECT_FALSE(OracleRestoreService::pendingMountPoints.find("ORCL", left)) << left;
    EXPECT_EQ(restore->processApplicationsPostRestore_Impl(result), 1134);
}

} // namespace
