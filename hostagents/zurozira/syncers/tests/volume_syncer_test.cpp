/*
 * Runs volume syncers against a scripted disk manager and staging volume, then checks the journal
 * of operations and the execution result. A test adjusts the values from setup(), builds the
 * syncer with makeSyncer and, where it needs a run, drives it with runToEnd. The journal has two
 * uses: it records the calls in order, and failWith makes a named call answer with an error code.
 * The main test is a table of step orders and outcomes. The others cover the choice of mount
 * point, the texts left after a run, option lookups, and the state before a run.
 */
#include "hostagents/zurozira/syncers/volume_syncer.h"

#include "hostagents/zurozira/syncers/testing/syncer_host.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using syncers_testing::kJobName;
using syncers_testing::TestSmartSyncer;
using syncers_testing::TestSyncerSetup;

class VolumeSyncerTest : public syncers_testing::SyncerHost {
protected:
    // The journal's operations (first word of each line), in order.
    std::vector<std::string> operations()
    {
        // The first word ends at the first blank, so "unmountMntpt M:\staging all=1 force=0"
        // becomes "unmountMntpt". A line without a blank is kept whole, because find then gives
        // npos and substr takes the rest.
        std::vector<std::string> out;
        for (const std::string& call : journal_.calls())
            out.push_back(call.substr(0, call.find(' ')));
        return out;
    }
};

// One row of the step table. The two callbacks exist because some things must be changed before
// the syncer is built and others can only be set on the built object.
struct OrderCase {
    const char* name;
    // Runs before makeSyncer, so changes to the setup values, the manager or the staging volume
    // are in place when the syncer is built.
    std::function<void(VolumeSyncerTest&, TestSyncerSetup&)> arrange;
    // Runs on the built syncer just before the run, after syncAnswer has been set to 0, so it can
    // override that answer.
    std::function<void(TestSmartSyncer&)> configure;
    std::vector<std::string> operations;
    // The expected outcome. It also decides the expected status: 0 requires success, and any other
    // code requires failure.
    int32_t code;
};

// The full sequence for a volume that has to be mounted and put back. It is also expected when
// finish fails or the copy throws, since neither of these cuts the clean-up short.
const std::vector<std::string> kWholeRun = {
    "prepare",      "getBackupStagingMountPoint", "prepareForMount", "mountDev", "sync",
    "unmountMntpt", "releaseMountPoint",          "finish"};
// The path must be the one the loop gives to stagingMountPoint. With a different path the scripted
// failure would name a call that the run does not make.
const char* const kFailedUnmount = "unmountMntpt M:\\staging all=1 force=0";

TEST_F(VolumeSyncerTest, StepsRunInOrderAndTheFirstFailureIsTheOutcome)
{
    auto none = [](VolumeSyncerTest&, TestSyncerSetup&) {};
    const OrderCase cases[] = {
        {"every step succeeds", none, [](TestSmartSyncer&) {}, kWholeRun, 0},
        {"a failed prepare runs nothing else", none, [](TestSmartSyncer& s) { s.prepareCode = 7; }, {"prepare"}, 7},
        {"no mount point from the disk manager still finishes",
         [](VolumeSyncerTest& t, TestSyncerSetup&) {
             // The code scripted here comes out unchanged as 5200. Without a mount point there is
             // nothing to copy to or unmount, so only finish follows.
             t.journal_.failWith(std::string("getBackupStagingMountPoint requested= staging= job=") + kJobName +
                                     " volume=staging-0001",
                                 5200);
         },
         [](TestSmartSyncer&) {},
         {"prepare", "getBackupStagingMountPoint", "finish"},
         5200},
        {"no free mount point gives 5054",
         [](VolumeSyncerTest& t, TestSyncerSetup&) {
             // An empty answer from the manager is not an error in itself: the syncer then asks
             // for the next free mount point, which the expected operations show as an extra call.
             t.manager_->stagingMountPoint.clear();
             // The 9 scripted here is not the outcome. The syncer reports its own code, 5054, when
             // this fallback fails.
             t.journal_.failWith(std::string("getNextFreeMountPoint job=") + kJobName, 9);
         },
         [](TestSmartSyncer&) {},
         {"prepare", "getBackupStagingMountPoint", "getNextFreeMountPoint", "finish"},
         5054},
        {"an unknown staging volume gives -1",
         [](VolumeSyncerTest&, TestSyncerSetup& s) { s.stagingUuid = "staging-unknown"; },
         [](TestSmartSyncer&) {},
         {"prepare", "finish"},
         -1},
        {"a failed copy still unmounts and finishes and its code wins over theirs",
         [](VolumeSyncerTest& t, TestSyncerSetup&) { t.journal_.failWith(kFailedUnmount, 4); },
         [](TestSmartSyncer& s) {
             // Three failures meet in one run: 5078 from the copy, 4 from the unmount and 3 from
             // finish. The earliest one, 5078, must be reported, and releaseMountPoint must be
             // missing because the unmount failed.
             s.syncAnswer = 5078;
             s.finishCode = 3;
         },
         {"prepare", "getBackupStagingMountPoint", "prepareForMount", "mountDev", "sync", "unmountMntpt", "finish"},
         5078},
        {"a failed unmount keeps the mount point and still finishes",
         [](VolumeSyncerTest& t, TestSyncerSetup&) { t.journal_.failWith(kFailedUnmount, 4); },
         [](TestSmartSyncer&) {},
         {"prepare", "getBackupStagingMountPoint", "prepareForMount", "mountDev", "sync", "unmountMntpt", "finish"},
         5058},
        {"a failed finish is the outcome", none, [](TestSmartSyncer& s) { s.finishCode = 11; }, kWholeRun, 11},
        {"an already mounted staging volume is left as it was, even when unmounting is asked",
         [](VolumeSyncerTest& t, TestSyncerSetup&) { t.stagingVolume_->setMountPoint("S:\\mounted"); },
         [](TestSmartSyncer&) {},
         {"prepare", "sync", "finish"},
         0},
        {"no unmount flushes and leaves the volume mounted",
         [](VolumeSyncerTest&, TestSyncerSetup& s) { s.noUnmount = true; },
         [](TestSmartSyncer&) {},
         {"prepare", "getBackupStagingMountPoint", "prepareForMount", "mountDev", "sync", "syncVolume", "finish"},
         0},
        {"an exception in prepare fails the step with 5000",
         none,
         [](TestSmartSyncer& s) { s.throwingStep = "prepare"; },
         {"prepare"},
         5000},
        {"an exception in the copy fails it with 5000 and the volume is still put back", none,
         [](TestSmartSyncer& s) { s.throwingStep = "sync"; }, kWholeRun, 5000},
    };
    // The cases share the fixture's journal, manager and staging volume, so whatever a case may
    // change is put back at the start or the end of each pass.
    for (const OrderCase& c : cases) {
        SCOPED_TRACE(c.name);
        journal_.clear();
        // One case empties this answer, so it is set again before each arrange.
        manager_->stagingMountPoint = "M:\\staging";
        // Undoes the case that mounts the volume at S:\mounted. A mount point left over would make
        // the following cases skip the mount and unmount steps.
        stagingVolume_->setMountPoint("");
        stagingVolume_->clearMountPoints();
        TestSyncerSetup values = setup();
        // Must come before makeSyncer, which takes the values that arrange may change.
        c.arrange(*this, values);
        auto syncer = makeSyncer(values);
        syncer->syncAnswer = 0;
        c.configure(*syncer);
        runToEnd(*syncer);
        EXPECT_EQ(operations(), c.operations);
        ExecutionResult result = syncer->getExecutionResult();
        EXPECT_EQ(result.getErrorCode(), c.code);
        EXPECT_EQ(result.getStatus(), c.code == 0 ? ExecutionResult::kStatusSuccess : ExecutionResult::kStatusFailed);
        // The next case starts without this one's failures.
        journal_.failWith(kFailedUnmount, 0);
        // All the scripted calls are reset whichever case has run. A new case that scripts a
        // failure of another call needs its own reset here.
        journal_.failWith(std::string("getNextFreeMountPoint job=") + kJobName, 0);
        journal_.failWith(
            std::string("getBackupStagingMountPoint requested= staging= job=") + kJobName + " volume=staging-0001", 0);
    }
    // The log is not replaced inside the loop, so lines written by two different cases can still
    // be found after it.
    EXPECT_TRUE(logged("Failed to find staging volume with uuid staging-unknown"));
    EXPECT_TRUE(logged("VolumeSyncer::svc - the copy step for volume set set-0001 failed: the sync step broke"));
}

// The requested path and the session's staging name are only passed on to the manager. The path it
// answers with is the one that is unmounted and released.
TEST_F(VolumeSyncerTest, MountsAtTheJobsMountPointAndReleasesIt)
{
    session_.setStagingMountName("vol1");
    // Differs from the requested E:\wanted on purpose of the check: the unmount and release lines
    // below show which of the two paths was used.
    manager_->stagingMountPoint = "C:\\Windows\\tal\\Staging_vol1";
    TestSyncerSetup values = setup();
    values.requestedMountPoint = "E:\\wanted";
    auto syncer = makeSyncer(values);
    syncer->syncAnswer = 0;
    EXPECT_EQ(runToEnd(*syncer), 0);
    EXPECT_TRUE(journal_.contains(std::string("getBackupStagingMountPoint requested=E:\\wanted staging=vol1 job=") +
                                  kJobName + " volume=staging-0001"));
    // The manager gave a mount point, so the fallback must not be asked.
    EXPECT_TRUE(journal_.callsStartingWith("getNextFreeMountPoint").empty());
    EXPECT_EQ(journal_.callsStartingWith("unmountMntpt"),
              std::vector<std::string>{"unmountMntpt C:\\Windows\\tal\\Staging_vol1 all=1 force=0"});
    std::vector<std::string> released = journal_.callsStartingWith("releaseMountPoint");
    ASSERT_EQ(released.size(), 1u);
    // rfind with position 0 matches only at the start of the line, so this compares the beginning
    // and leaves the rest of the line open.
    EXPECT_EQ(released[0].rfind(
                  std::string("releaseMountPoint C:\\Windows\\tal\\Staging_vol1 force=true job=") + kJobName, 0),
              0u);
}

// Both runs get the same text from the copy, so the code alone decides whether it remains in the
// result.
TEST_F(VolumeSyncerTest, ASuccessfulRunClearsTheCopysTextsAndAFailedOneKeepsThem)
{
    for (int32_t code : {0, 5078}) {
        SCOPED_TRACE(code);
        // With the volume already mounted, a run consists of prepare, sync and finish, so no mount
        // step can add a text of its own.
        stagingVolume_->setMountPoint("S:\\mounted");
        auto syncer = makeSyncer(setup());
        syncer->syncAnswer = code;
        syncer->syncMessage = "disk full";
        runToEnd(*syncer);
        ExecutionResult result = syncer->getExecutionResult();
        // Code 0 requires an empty message and 5078 requires a text. Only its presence is
        // compared, not its wording.
        EXPECT_EQ(result.getMessage().empty(), code == 0);
        EXPECT_EQ(result.getProgress(), 0);
    }
}

// Covers both families of lookup: getJobOption and getJobOptionList read the job's options alone,
// while getOption and getOptionList look at the applications first and fall back to the job.
TEST_F(VolumeSyncerTest, OptionLookupsPreferTheApplicationsAndJoinTheirLists)
{
    TestSyncerSetup values = setup();
    // Options are name#value pairs separated by "|". In a list value a doubled comma stands for a
    // literal comma and a trailing comma adds no entry, so "a,,b,c," gives "a,b" and "c".
    values.jobOptions = "root#C:\\r|startpaths#job1,job2|only#jobvalue|empty#|commas#a,,b,c,";
    values.applicationOptions = {"startpaths#app1|root#|only#", "startpaths#app2,app3|root#C:\\app"};
    auto syncer = makeSyncer(values);
    EXPECT_EQ(syncer->getJobOption("root"), "C:\\r");
    EXPECT_EQ(syncer->getJobOption("missing"), "");
    EXPECT_EQ(syncer->getOption("root"), "C:\\app"); // the first application with a non-empty value
    // The one application that names this option leaves it empty, which counts as not given, so
    // the job's value is used.
    EXPECT_EQ(syncer->getOption("only"), "jobvalue");
    EXPECT_EQ(syncer->getJobOptionList("startpaths"), (std::vector<std::string>{"job1", "job2"}));
    EXPECT_EQ(syncer->getJobOptionList("commas"), (std::vector<std::string>{"a,b", "c"}));
    // The lists of both applications are joined in order, app1 and then app2 and app3. The job's
    // job1 and job2 are replaced, not added.
    EXPECT_EQ(syncer->getOptionList("startpaths"), (std::vector<std::string>{"app1", "app2", "app3"}));
    EXPECT_EQ(syncer->getOptionList("commas"), (std::vector<std::string>{"a,b", "c"}));
    EXPECT_TRUE(syncer->getOptionList("missing").empty());

    EXPECT_FALSE(syncer->getUseRct());
    syncer->setRctIds("");
    EXPECT_TRUE(syncer->getUseRct());
}

// The syncer is built but not opened, so the result is read before any step has run. Its status is
// then neither success nor failure, although the code is already 0.
TEST_F(VolumeSyncerTest, AFreshSyncerReportsRunningWithNothingCopied)
{
    auto syncer = makeSyncer(setup());
    ExecutionResult result = syncer->getExecutionResult();
    EXPECT_EQ(result.getStatus(), ExecutionResult::kStatusUnset);
    EXPECT_EQ(result.getErrorCode(), 0);
    EXPECT_EQ(result.getBytesCopied(), 0u);
    EXPECT_FALSE(syncer->isStopRequested());
    syncer->requestStop();
    EXPECT_TRUE(syncer->isStopRequested());
}

} // namespace
