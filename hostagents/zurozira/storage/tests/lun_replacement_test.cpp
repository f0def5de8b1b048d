/*
 * Drives a complete LUN replacement, from unmounting the source to labelling the target, against a
 * recording disk manager and a scripted copy. The fixture sets up the host and owns the
 * SyncerScript. ScriptedReplacement swaps in a ScriptedSyncer, which takes its answers from that
 * script and writes back what happened to it. The tests then compare the returned code with the
 * log, the journal of disk calls and the script. The syncer's thread is a real one on real time,
 * while the replacement's waits between polls are read from a fake clock.
 */
#include "hostagents/zurozira/storage/lun_replacement.h"

#include "hostagents/platform/testing/fake_clock.h"
#include "hostagents/zurozira/core/testing/call_journal.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/disk/records/lun_extent.h"
#include "hostagents/zurozira/model/backup_volume_set_factory.h"
#include "hostagents/zurozira/model/backup_volume_set_impl.h"
#include "hostagents/zurozira/session/session_context.h"
#include "hostagents/zurozira/storage/testing/migration_vds_manager.h"
#include "hostagents/zurozira/syncers/volume_syncer.h"
#include "hostagents/zurozira/syncers/testing/syncer_results.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using syncers_testing::failed;
using syncers_testing::finished;
using syncers_testing::running;
using ::testing::Contains;
using ::testing::Not;

// The job's first mount point goes to the source and the second, M:\mp2, to the target. Calls in
// the journal can be assigned to a side by that path.
constexpr const char* kSourceMount = "M:\\mp1";
constexpr const char* kSourceDisk = "\\\\.\\PHYSICALDRIVE4";
constexpr const char* kTargetVolume = "\\\\?\\Volume{7a0e0c7e-0000-0000-0000-000000000005}\\";

// What the copy's syncer answers each poll (the last answer stays), and what became of it.
struct SyncerScript {
    // Any value but 0 is returned by open before a thread is started, which stands for a syncer
    // that does not start.
    int openResult = 0;
    // Needs at least one entry, because the index of the last answer is computed as size() - 1.
    // The default ends the copy successfully at the first poll.
    std::vector<ExecutionResult> polls{finished()};
    // The poll at which the job is cancelled (0: never).
    size_t cancelAtPoll = 0;
    // Borrowed from the fixture. Without it cancelAtPoll has no effect.
    SessionContext* session = nullptr;
    size_t polled = 0;
    size_t applications = 0;
    std::string stagingUuid;
    // Atomic like the two flags below, because the syncer's thread and the thread that runs the
    // replacement share this script: svc reads copyEnded and writes threadEnded.
    std::atomic<bool> stopRequested{false};
    // Set once a poll has answered a finished or failed copy: the thread then ends as a copy would.
    std::atomic<bool> copyEnded{false};
    std::atomic<bool> threadEnded{false};
    bool threadRunningAtRelease = false;
    bool released = false;
};

// A syncer whose thread copies nothing: it runs until it is asked to stop (or a few seconds pass, so that a
// replacement that never asks cannot hang the test) while its results come from the script.
class ScriptedSyncer : public VolumeSyncer {
public:
    ScriptedSyncer(std::shared_ptr<VolumeSet> set, const SyncerVolumeMetadataMap& metadata, SyncerScript& script)
        : VolumeSyncer(std::move(set), metadata, "", "", "", nullptr, false, "", {}), script_(script)
    {
        // The syncer keeps a reference to the script, not a copy, so the test can still read the
        // results after the syncer is destroyed.
        script_.stagingUuid = metadata.getVolumeDetails().getVolUuid();
    }
    ~ScriptedSyncer() override
    {
        // Has to be read before the stop and the wait below, which would bring the count to zero
        // in any case. This way it tells whether the replacement itself had waited for the thread.
        script_.threadRunningAtRelease = thr_count() != 0;
        script_.released = true;
        // svc uses script_ and the overrides of this class, so the thread must be finished here,
        // before the members go and the base destructor runs.
        requestStop();
        wait();
    }

    int open(void*) override
    {
        // activate runs svc on one joinable thread, which is what allows wait to join it later.
        return script_.openResult != 0 ? script_.openResult : activate(THR_NEW_LWP | THR_JOINABLE, 1);
    }
    int svc() override
    {
        // Measured on the real steady clock, as the fixture's fake clock would give no bound on
        // how long the test can take.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // Three ways out: a stop request, a poll that answered the end of the copy, or the
        // five-second limit. The flags are looked at about once a millisecond.
        while (!isStopRequested() && !script_.copyEnded && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Long enough for a replacement that does not wait to go on without this thread.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Set after the pause, so true means that the thread has nothing left to do but return.
        script_.threadEnded = true;
        return 0;
    }
    ExecutionResult getExecutionResult() override
    {
        // Past the end of the script the last answer is repeated. With three entries the polls use
        // indexes 0, 1, 2, 2 and so on; with a single running(10) the copy would go on without
        // end.
        const size_t at = std::min(script_.polled, script_.polls.size() - 1);
        ++script_.polled;
        // polled has already been raised, so a value of 3 cancels during the third poll. That poll
        // still answers from the script, and the replacement has to notice the cancel by itself.
        if (script_.cancelAtPoll != 0 && script_.polled == script_.cancelAtPoll && script_.session)
            script_.session->setCancelled();
        // An unset status means the copy is still going on. Any other status lets svc leave its
        // loop, as a real copy's thread would end by itself.
        if (script_.polls[at].getStatus() != ExecutionResult::kStatusUnset)
            script_.copyEnded = true;
        return script_.polls[at];
    }
    void requestStop() override
    {
        // Both steps are needed: the script's flag is for the test, while svc watches the
        // inherited isStopRequested.
        script_.stopRequested = true;
        VolumeSyncer::requestStop();
    }
    // svc above calls none of these three, so they simply report success.
    int32_t prepare() override { return 0; }
    int32_t finish() override { return 0; }
    int32_t sync() override { return 0; }

private:
    SyncerScript& script_;
};

// Replaces just the creation of the syncer. Everything else, from the mounts to the label, is the
// code under test in LunReplacement.
class ScriptedReplacement : public LunReplacement {
public:
    ScriptedReplacement(SessionContext* session, SyncerScript& script) : LunReplacement(session), script_(script) {}

protected:
    std::unique_ptr<VolumeSyncer> makeSyncer(const std::shared_ptr<BackupVolumeSet>& volumeSet,
                                             const SyncerVolumeMetadataMap& metadata,
                                             const std::vector<std::shared_ptr<Application>>& applications) override
    {
        script_.applications = applications.size();
        // Ownership passes to the replacement, so the moment it lets go of the syncer is recorded
        // by the destructor above.
        return std::make_unique<ScriptedSyncer>(volumeSet, metadata, script_);
    }

private:
    SyncerScript& script_;
};

class LunReplacementTest : public ::testing::Test {
public:
    // Public, so that the table cases (lambdas on the fixture) can arrange the host.
    // A source LUN found as disk 4 whose volume, mounted at the job's first mount point, holds 1000 bytes; a target
    // LUN found as disk 5 whose partition becomes the target volume. Volume sets are the model's own.
    void SetUp() override
    {
        session_.setJobName("Job_159");
        disks_.scannedDisks["SRC"] = kSourceDisk;
        disks_.scannedDisks["TGT"] = "\\\\.\\PHYSICALDRIVE5";
        disks_.volumeUuids[kSourceMount] = "VSOURCE";
        disks_.sizes[kSourceMount] = {1000, 10};
        // The extent covers the 1000 bytes of the volume's size from offset 0, so the whole volume
        // lies on the source LUN.
        disks_.lunExtents[kSourceMount] = {LunExtent("SRC", 0, 1000)};
        FsProp prop;
        prop.fsType = "NTFS";
        disks_.fsProps[kSourceMount] = {prop, kSourceMount};
        disks_.volumeMetadata["VSOURCE"] = "<logicalVolume volName=\"VSOURCE\" fsType=\"NTFS\"/>";
        // Keyed by the source's mount point, because the target's partition is fetched from there:
        // the journal shows fetchPartition M:\mp1.
        disks_.partitionVolumes[kSourceMount] = kTargetVolume;
        disks_.volumeMetadata[kTargetVolume] =
            std::string("<logicalVolume volName=\"") + kTargetVolume + "\" fsType=\"NTFS\"/>";
        // An entry with empty text means a volume without a label. With no entry at all, the label
        // counts as not found and the replacement answers -1.
        disks_.labels[kSourceMount] = "";
        setBackupVolumeSetMaker([this] {
            auto set = std::make_shared<BackupVolumeSetImpl>();
            sets_.push_back(set);
            return set;
        });
        script_.session = &session_;
    }
    // The maker captures this fixture, so it has to be taken back before the fixture is destroyed.
    void TearDown() override { setBackupVolumeSetMaker(nullptr); }

    int replace()
    {
        // A new object for each run, while session, script and host are shared with the test,
        // which can prepare them before and inspect them after.
        ScriptedReplacement replacement(&session_, script_);
        return replacement.replaceLun("SRC", "TGT");
    }
    bool logged(const std::string& text) { return log_.text().find(text) != std::string::npos; }
    std::vector<std::string> calls() const { return journal_.calls(); }
    void fail(const std::string& call, int code)
    {
        journal_.failWith(call, code);
        // Remembered because a failure stays set in the journal until it is overwritten; reset
        // goes through this list to undo it.
        failed_.push_back(call);
    }
    // Back to the host of SetUp for the next case of a table: no failures, nothing recorded, a fresh syncer script.
    void reset()
    {
        // Code 0 makes the call succeed again.
        for (const std::string& call : failed_)
            journal_.failWith(call, 0);
        failed_.clear();
        journal_.clear();
        // Mount points are handed out by counting, so without this the next case would not start
        // at M:\mp1 and the expected calls would not match.
        disks_.mountPointsGiven = 0;
        disks_.labels.clear();
        script_.openResult = 0;
        script_.polls = {finished()};
        script_.polled = 0;
        script_.copyEnded = false;
        script_.released = false;
        sets_.clear();
        // Comes last, since it fills in again what was cleared above, such as the source's label.
        // The captured log is not cleared and keeps growing over the cases of a table.
        SetUp();
    }

    platform::testing::FakeClock clock_;
    core_testing::LogCapture log_;
    core_testing::CallJournal journal_;
    // Built from journal_, which must therefore be declared before it.
    storage_testing::MigrationVdsManager disks_{journal_};
    SessionContext session_;
    SyncerScript script_;
    std::vector<std::shared_ptr<BackupVolumeSet>> sets_;
    std::vector<std::string> failed_;
};

// The journal lines of the two sides' mounts and unmounts.
const std::string kSourceMountCall = "mountDev \\\\.\\PHYSICALDRIVE4 at=M:\\mp1 options= job=Job_159 fs=";
// Cut off inside the volume name, so that a mount of the target is counted whatever its mount
// point, options or file system.
const std::string kTargetMountPrefix = "mountDev \\\\?\\Volume{7a0e0c7e";
const std::string kSourceUnmountCall = "unmountMntpt M:\\mp1 all=1 force=0";
const std::string kTargetUnmountCall = "unmountMntpt M:\\mp2 all=1 force=0";

// The rows follow the order of the steps, so each one shows how far the replacement got. Code 5382
// from unmountLun counts as nothing to unmount and the run goes on to succeed. Most codes are
// passed on as they are, but a target scan failing with 22 is answered with 5046 and a target
// mount failing with 24 with 5056.
TEST_F(LunReplacementTest, EachStepsFailureAnswersItsCodeAndUnmountsOnlyAfterTheCopy)
{
    const struct {
        const char* name;
        std::function<void(LunReplacementTest&)> arrange;
        int code;
        // Empty where no log line is checked, as for the successful case.
        std::string logLine;
        // Whether the source's and the target's mounts were asked for, and both sides unmounted at the end.
        bool sourceMountTried;
        bool targetMountTried;
        bool unmounted;
    } cases[] = {
        {"a source mounted nowhere", [](auto& t) { t.fail("unmountLun SRC", 5382); }, 0, "", true, true, true},
        {"a source that cannot be unmounted", [](auto& t) { t.fail("unmountLun SRC", 87); }, 87,
         "ReplaceLun - Failed to unmount the source lun SRC, error 87", false, false, false},
        {"a source LUN that is not found",
         [](auto& t) { t.fail("scanLun SRC type=0 local= mapped=1 online=1 refresh=1 retries=50", 21); }, 21,
         "ReplaceLun - scanLun failed for source lun SRC, error 21", false, false, false},
        {"no free mount point", [](auto& t) { t.fail("getNextFreeMountPoint job=Job_159", 5054); }, 5054,
         "ReplaceLun - failed to find free mountpoint, 5054", false, false, false},
        {"a source volume that cannot be mounted", [](auto& t) { t.fail(kSourceMountCall, 31); }, 31,
         "ReplaceLun - failed to mount volume \\\\.\\PHYSICALDRIVE4 of source lun, 31", true, false, false},
        {"a source volume that cannot be read", [](auto& t) { t.fail("findVolumeUuid M:\\mp1 forceOob=0", 1117); },
         1117, "ReplaceLun - pc->initialize() failed 1117", true, false, false},
        {"a target LUN that is not found",
         [](auto& t) { t.fail("scanLun TGT type=0 local= mapped=0 online=1 refresh=1 retries=50", 22); }, 5046,
         "ReplaceLun - Failed scanning target lun TGT, err 5046", true, false, false},
        {"a target that cannot be prepared", [](auto& t) { t.fail("fetchPartition M:\\mp1 fix=1", 23); }, 23,
         "ReplaceLun - Failed preparing volumes for target lun TGT, err 23", true, false, false},
        {"a target that cannot be mounted",
         [](auto& t) {
             // Must equal the journal's text exactly for the failure to take effect, including the
             // mount point given twice, the empty job and the file system.
             t.fail("mountDev \\\\?\\Volume{7a0e0c7e-0000-0000-0000-000000000005}\\ at=M:\\mp2,M:\\mp2 "
                    "options= job= fs=NTFS",
                    24);
         },
         5056, "ReplaceLun - Failed mounting volumes for target lun TGT, err 5056", true, true, false},
        {"a syncer that does not start", [](auto& t) { t.script_.openResult = 12; }, 12,
         "ReplaceLun - Failed syncing volumes, err 12 ", true, true, true},
        {"a copy that fails with a code",
         [](auto& t) {
             // Two running answers come first, so the failure arrives at the third poll, when the
             // copy is under way.
             t.script_.polls = {running(10), running(20), failed(5078)};
         },
         5078, "ReplaceLun - Failed syncing volume, err 5078", true, true, true},
        {"a copy that fails without a code",
         [](auto& t) {
             // A failed copy with code 0 must not be answered as success, hence the -1 expected
             // here.
             t.script_.polls = {running(10), failed(0)};
         },
         -1, "ReplaceLun - Failed syncing volume, err -1", true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Has to come before arrange, because it would wipe out the failures and script that the
        // case sets up.
        reset();
        c.arrange(*this);
        EXPECT_EQ(replace(), c.code);
        if (!c.logLine.empty())
            EXPECT_TRUE(logged(c.logLine)) << c.logLine;
        const std::vector<std::string> made = calls();
        EXPECT_EQ(std::count(made.begin(), made.end(), kSourceMountCall), c.sourceMountTried ? 1 : 0);
        // rfind with position 0 can match at the start alone, so this counts the calls beginning
        // with the prefix.
        EXPECT_EQ(std::count_if(made.begin(), made.end(),
                                [](const std::string& call) { return call.rfind(kTargetMountPrefix, 0) == 0; }),
                  c.targetMountTried ? 1 : 0);
        // A failure before the copy leaves the source mounted; the copy's end unmounts both.
        EXPECT_EQ(std::count(made.begin(), made.end(), kSourceUnmountCall), c.unmounted ? 1 : 0);
        if (c.unmounted)
            EXPECT_EQ(std::count(made.begin(), made.end(), kTargetUnmountCall), 1);
    }
}

TEST_F(LunReplacementTest, ACancelDuringTheCopyStopsTheSyncerAndWaitsForItsThreadBeforeUnmounting)
{
    // The one answer repeats for ever, so nothing but the cancel at the third poll can end this
    // copy.
    script_.polls = {running(10)};
    script_.cancelAtPoll = 3;

    EXPECT_EQ(replace(), 5140);

    const std::string log = log_.text();
    // The position is reused as the start of the next search, which proves that the failure was
    // logged after the cancel was noticed.
    const size_t cancel = log.find("ReplaceLun - cancel requested");
    ASSERT_NE(cancel, std::string::npos);
    EXPECT_NE(log.find("ReplaceLun - Failed syncing volume, err 5140", cancel), std::string::npos);
    // The cancel is set during the third poll and no fourth one follows.
    EXPECT_EQ(script_.polled, 3u);
    EXPECT_TRUE(script_.stopRequested);
    EXPECT_TRUE(script_.threadEnded);
    EXPECT_TRUE(script_.released);
    // Taken at the start of the syncer's destructor, before that stops anything, so false means
    // the replacement had already waited for the thread.
    EXPECT_FALSE(script_.threadRunningAtRelease);
    EXPECT_THAT(calls(), Contains(kSourceUnmountCall));
    EXPECT_THAT(calls(), Contains(kTargetUnmountCall));
    // A cancelled copy skips the label step altogether, though both sides are still unmounted.
    EXPECT_THAT(calls(), Not(Contains(::testing::StartsWith("getVolumeLabel"))));
    // Polled once a second on the clock.
    EXPECT_EQ(clock_.sleeps(), std::vector<std::chrono::milliseconds>(3, std::chrono::milliseconds(1000)));
}

// Setting the label is the last step that can fail: the copy has succeeded in all four cases, and
// yet code 1013 from setVolumeLabel becomes the answer of the whole replacement.
TEST_F(LunReplacementTest, TheTargetTakesTheSourcesLabelAtItsMountPoint)
{
    const struct {
        const char* name;
        std::function<void(LunReplacementTest&)> arrange;
        int code;
        std::string labelCall;
    } cases[] = {
        {"a source without a label", [](auto&) {}, 0, ""},
        {"a source labelled Data", [](auto& t) { t.disks_.labels[kSourceMount] = "Data"; }, 0,
         "setVolumeLabel M:\\mp2\\ Data"},
        {"a label that cannot be set",
         [](auto& t) {
             // Works because arrange runs after reset, whose SetUp has just given the source an
             // empty label.
             t.disks_.labels[kSourceMount] = "Data";
             t.fail("setVolumeLabel M:\\mp2\\ Data", 1013);
         },
         1013, "setVolumeLabel M:\\mp2\\ Data"},
        {"a source volume that is not found for its label", [](auto& t) { t.disks_.labels.clear(); }, -1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        c.arrange(*this);
        EXPECT_EQ(replace(), c.code);
        std::vector<std::string> labelled;
        // Collects the calls that set a label, so that the comparison below also catches a second
        // or an unexpected one.
        for (const std::string& call : calls())
            if (call.rfind("setVolumeLabel", 0) == 0)
                labelled.push_back(call);
        EXPECT_EQ(labelled, c.labelCall.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.labelCall});
        // The label is read while both sides are mounted, and both are unmounted after it.
        const std::vector<std::string> made = calls();
        // The read is expected even where no label is found. Both unmounts are searched from this
        // position on, so one made before the read would not count.
        const auto read = std::find(made.begin(), made.end(), "getVolumeLabel M:\\mp1");
        ASSERT_NE(read, made.end());
        EXPECT_NE(std::find(read, made.end(), kSourceUnmountCall), made.end());
        EXPECT_NE(std::find(read, made.end(), kTargetUnmountCall), made.end());
    }
    // Written anew by each replacement, so this is the number from the last case.
    EXPECT_EQ(script_.applications, 1u);
    // Found here although it stems from the third case, because reset leaves the log alone.
    EXPECT_TRUE(logged("ReplaceLun - failed to set label Data on staging volume M:\\mp2\\: 1013"));
}

} // namespace
