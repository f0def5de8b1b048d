/*
 * Checks PrepareForMevSnapshot in both of its halves: the preparation done by execute(), and the
 * handling of the request that arrives through onInput(). The first half runs the init script, the
 * staging volumes and the applications in turn, stops at the first failure and replies with
 * backup-prepare. On success the state stays unset and waits, so the tests call onInput() after
 * execute() and read the first reply in between. The request then brings passwords and freeze
 * settings for single staging volumes, and the passwords must stay out of the log.
 */
#include "hostagents/zurozira/jobs/backup/prepare_for_mev_snapshot.h"

#include "hostagents/zurozira/common/connector_script_executor.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/jobs/backup/testing/state_test_job.h"
#include "hostagents/zurozira/model/backup_staging_volume.h"
#include "hostagents/zurozira/model/backup_volume_set_impl.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using backup_testing::StateTestJob;

namespace {

// The "before" paths are markers: finding one later proves that a request left the field alone.
// Index file list and flags are not set here, so they start from their defaults.
std::shared_ptr<BackupVolumeSetImpl> volumeSet(const std::string& uuid, const std::vector<std::string>& staging)
{
    auto set = std::make_shared<BackupVolumeSetImpl>();
    set->setUuid(uuid);
    for (const std::string& name : staging) {
        auto volume = std::make_shared<BackupStagingVolume>();
        volume->setUuid(name);
        StagingVolumeDetails details;
        // The UUID goes on the details as well as on the volume, since detailsOf looks it up
        // there.
        details.setUuid(name);
        details.setChangeLogFilePath("C:\\before\\" + name);
        details.setFilerPath("filer:/before");
        volume->setStagingVolumeDetails(details);
        set->addStagingVolume(volume);
    }
    return set;
}

// Returns a copy taken when called, so it has to be called again after a request to see new
// values. An unknown UUID marks the test as failed but lets it go on with default details.
StagingVolumeDetails detailsOf(const std::vector<std::shared_ptr<BackupVolumeSetImpl>>& sets, const std::string& uuid)
{
    for (const auto& set : sets) {
        std::vector<StagingVolumeDetails> all;
        set->getStagingVolumeDetails(all);
        for (const StagingVolumeDetails& each : all)
            if (each.getUuid() == uuid)
                return each;
    }
    ADD_FAILURE() << "no staging volume " << uuid;
    return StagingVolumeDetails();
}

// The journal shows where the state stopped. With initCode 162 it holds "script init" alone; with
// super-scripts enabled that entry is missing and the work starts at the staging volumes. The
// failing step itself is still recorded, because it was called.
TEST(PrepareForMevSnapshotTest, TheInitScriptThenTheStagingVolumesThenTheApplicationsEachOnlyAfterSuccess)
{
    struct Case {
        const char* name;
        bool superScripts;
        int initCode;
        const char* failingStep;
        int code;
        std::vector<std::string> journal;
    } cases[] = {
        {"all well", false, 0, nullptr, 0, {"script init", "prepareStagingVolumes", "prepareApplications"}},
        {"super-scripts replace the init script",
         true,
         0,
         nullptr,
         0,
         {"prepareStagingVolumes", "prepareApplications"}},
        {"the init script fails", false, 162, nullptr, 162, {"script init"}},
        {"the staging volumes fail", false, 0, "prepareStagingVolumes", 5091, {"script init", "prepareStagingVolumes"}},
        {"the applications fail",
         true,
         0,
         "prepareApplications",
         5030,
         {"prepareStagingVolumes", "prepareApplications"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StateTestJob job;
        job.controller().scriptExecutor().enabled = c.superScripts;
        if (c.initCode)
            job.controller().scriptCodes[BackupController::kPersonalityInit] = c.initCode;
        if (c.failingStep)
            job.service(0).setCode(c.failingStep, c.code);
        PrepareForMevSnapshot state(job.controller());
        ExecutionResult result = state.execute();
        EXPECT_EQ(c.code, result.getErrorCode());
        EXPECT_EQ(c.code != 0, result.isFailed());
        // The heartbeat timer exists just while the state waits for the next request, so a failed
        // state must have none.
        EXPECT_EQ(c.code == 0, state.heartbeatTimer() != nullptr);
        EXPECT_EQ(c.journal, job.journal());
        XmlCommand reply;
        reply.parse(job.link().nextReply());
        EXPECT_EQ("backup-prepare", reply.name);
        EXPECT_EQ(c.code == 0 ? "OK" : "failed", reply.getAttribute("value"));
        EXPECT_EQ(c.code == 0 ? "" : std::to_string(c.code), reply.getAttribute("errorcode"));
    }
}

// Entries are matched by the staging volume's UUID and not by that of its volume set: S1 and S2
// share set "A", yet an entry for S1 must not touch S2.
TEST(PrepareForMevSnapshotTest, EachFreezeEntryGoesToTheStagingVolumesOfItsComponentOnly)
{
    StateTestJob job;
    const std::vector<std::shared_ptr<BackupVolumeSetImpl>> sets = {volumeSet("A", {"S1", "S2"}),
                                                                    volumeSet("B", {"S3", "S4"})};
    for (const auto& set : sets)
        job.controller().addVolumeSet(set);
    // An earlier value, to show that the request's password replaces it.
    job.controller().setSapDbPassword("old");
    PrepareForMevSnapshot state(job.controller());
    // Unset means the state has done its preparation and waits; onInput() below plays the
    // appliance's answer.
    ASSERT_TRUE(state.execute().isUnset());
    job.link().nextReply();

    // S1 appears twice, the second time in another group and under a different element name, so
    // neither the group nor the name matters. The entry with the empty UUID belongs to no volume
    // and must change nothing. "TRUE" and "yes" are there to show that flags are set by the exact
    // text "true".
    state.onInput(job.link().messenger(),
                  "<backup-freeze sapdbpassword=\"hana\" jovpassword=\"j0v\"><appcomponents>"
                  "<appcomponent compuuid=\"S1\" changelogfilepath=\"C:\\log\\s1\" indexfilelist=\"C:\\idx\\s1\" "
                  "filerpath=\"filer:/s1\" copyacls=\"true\" restartedjob=\"true\" fullbackup=\"true\"/>"
                  "<appcomponent compuuid=\"S3\" indexfilelist=\"C:\\idx\\s3\" copyacls=\"TRUE\" fullbackup=\"yes\"/>"
                  "<appcomponent compuuid=\"\" indexfilelist=\"C:\\idx\\none\" restartedjob=\"true\"/>"
                  "</appcomponents><appcomponents><anyname compuuid=\"S1\" copyacls=\"false\"/></appcomponents>"
                  "</backup-freeze>",
                  0, 0);
    ASSERT_FALSE(job.controller().stateResults.empty());
    EXPECT_TRUE(job.controller().stateResults.back().isSuccess());
    EXPECT_EQ("hana", job.controller().getSapDbPassword());
    EXPECT_EQ("j0v", job.controller().getJovPassword());

    // S1: the second entry keeps the change log, the filer path and copy ACLs, and resets the rest.
    StagingVolumeDetails s1 = detailsOf(sets, "S1");
    // The second entry has no changelogfilepath, and a missing path keeps the earlier one, whereas
    // a missing indexfilelist empties the list.
    EXPECT_EQ("C:\\log\\s1", s1.getChangeLogFilePath());
    EXPECT_EQ("", s1.getIndexFileList());
    EXPECT_EQ("filer:/s1", s1.getFilerPath());
    // Stays true although the second entry says "false": copyacls can be switched on by an entry
    // but not off. The other two flags follow the latest entry and fall back to false.
    EXPECT_TRUE(s1.getCopyAcls());
    EXPECT_FALSE(s1.getRestartedJob());
    EXPECT_FALSE(s1.getFullBackup());

    StagingVolumeDetails s3 = detailsOf(sets, "S3");
    // S3's entry names neither path, so both markers from volumeSet survive.
    EXPECT_EQ("C:\\before\\S3", s3.getChangeLogFilePath());
    EXPECT_EQ("C:\\idx\\s3", s3.getIndexFileList());
    EXPECT_EQ("filer:/before", s3.getFilerPath());
    EXPECT_FALSE(s3.getCopyAcls());
    EXPECT_FALSE(s3.getFullBackup());

    // S2 and S4 are neighbours of the addressed volumes in their sets, and had no entry of their
    // own.
    for (const char* untouched : {"S2", "S4"}) {
        StagingVolumeDetails d = detailsOf(sets, untouched);
        EXPECT_EQ(std::string("C:\\before\\") + untouched, d.getChangeLogFilePath()) << untouched;
        EXPECT_EQ("", d.getIndexFileList()) << untouched;
        EXPECT_FALSE(d.getRestartedJob()) << untouched;
    }
}

TEST(PrepareForMevSnapshotTest, PasswordsNeverReachTheLogWhateverTheRequest)
{
    // The second name is not the request this state waits for. It must be masked too, because the
    // text is logged either way.
    for (const char* name : {"backup-freeze", "backup-cleanup"}) {
        SCOPED_TRACE(name);
        StateTestJob job;
        PrepareForMevSnapshot state(job.controller());
        ASSERT_TRUE(state.execute().isUnset());
        job.link().nextReply();
        core_testing::LogCapture log;
        state.onInput(job.link().messenger(),
                      std::string("<") + name + " sapdbpassword=\"s3cr3t,x\" jovpassword=\"Pa55\" note=\"kept\"/>", 0,
                      0);
        const std::string text = log.text();
        // Proves that the request was logged at all; without it the three checks below would pass
        // on an empty log.
        EXPECT_NE(std::string::npos, text.find("kept"));
        EXPECT_EQ(std::string::npos, text.find("s3cr3t"));
        // The password contains a comma, so this catches masking that stops at the comma and
        // leaves the tail readable.
        EXPECT_EQ(std::string::npos, text.find(",x"));
        EXPECT_EQ(std::string::npos, text.find("Pa55"));
    }
}

} // namespace
