// The manager's staging synchronisation and clean-up: syncers of its own making (scripted, on their own task
// threads) or the real ones made and left unstarted in band, over the SQL*Plus, orakill and crsctl stand-ins.
#include "hostagents/zurozira/oracle/oracle_backup_mgr.h"

#include "hostagents/platform/clock.h"
#include "hostagents/platform/oracle_asm.h"
#include "hostagents/platform/oracle_crs.h"
#include "hostagents/zurozira/model/testing/fake_backup_volume_set.h"
#include "hostagents/zurozira/oracle/oracle_db_volume_syncer.h"
#include "hostagents/zurozira/oracle/oracle_log_volume_syncer.h"
#include "hostagents/zurozira/oracle/oracle_quorlin_processor.h"
#include "hostagents/zurozira/oracle/oracle_util.h"
#include "hostagents/zurozira/oracle/rman_proxy.h"
#include "hostagents/zurozira/oracle/tests/oracle_host.h"
#include "hostagents/zurozira/session/execution_result.h"
#include "hostagents/zurozira/session/session_context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The job name is part of the RMAN lock path. The fixtures set it on the session, and the syncers
// and tests use it to look for the same file.
constexpr const char* kSyncJob = "Job_9";

// A clock whose sleeps pass at once and are recorded; a test may act at each sleep.
class SteppingClock : public platform::Clock {
public:
    // Registers itself as the platform's clock, so at most one may be alive at a time. The start
    // can be moved to let the agent's time differ from the host's.
    explicit SteppingClock(std::chrono::system_clock::time_point start = std::chrono::system_clock::now())
        : wall_(start)
    {
        platform::setClock(this);
    }
    ~SteppingClock() override { platform::setClock(nullptr); }
    // Time stands still between sleeps: two calls give the same value unless some thread has slept
    // in between.
    std::chrono::system_clock::time_point now() override
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return wall_;
    }
    std::chrono::steady_clock::time_point steadyNow() override
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return steady_;
    }
    // Records the sleep and moves both clocks by it, without waiting. With sleeps of 1 s and 5 s,
    // now() is 6 s later while hardly any real time has passed.
    void sleepFor(milliseconds duration) override
    {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            sleeps_.push_back(duration);
            wall_ += duration;
            steady_ += duration;
        }
        // Called after the lock is released, because a callback that reads the clock or its sleeps
        // would otherwise block on the mutex its own thread holds.
        if (onSleep)
            onSleep(duration);
    }
    // Returns a copy, so a test can go through it while other threads go on sleeping.
    std::vector<milliseconds> sleeps() const
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return sleeps_;
    }
    // Forgets the recorded sleeps but does not turn the time back.
    void clearSleeps()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        sleeps_.clear();
    }
    // Set before the clock is used by another thread.
    std::function<void(milliseconds)> onSleep;

private:
    mutable std::mutex mutex_;
    std::chrono::system_clock::time_point wall_;
    std::chrono::steady_clock::time_point steady_ = std::chrono::steady_clock::now();
    std::vector<milliseconds> sleeps_;
};

// What one scripted syncer does.
struct SyncerScript {
    // Any value but 0 is returned by open() without calling the real one, which makes a syncer
    // that cannot start.
    int openCode = 0;
    // Runs until told to stop (then answers stoppedCode), else answers code at once.
    bool untilStopped = false;
    int32_t code = 0;
    // What sync() returns after a stop. It is used only with untilStopped, and `code` is not
    // looked at then.
    int32_t stoppedCode = 0;
    // Writes the objects it shares with the other syncers of the manager, through their guarded writers.
    bool writeShared = false;
    // The log staging sizes its own backup metadata ends with.
    uint64_t logStagingSize = 0;
    // Holds the shared lock this long first, watching with `seen` whether anybody asks the database meanwhile.
    milliseconds holdShared{0};
    // Must be set whenever holdShared is above zero, since sync() calls it without a check and an
    // empty function would throw.
    std::function<bool()> seen;
};

// A syncer of the given kind that mounts nothing and whose copy follows its script.
template <class Base>
class ScriptedSyncer : public Base {
public:
    // Takes the session that is current on the calling thread, so the fixture has to set it before
    // the manager makes its syncers.
    ScriptedSyncer(SyncerScript script, std::shared_ptr<VolumeSet> set, const SyncerVolumeMetadataMap& entry,
                   std::shared_ptr<OracleInstance> instance, std::shared_ptr<RmanBackupOptions> options,
                   std::shared_ptr<OracleBackupMetadata> metadata)
        : Base(std::move(set), entry, "", std::move(instance), std::move(options), std::move(metadata),
               SessionContext::getCurrent(), "", ""),
          script_(script)
    {}
    // The wait belongs in this destructor, not in the base's: sync() uses the script, mutex and
    // condition declared here, and those are gone by the time the base's destructor runs.
    ~ScriptedSyncer() override
    {
        // A test that failed before the manager waited must still not leave the thread running.
        this->requestStop();
        this->wait();
    }

    int open(void* unused = nullptr) override
    {
        return script_.openCode != 0 ? script_.openCode : Base::open(unused);
    }
    int32_t mountStagingVolume() override { return 0; }
    int32_t unmountStagingVolume() override { return 0; }
    // Runs on the syncer's task thread. It looks for the lock file, then optionally holds the
    // shared lock, optionally writes the shared objects, sets the log staging sizes, and at last
    // either returns or waits to be stopped.
    int32_t sync() override
    {
        // Looked at before anything else, so it is true only if the manager made the lock file
        // before the copy began.
        lockFileWhileRunning = OracleUtil::fileExists(this->getRmanLockPath("ORCL", kSyncJob));
        if (script_.holdShared > milliseconds(0)) {
            const std::unique_lock<std::mutex> shared = this->lockShared();
            {
                // holding_ is set only once the shared lock is held, so a thread woken by it can
                // count on the lock being taken.
                std::lock_guard<std::mutex> hold(mutex_);
                holding_ = true;
                stopped_.notify_all();
            }
            // A hold of a set length: what is checked is that nothing happens during it.
            const auto end = std::chrono::steady_clock::now() + script_.holdShared;
            // Uses real time, because the stepping clock would not move during this loop. It ends
            // early as soon as the database has been asked, since the test has its answer then.
            while (std::chrono::steady_clock::now() < end && !askedWhileHeld) {
                askedWhileHeld = script_.seen();
                std::this_thread::sleep_for(milliseconds(20));
            }
        }
        if (script_.writeShared) {
            // Many rounds give two syncers the chance to overlap. Both end with round 199, so the
            // final values are the same whichever of them writes last.
            for (int round = 0; round < 200; ++round) {
                this->setArchiveCompletionTime(static_cast<uint64_t>(round));
                this->applyLogSequences(true, "1 " + std::to_string(round));
                this->updatePIT(static_cast<uint64_t>(round));
                this->shareLogSequences();
                this->setRmanTagIfUnset("ORCL_");
            }
        }
        {
            // The block lets go of the shared lock before the wait below. Held until the stop, it
            // would keep out everyone else who needs the shared objects.
            const std::unique_lock<std::mutex> shared = this->lockShared();
            this->backupMetadata_->existingLogStagingSize = script_.logStagingSize;
            this->backupMetadata_->freeLogStagingSize = script_.logStagingSize / 2;
            this->backupMetadata_->availableLogStagingSize = script_.logStagingSize / 4;
        }
        if (!script_.untilStopped)
            return script_.code;
        std::unique_lock<std::mutex> hold(mutex_);
        // The condition is tested before the first wait, so a stop that was asked for earlier is
        // not missed.
        stopped_.wait(hold, [this] { return this->isStopRequested(); });
        return script_.stoppedCode;
    }

    // Atomic because the task thread writes these two and the test reads them from its own.
    std::atomic<bool> lockFileWhileRunning{false};
    std::atomic<bool> askedWhileHeld{false};
    // Returns once sync() holds the shared lock.
    void waitUntilHolding()
    {
        // holding_ is never set back, so once the lock has been taken, later calls return at once
        // even if it has been released.
        std::unique_lock<std::mutex> hold(mutex_);
        stopped_.wait(hold, [this] { return holding_; });
    }

protected:
    // Takes the mutex before notifying, so the wake-up cannot fall between the waiting thread's
    // test of the condition and its going to sleep.
    void onStopRequested() override
    {
        std::lock_guard<std::mutex> hold(mutex_);
        stopped_.notify_all();
    }

private:
    SyncerScript script_;
    std::mutex mutex_;
    // Serves two waits, the one for holding_ and the one for the stop. That is why both places
    // notify all, and why each wait has its own condition.
    std::condition_variable stopped_;
    bool holding_ = false;
};

using ScriptedDbSyncer = ScriptedSyncer<OracleDbVolumeSyncer>;

// A database manager whose syncers follow scripts, in the order they are made.
class ScriptedMgr : public OracleDbBackupMgr {
public:
    using OracleDbBackupMgr::OracleDbBackupMgr;
    using OracleBackupMgr::killRmanSession;
    using OracleBackupMgr::makeRmanProxy;
    // The RMAN options and backup metadata that init would make.
    void useRmanLog()
    {
        // The tests here give the manager its instance directly and skip init, so they call this
        // before a synchronisation or a clean-up that uses the options or the metadata.
        rmanOptions_ = std::make_shared<RmanBackupOptions>(2, "", "", "C:\\tal_tmp\\log\\ORCL_rman.log");
        metadata_ = std::make_shared<OracleBackupMetadata>();
    }

    // Used by position: the first syncer made takes the first script. Syncers beyond the end get a
    // default script, which succeeds at once.
    std::vector<SyncerScript> scripts;
    // Each syncer's own backup metadata (log staging sizes) unless it shares the manager's.
    bool ownMetadata = true;
    // Shares ownership with the manager, so a test can still ask the syncers for their state after
    // the synchronisation has ended.
    std::vector<std::shared_ptr<ScriptedDbSyncer>> made;

protected:
    // Ignores the kind asked for and makes a scripted database syncer each time. A test can
    // therefore tell from `made` how many entries the manager got to.
    std::shared_ptr<OracleVolumeSyncer> makeOracleSyncer(bool, std::shared_ptr<VolumeSet> set,
                                                         const SyncerVolumeMetadataMap& entry) override
    {
        const SyncerScript script = made.size() < scripts.size() ? scripts[made.size()] : SyncerScript{};
        // With metadata of its own, a syncer's sizes reach the manager only if the manager takes
        // them over. With the shared one, the syncers write to the same object.
        auto metadata = ownMetadata ? std::make_shared<OracleBackupMetadata>() : metadata_;
        made.push_back(std::make_shared<ScriptedDbSyncer>(script, std::move(set), entry, getSharedInstance(),
                                                          rmanOptions_, metadata));
        return made.back();
    }
};

class OracleSyncStagingTest : public oracle_testing::OracleHost {
protected:
    void SetUp() override
    {
        OracleHost::SetUp();
        session_.setJobName(kSyncJob);
        // Has to happen before a manager makes syncers, which pick up the current session in their
        // constructor.
        SessionContext::setCurrent(&session_);
        save(oracle_testing::archivingOrcl());
        std::filesystem::create_directories(root_.path() / "drives/C/tal_tmp/log");
    }
    void TearDown() override
    {
        // session_ is a member of the fixture, so the global pointer to it must not outlast the
        // test.
        SessionContext::setCurrent(nullptr);
        OracleHost::TearDown();
    }

    // An instance with its account and service name filled in, so that no init is needed before
    // the database can be asked.
    static std::shared_ptr<OracleInstance> learnedInstance()
    {
        auto instance = std::make_shared<OracleInstance>("ORCL", "backup", "b4ckup", "sysbackup", "");
        instance->serviceName = "orcl.example.com";
        return instance;
    }
    // A volume set with `entries` staging-volume entries.
    static std::shared_ptr<FakeBackupVolumeSet> volumeSet(size_t entries, const std::string& uuid = "vs-1")
    {
        auto set = std::make_shared<FakeBackupVolumeSet>(std::make_shared<CallLog>(), uuid);
        // Entries are named from one: three entries give stage-1, stage-2 and stage-3.
        for (size_t i = 0; i < entries; ++i) {
            SyncerVolumeMetadataMap entry;
            VolumeDetails details;
            details.setVolUuid("stage-" + std::to_string(i + 1));
            entry.setVolumeDetails(details);
            set->syncerMaps.push_back(entry);
        }
        return set;
    }
    // With entries at 0 the manager gets no volume set at all, which differs from a set without
    // entries. Tests use this to add sets of their own or to see the answer for none.
    std::unique_ptr<ScriptedMgr> outOfBandMgr(std::vector<SyncerScript> scripts, size_t entries)
    {
        auto manager = std::make_unique<ScriptedMgr>(learnedInstance(), std::make_shared<OracleQuorlinProcessor>(""));
        manager->setDataMovementMode(OracleBackupMgr::kModeOutOfBand);
        manager->scripts = std::move(scripts);
        manager->useRmanLog();
        if (entries > 0)
            manager->getVolumeSets().push_back(volumeSet(entries));
        return manager;
    }
    static bool lockFileExists(OracleVolumeSyncer& syncer)
    {
        return OracleUtil::fileExists(syncer.getRmanLockPath("ORCL", kSyncJob));
    }
    // The sleeps of a second or more: the watch's, not the tool runner's polls.
    std::vector<milliseconds> longSleeps() const
    {
        // For example, sleeps of 200 ms, 1 s and 5 s leave 1 s and 5 s.
        std::vector<milliseconds> found;
        for (const milliseconds sleep : clock_.sleeps())
            if (sleep >= seconds(1))
                found.push_back(sleep);
        return found;
    }
    // Every sleep of the watch is one tick of a second.
    void expectOnlyTicks() const
    {
        for (const milliseconds sleep : longSleeps())
            EXPECT_EQ(sleep, seconds(1));
    }
    uint64_t clockSeconds() { return std::chrono::duration_cast<seconds>(clock_.now().time_since_epoch()).count(); }

    // Constructed with the fixture, before SetUp, so what the set-up and the test run already sees
    // the stepping clock.
    SteppingClock clock_;
    SessionContext session_;
    ExecutionResult result_;
};

// The answer 1 comes before any syncer is made or watched, as the null syncer and the absence of
// ticks show.
TEST_F(OracleSyncStagingTest, NoVolumeSetGivesOneInBothModes)
{
    for (const int32_t mode : {OracleBackupMgr::kModeOutOfBand, OracleBackupMgr::kModeInBand}) {
        OracleDbBackupMgr manager(learnedInstance(), std::make_shared<OracleQuorlinProcessor>(""));
        manager.setDataMovementMode(mode);
        EXPECT_EQ(manager.syncStagingVolumes(result_), 1) << mode;
        EXPECT_EQ(manager.getVolumeSyncer(), nullptr) << mode;
    }
    EXPECT_TRUE(longSleeps().empty());
}

// In band the manager only prepares the syncer: its kind follows the processor, its sizes come
// from the instance, and its result stays unset because nothing runs it.
TEST_F(OracleSyncStagingTest, InBandTheSyncerOfTheProcessorsKindIsSizedButNotStarted)
{
    struct Case {
        const char* processorOptions;
        bool logSyncer;
    };
    // A log syncer needs both quorlin on and the type written exactly as `log`. With `Log`, or
    // with quorlin off, the database syncer is made.
    const Case cases[] = {
        {"quorlin#true|quorlintype#log", true},
        {"quorlin#true|quorlintype#Log", false},
        {"quorlin#false|quorlintype#log", false},
        {"", false},
    };
    for (const Case& c : cases) {
        auto processor = std::make_shared<OracleQuorlinProcessor>(c.processorOptions);
        processor->init();
        auto instance = learnedInstance();
        // The application size is the allocated space less the free space, 10000 - 2500 = 7500,
        // and the reserved size is the staging disk size as it stands.
        instance->allocatedSize = 10000;
        instance->freeSize = 2500;
        instance->stagingDiskSize = 60000;
        OracleDbBackupMgr manager(instance, processor);
        manager.setDataMovementMode(OracleBackupMgr::kModeInBand);
        manager.getVolumeSets().push_back(volumeSet(1));
        EXPECT_EQ(manager.syncStagingVolumes(result_), 0) << c.processorOptions;

        const auto syncer = std::dynamic_pointer_cast<OracleVolumeSyncer>(manager.getVolumeSyncer());
        ASSERT_NE(syncer, nullptr) << c.processorOptions;
        EXPECT_EQ(dynamic_cast<OracleLogVolumeSyncer*>(syncer.get()) != nullptr, c.logSyncer) << c.processorOptions;
        EXPECT_EQ(dynamic_cast<OracleDbVolumeSyncer*>(syncer.get()) != nullptr, !c.logSyncer) << c.processorOptions;
        EXPECT_EQ(syncer->getQuorlinProcessor(), processor);
        EXPECT_EQ(syncer->getApplicationSize(), 7500);
        EXPECT_EQ(syncer->getApplicationReservedSize(), 60000);
        EXPECT_TRUE(syncer->getExecutionResult().isUnset());
        EXPECT_FALSE(lockFileExists(*syncer));
    }
    EXPECT_TRUE(longSleeps().empty());
}

// Covers success and failure alike: the syncer's code becomes the answer, the lock file is gone
// afterwards, and the sizes are taken over even when the copy failed.
TEST_F(OracleSyncStagingTest, OutOfBandTheLockLastsWhileTheSyncerRunsAndItsResultAndSizesAreTaken)
{
    for (const int32_t code : {0, 5547}) {
        SyncerScript script;
        script.code = code;
        // The script derives the other two sizes from this one: 4096 / 2 = 2048 free and 4096 / 4
        // = 1024 available.
        script.logStagingSize = 4096;
        auto manager = outOfBandMgr({script}, 1);
        EXPECT_EQ(manager->syncStagingVolumes(result_), code);
        ASSERT_EQ(manager->made.size(), 1u);
        EXPECT_TRUE(manager->made[0]->lockFileWhileRunning) << code;
        EXPECT_FALSE(lockFileExists(*manager->made[0])) << code;
        EXPECT_EQ(manager->getVolumeSyncer(), manager->made[0]);
        EXPECT_EQ(manager->getMetadata()->existingLogStagingSize, 4096u);
        EXPECT_EQ(manager->getMetadata()->freeLogStagingSize, 2048u);
        EXPECT_EQ(manager->getMetadata()->availableLogStagingSize, 1024u);
    }
    // At least one tick has passed, so the result was taken by the watch and not straight after
    // the start.
    EXPECT_FALSE(longSleeps().empty());
    expectOnlyTicks();
}

// The failing set comes first, so its own code 77 must be the answer and the good set after it
// must not be reached.
TEST_F(OracleSyncStagingTest, ASetWithoutMetadataMapsReturnsItsCodeAndStartsNothing)
{
    auto manager = outOfBandMgr({}, 0);
    auto set = volumeSet(1);
    set->syncerMapsResult = 77;
    manager->getVolumeSets().push_back(set);
    manager->getVolumeSets().push_back(volumeSet(1, "vs-2"));
    EXPECT_EQ(manager->syncStagingVolumes(result_), 77);
    EXPECT_TRUE(manager->made.empty());
    EXPECT_TRUE(longSleeps().empty());
}

// Here a syncer is already running when the second set fails. It would run for ever if not
// stopped, so the return itself shows that the manager asked it to end.
TEST_F(OracleSyncStagingTest, ALaterSetWithoutMetadataMapsStopsTheSyncersOfEarlierSets)
{
    SyncerScript runs;
    runs.untilStopped = true;
    auto manager = outOfBandMgr({runs}, 1);
    auto set = volumeSet(1, "vs-2");
    set->syncerMapsResult = 78;
    manager->getVolumeSets().push_back(set);
    EXPECT_EQ(manager->syncStagingVolumes(result_), 78);
    ASSERT_EQ(manager->made.size(), 1u);
    EXPECT_TRUE(manager->made[0]->isStopRequested());
    // A result that is set means the manager also waited for the syncer, and did not merely ask it
    // to stop.
    EXPECT_FALSE(manager->made[0]->getExecutionResult().isUnset());
    EXPECT_FALSE(lockFileExists(*manager->made[0]));
}

// A failed start has to undo the earlier one: the first syncer is stopped and waited for, both
// lock files go, and the answer is the code of the failed open, -1.
TEST_F(OracleSyncStagingTest, ASecondSyncerThatCannotStartStopsTheFirst)
{
    SyncerScript runs;
    runs.untilStopped = true;
    SyncerScript cannotStart;
    cannotStart.openCode = -1;
    // A third entry is never reached, nor is a later set.
    auto manager = outOfBandMgr({runs, cannotStart, SyncerScript{}}, 3);
    manager->getVolumeSets().push_back(volumeSet(1, "vs-2"));
    EXPECT_EQ(manager->syncStagingVolumes(result_), -1);
    ASSERT_EQ(manager->made.size(), 2u);
    EXPECT_TRUE(manager->made[0]->isStopRequested());
    // Waited for: its result is in.
    EXPECT_TRUE(manager->made[0]->getExecutionResult().isSuccess());
    for (const auto& syncer : manager->made)
        EXPECT_FALSE(lockFileExists(*syncer));
    // The failure is dealt with while starting, so the watch never gets to its first tick.
    EXPECT_TRUE(longSleeps().empty());
}

// One syncer ends at once with 5548 while the other runs until stopped. The answer must be the
// failure, not the 0 that the stopped one gives afterwards.
TEST_F(OracleSyncStagingTest, AFailingSyncerIsTakenAtTheNextPassAndTheOtherStopped)
{
    SyncerScript runs;
    runs.untilStopped = true;
    SyncerScript fails;
    fails.code = 5548;
    auto manager = outOfBandMgr({runs, fails}, 2);
    EXPECT_EQ(manager->syncStagingVolumes(result_), 5548);
    ASSERT_EQ(manager->made.size(), 2u);
    EXPECT_TRUE(manager->made[0]->isStopRequested());
    EXPECT_TRUE(manager->made[0]->getExecutionResult().isSuccess());
    EXPECT_EQ(manager->made[1]->getExecutionResult().getErrorCode(), 5548);
    EXPECT_FALSE(longSleeps().empty());
    expectOnlyTicks();
}

// The cancel's own code, 5140, wins over whatever the stopped syncer returns, be it 0 or 5544.
TEST_F(OracleSyncStagingTest, ACancelIsAnsweredAtOnceAsACancelWhateverTheSyncersAnswer)
{
    // A syncer whose RMAN run the cancel ended fails as its step would (the level 0 copy: 5544).
    for (const int32_t stoppedCode : {0, 5544}) {
        SCOPED_TRACE(stoppedCode);
        SyncerScript runs;
        runs.untilStopped = true;
        runs.stoppedCode = stoppedCode;
        auto manager = outOfBandMgr({runs}, 1);
        // Set before the synchronisation starts, so the watch finds it on its first look and the
        // number of ticks is known.
        session_.setCancelled();
        EXPECT_EQ(manager->syncStagingVolumes(result_), 5140);
        EXPECT_TRUE(manager->made[0]->isStopRequested());
        EXPECT_FALSE(lockFileExists(*manager->made[0]));
        // Noticed at the first tick; RMAN's grace is the clean-up's to wait, not the answer's.
        EXPECT_EQ(longSleeps(), std::vector<milliseconds>{seconds(1)});
        // Both passes share the fixture's clock, and the exact comparison above would otherwise
        // see the first pass's tick again.
        clock_.clearSleeps();
    }
    EXPECT_NE(log_.text().find("cancel requested"), std::string::npos);
}

// Follows a cancel through both stages. The synchronisation ends the RMAN session with SQL and
// returns, and the clean-up waits for what is left and uses orakill only if the minute runs out.
TEST_F(OracleSyncStagingTest, TheCleanUpKillsTheSessionsACancelLeftOnceRmanHadAMinute)
{
    const struct {
        const char* what;
        int endsAtPoll; // the poll of the clean-up after which RMAN has ended the session; 0: never
        bool killed;
    } cases[] = {
        {"a session RMAN does not end", 0, true},
        {"a session RMAN ends meanwhile", 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        platform::OracleDatabase orcl = oracle_testing::currentOrcl();
        // One session of RMAN and one of another program. The second must come through both stages
        // untouched.
        orcl.sessions = {{"11,7", "rman@host"}, {"40,2", "sqlplus@host"}};
        save(orcl);
        SyncerScript runs;
        runs.untilStopped = true;
        auto manager = outOfBandMgr({runs}, 1);
        session_.setCancelled();
        // The record grows over both cases, so each reads only what was added after this point.
        const size_t before = record().size();
        clock_.clearSleeps();
        EXPECT_EQ(manager->syncStagingVolumes(result_), 5140);
        std::string runs_ = record().substr(before);
        EXPECT_NE(runs_.find("alter system kill session '11,7' immediate"), std::string::npos) << runs_;
        EXPECT_EQ(runs_.find("run orakill"), std::string::npos) << runs_;

        // A session of RMAN that the kill did not end.
        platform::OracleDatabase now = oracle_testing::currentOrcl();
        now.sessions.push_back({"12,9", "rman@host"});
        save(now);
        int polls = 0;
        // polls is raised only for sleeps of 5 s, because the first test cuts the rest off. With
        // endsAtPoll at 0 the count, which starts at 1, never matches and the session stays.
        clock_.onSleep = [&](milliseconds duration) {
            if (duration != seconds(5) || ++polls != c.endsAtPoll)
                return;
            platform::OracleDatabase ended = oracle_testing::currentOrcl();
            // The leftover session was added last, so this removes 12,9 and keeps the sqlplus one.
            ended.sessions.pop_back();
            ASSERT_EQ(platform::writeOracleDatabase(platform::OracleDatabaseLock(ended.sid), ended), 0);
        };
        EXPECT_EQ(manager->cleanupPostSnapshot(result_), 0);
        // The callback refers to locals of this pass, so it must be gone before they are.
        clock_.onSleep = nullptr;
        // The clean-up polls every 5 s until the session has gone, or until a minute has passed since the cancel:
        // on this clock the time of every sleep since the sync began, the runs' own short waits too.
        milliseconds elapsed{0};
        for (const milliseconds sleep : clock_.sleeps())
            elapsed += sleep;
        std::vector<milliseconds> waits = longSleeps();
        ASSERT_FALSE(waits.empty());
        EXPECT_EQ(waits.front(), seconds(1)); // the watch's one tick
        waits.erase(waits.begin());
        // One wait of 5 s for each poll counted, and no other long sleep: for the session that
        // ends at the second poll, exactly two.
        EXPECT_EQ(waits, std::vector<milliseconds>(polls, seconds(5)));
        if (c.endsAtPoll == 0) {
            EXPECT_GE(polls, 1);
            EXPECT_GE(elapsed, seconds(60));
        } else {
            EXPECT_EQ(polls, c.endsAtPoll);
        }
        runs_ = record().substr(before);
        // orakill gets only the first part of the session's name: 12 for `12,9`. There must be no
        // run for 11, which the SQL kill had already ended.
        EXPECT_EQ(runs_.find(" [ORCL] [12]") != std::string::npos, c.killed) << runs_;
        EXPECT_EQ(runs_.find("[11]"), std::string::npos) << runs_;
        EXPECT_EQ(oracle_testing::currentOrcl().sessions,
                  (std::vector<std::pair<std::string, std::string>>{{"40,2", "sqlplus@host"}}));

        // A second clean-up of the job has nothing left to wait for.
        clock_.clearSleeps();
        EXPECT_EQ(manager->cleanupPostSnapshot(result_), 0);
        EXPECT_TRUE(longSleeps().empty());
    }
}

// The instance is shared between the manager and its syncers, so the manager's query for sessions
// has to wait for the shared lock. The syncer holds it for three real seconds and watches the
// record for such a query.
TEST_F(OracleSyncStagingTest, ACancelAsksTheDatabaseOnlyWhileNoSyncerHoldsTheSharedInstance)
{
    platform::OracleDatabase orcl = oracle_testing::currentOrcl();
    orcl.sessions = {{"11,7", "rman@host"}};
    save(orcl);
    SyncerScript runs;
    runs.untilStopped = true;
    runs.holdShared = seconds(3);
    runs.seen = [this] { return record().find("v$session") != std::string::npos; };
    auto manager = outOfBandMgr({runs}, 1);
    // Lets each sleep wait until the syncer has the lock. Without it the manager might ask before
    // the lock was taken, and the test would prove nothing.
    ScriptedMgr* watched = manager.get();
    // The manager's first look at its syncer comes while the syncer holds the shared lock.
    clock_.onSleep = [watched](milliseconds) { watched->made[0]->waitUntilHolding(); };
    session_.setCancelled();
    EXPECT_EQ(manager->syncStagingVolumes(result_), 5140);
    EXPECT_FALSE(manager->made[0]->askedWhileHeld);
    // Shows that the query was only put off: after the lock was released, the session was still
    // found and ended.
    EXPECT_NE(record().find("alter system kill session '11,7' immediate"), std::string::npos) << record();
}

// Both arguments end up on a command line, so anything but plain digits for the process, or a
// blank in the database name, is refused with a warning.
TEST_F(OracleSyncStagingTest, OrakillRunsOnlyWithANumericSessionProcess)
{
    platform::OracleDatabase orcl = oracle_testing::currentOrcl();
    orcl.sessions = {{"12,9", "rman@host"}};
    save(orcl);
    ScriptedMgr manager(learnedInstance(), std::make_shared<OracleQuorlinProcessor>(""));
    struct Case {
        const char* application;
        const char* pid;
        bool runs;
        bool warned;
    };
    // An empty process is skipped silently, as there is no session to end. `-12` is refused
    // although it is a number, because of its sign.
    const Case cases[] = {
        {"ORCL", "12 x", false, true}, {"ORCL", "12;13", false, true}, {"ORCL", "-12", false, true},
        {"OR CL", "12", false, true},  {"ORCL", "", false, false},     {"ORCL", "12", true, false},
    };
    for (const Case& c : cases) {
        core_testing::LogCapture log;
        const size_t before = record().size();
        manager.killRmanSession(c.application, c.pid);
        const std::string runs = record().substr(before);
        EXPECT_EQ(runs.find("run orakill") != std::string::npos, c.runs) << c.pid << "\n" << runs;
        EXPECT_EQ(log.text().find("WARN") != std::string::npos, c.warned) << c.pid << "\n" << log.text();
    }
    // Only the last case runs orakill, and it takes away the one session there was.
    EXPECT_TRUE(oracle_testing::currentOrcl().sessions.empty());
}

// Two syncers write the same metadata and instance for 200 rounds each. The end values show that
// no write was lost or doubled.
TEST_F(OracleSyncStagingTest, TwoSyncersOfOneManagerWriteTheSharedObjectsInTurn)
{
    SyncerScript writes;
    writes.writeShared = true;
    auto manager = outOfBandMgr({writes, writes}, 2);
    // Has to be set before the synchronisation, because the choice is made as each syncer is
    // created.
    manager->ownMetadata = false;
    manager->getMetadata()->addLogSequence(std::make_shared<LogSeq>(LogSeq{"1", "2", "", 0, 0}));
    // A set without entries adds no syncer and is no error, so two syncers and the answer 0 are
    // still expected.
    manager->getVolumeSets().push_back(volumeSet(0, "vs-empty"));
    EXPECT_EQ(manager->syncStagingVolumes(result_), 0);
    ASSERT_EQ(manager->made.size(), 2u);
    EXPECT_EQ(manager->getMetadata()->archiveCompletionTime, 199u);
    // Both syncers share their sequences in every round, 400 times in all, yet the instance must
    // end with one entry and not one for each call.
    EXPECT_EQ(manager->getInstance()->logSequences.size(), 1u);
    EXPECT_EQ(manager->getMetadata()->logSequences[0]->endLSN, "199");
}

TEST_F(OracleSyncStagingTest, InBandCleanupEndsHotBackupModeLeftByAFailedUnfreeze)
{
    setConfig("OracleSqlTimeout=604800");
    ScriptedMgr manager(learnedInstance(), std::make_shared<OracleQuorlinProcessor>(""));
    manager.useRmanLog();
    manager.setDataMovementMode(OracleBackupMgr::kModeInBand);
    // The freeze's hot-backup mode, which the failed unfreeze did not end.
    std::string output;
    // Puts the datafiles into hot-backup mode through the same proxy the manager uses. The check
    // below makes sure that there is something for the clean-up to end.
    ASSERT_EQ(manager.makeRmanProxy()->beginHotBackup(output), 0) << output;
    ASSERT_EQ(oracle_testing::datafileBackupStates(), (std::vector<std::string>{"ACTIVE", "ACTIVE"}));
    // Both password files are made here so that their absence after the clean-up means something.
    ASSERT_TRUE(OracleUtil::storeCredentialFile("pw", "ORCL", "dp"));
    ASSERT_TRUE(OracleUtil::storeCredentialFile("pw", "ORCL", "cp"));
    // The clock moves with the waits of the clean-up itself, so the completion time is checked to
    // lie between two readings, not to equal one.
    const uint64_t before = clockSeconds();
    EXPECT_EQ(manager.cleanupPostSnapshot(result_), 0);
    const uint64_t after = clockSeconds();
    EXPECT_EQ(oracle_testing::datafileBackupStates(), (std::vector<std::string>{"NOT ACTIVE", "NOT ACTIVE"}));
    EXPECT_FALSE(OracleUtil::fileExists(OracleUtil::credentialFilePath("ORCL", "dp")));
    EXPECT_FALSE(OracleUtil::fileExists(OracleUtil::credentialFilePath("ORCL", "cp")));
    EXPECT_GE(manager.getMetadata()->completionTime.seconds, before);
    EXPECT_LE(manager.getMetadata()->completionTime.seconds, after);
}

// Adds an ASM instance and a grid account to the staging fixture, for the tests of the cluster
// resource's dependencies.
class OracleSyncAsmTest : public OracleSyncStagingTest {
protected:
    void SetUp() override
    {
        OracleSyncStagingTest::SetUp();
        platform::AsmInstanceState state;
        state.owner = oracle_testing::ownLinuxUser();
        ASSERT_EQ(platform::writeAsmInstance(platform::AsmInstanceLock(), state), 0);
        oracle_testing::useGridAccount(*asm_);
        asm_->clearVersions();
    }
    void TearDown() override
    {
        // asm_ is one object for the whole process, so an account or version left in it would
        // carry over into later tests.
        asm_->setUser("");
        asm_->setPassword("");
        asm_->clearVersions();
        OracleSyncStagingTest::TearDown();
    }
    // Writes the whole cluster state anew, with one node and the database as its only resource, so
    // a second call replaces what the first one set.
    static void setDependencies(const std::string& start, const std::string& stop)
    {
        platform::CrsState cluster;
        cluster.nodes = {"n1"};
        platform::CrsResource database;
        database.name = "ora.orcl.db";
        database.type = "ora.database.type";
        database.attributes = {{"START_DEPENDENCIES", start}, {"STOP_DEPENDENCIES", stop}};
        database.running = {"n1"};
        cluster.resources = {database};
        ASSERT_EQ(platform::writeCrsState(platform::CrsStateLock(), cluster), 0);
    }
    static std::string attribute(const std::string& name)
    {
        platform::CrsState state;
        std::string error;
        EXPECT_TRUE(platform::readCrsState(state, error)) << error;
        const platform::CrsResource* found = state.resource("ora.orcl.db");
        const std::string* value = found ? found->attribute(name) : nullptr;
        // Tells a resource or attribute that does not exist from one whose value is empty.
        return value ? *value : "<none>";
    }

    ASMInstance* asm_ = ASMInstance::instance();
};

// There is no volume set, so the synchronisation answers 1, but the dependencies have been read by
// then. The clean-up must put them back all the same.
TEST_F(OracleSyncAsmTest, OutOfBandTheDependenciesAreSavedAndPutBackByTheCleanup)
{
    setDependencies("hard(ora.DATA.dg,ora.FRA.dg)", "hard(shutdown:ora.DATA.dg)");
    auto manager = outOfBandMgr({}, 0);
    manager->getInstance()->isAsmInstance = true;
    EXPECT_EQ(manager->syncStagingVolumes(result_), 1);
    // The saved text includes the attribute's name and an equals sign, in the form in which the
    // clean-up's commands contain it.
    EXPECT_EQ(manager->getStartDependencies(), "START_DEPENDENCIES=hard(ora.DATA.dg,ora.FRA.dg)");
    EXPECT_EQ(manager->getStopDependencies(), "STOP_DEPENDENCIES=hard(shutdown:ora.DATA.dg)");

    // What the job changed meanwhile.
    setDependencies("hard(ora.FRA.dg)", "");
    // Marks the end of the synchronisation's commands, so that the order below is read from the
    // clean-up alone.
    const size_t before = record().size();
    EXPECT_EQ(manager->cleanupPostSnapshot(result_), 0);
    EXPECT_EQ(attribute("START_DEPENDENCIES"), "hard(ora.DATA.dg,ora.FRA.dg)");
    EXPECT_EQ(attribute("STOP_DEPENDENCIES"), "hard(shutdown:ora.DATA.dg)");
    const std::string runs = record().substr(before);
    // The start dependencies are put back before the stop dependencies.
    EXPECT_LT(runs.find("START_DEPENDENCIES="), runs.find("STOP_DEPENDENCIES=")) << runs;
    EXPECT_GE(manager->getMetadata()->completionTime.seconds, clockSeconds() - 3600);
}

// The real datafile syncer, run out of band by the manager over the stand-in: ORCL's datafiles end up copied on the
// staging volume that is mounted already at E:\stage.
class OracleSyncRealDbTest : public oracle_testing::OracleHost {
protected:
    void SetUp() override
    {
        OracleHost::SetUp();
        session_.setJobName(kSyncJob);
        SessionContext::setCurrent(&session_);
        platform::OracleDatabase orcl = oracle_testing::archivingOrcl();
        orcl.dbid = "AB12";
        orcl.version = "19.3.0.0.0";
        orcl.datafiles.clear();
        std::filesystem::create_directories(drive() / "oradata");
        // Makes two files of 3 * 8192 = 24576 bytes, one filled with `s` and the other with `u`,
        // so that each copy can be recognised by its content.
        for (const char* name : {"system01", "users01"}) {
            std::ofstream(drive() / "oradata" / (std::string(name) + ".dbf"), std::ios::binary)
                << std::string(3 * 8192, name[0]);
            // The file number comes from the count so far, which gives 1 and 2.
            orcl.datafiles.push_back({std::to_string(orcl.datafiles.size() + 1), "USERS",
                                      std::string("C:\\oradata\\") + name + ".dbf", "ONLINE", false});
        }
        save(orcl);
        std::filesystem::create_directories(root_.path() / "drives/E/stage");
        std::filesystem::create_directories(drive() / "tal_tmp/log");
        // The clock moves only with sleeps: a tool's time limit is real time.
        setConfig("OracleSqlTimeout=604800");
    }
    void TearDown() override
    {
        SessionContext::setCurrent(nullptr);
        OracleHost::TearDown();
    }
    std::filesystem::path drive() const { return root_.path() / "drives/C"; }

    // Leaves makeOracleSyncer alone, unlike ScriptedMgr, so the manager makes its real datafile
    // syncer.
    class Mgr : public OracleDbBackupMgr {
    public:
        using OracleDbBackupMgr::OracleDbBackupMgr;
        void useRmanLog()
        {
            rmanOptions_ = std::make_shared<RmanBackupOptions>(2, "", "", "C:\\tal_tmp\\log\\ORCL_rman.log");
            metadata_ = std::make_shared<OracleBackupMetadata>();
            metadata_->addLogSequence(std::make_shared<LogSeq>(LogSeq{"1", "2", "", 0, 0}));
        }
    };

    // The agent's clock a day behind the stand-in's, as the datafile syncer's own tests run it.
    SteppingClock clock_{std::chrono::system_clock::now() - std::chrono::hours(24)};
    SessionContext session_;
    ExecutionResult result_;
};

TEST_F(OracleSyncRealDbTest, OutOfBandTheDatafileSyncerCopiesTheDatabase)
{
    auto instance = std::make_shared<OracleInstance>("ORCL", "backup", "b4ckup", "sysbackup", "");
    instance->serviceName = "orcl.example.com";
    ASSERT_EQ(instance->processBasics(), 0);
    ASSERT_EQ(instance->processDatabaseSize(), 0);
    Mgr manager(instance, std::make_shared<OracleQuorlinProcessor>(""));
    manager.useRmanLog();
    manager.setDataMovementMode(OracleBackupMgr::kModeOutOfBand);
    auto set = std::make_shared<FakeBackupVolumeSet>(std::make_shared<CallLog>(), "vs-1");
    auto volume = std::make_shared<StagingVolume>();
    // The same identifier is used in the volume and in the entry's details below, which ties the
    // entry to the staging volume mounted at E:\stage.
    volume->setUuid("stage-1");
    volume->setMountPoint("E:\\stage");
    set->addStagingVolume(volume);
    SyncerVolumeMetadataMap entry;
    VolumeDetails details;
    details.setVolUuid("stage-1");
    details.setMountPoint("E:\\stage");
    entry.setVolumeDetails(details);
    set->syncerMaps.push_back(entry);
    manager.getVolumeSets().push_back(set);
    // Each tick of the watch (on this thread) waits for the syncer to end, so that the watch does not spin while it
    // runs.
    const std::thread::id watch = std::this_thread::get_id();
    // Without this each tick would pass at once and the watch would loop at full speed. Sleeps of
    // the syncer's own thread are let through, since waiting there for its own result would never
    // end.
    clock_.onSleep = [&manager, watch](milliseconds duration) {
        const std::shared_ptr<VolumeSyncer> syncer = manager.getVolumeSyncer();
        while (std::this_thread::get_id() == watch && duration == seconds(1) && syncer &&
               syncer->getExecutionResult().isUnset())
            std::this_thread::sleep_for(milliseconds(5));
    };

    EXPECT_EQ(manager.syncStagingVolumes(result_), 0) << log_.text();
    const auto syncer = std::dynamic_pointer_cast<OracleDbVolumeSyncer>(manager.getVolumeSyncer());
    ASSERT_NE(syncer, nullptr);
    EXPECT_TRUE(syncer->getExecutionResult().isSuccess());
    EXPECT_FALSE(OracleUtil::fileExists(syncer->getRmanLockPath("ORCL", kSyncJob)));
    std::vector<std::string> copies;
    for (const auto& file : std::filesystem::directory_iterator(root_.path() / "drives/E/stage/datafile"))
        copies.push_back(oracle_testing::fileText(file.path()));
    // The order in which a directory is listed is not fixed, so the contents are sorted before
    // they are compared.
    std::sort(copies.begin(), copies.end());
    EXPECT_EQ(copies, (std::vector<std::string>{std::string(3 * 8192, 's'), std::string(3 * 8192, 'u')}));
}

} // namespace
