/*
 * Runs CsvLock on volume folders under a temporary root and checks the marker and owner files, the
 * held kind and the log. Most waiting happens in one thread: a failed attempt sleeps on the
 * scripted clock, which returns at once and calls `onSleep`, where the test releases, kills,
 * reconfigures or cancels before the next attempt. The hook must therefore be set before the call
 * that waits, or nothing would end the wait. Two tests use child processes, where the death of a
 * holder or real contention matters.
 */
#include "hostagents/zurozira/vss/backup/csv_lock.h"

#include "hostagents/platform/clock.h"
#include "hostagents/platform/computer_name.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/testing/child_holder.h"
#include "hostagents/platform/testing/volume_fixture.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"
#include "hostagents/zurozira/session/session_context.h"
#include "rux/common/utils/encoding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// A clock whose sleeps pass at once and may act: the test's stand-in for the other jobs that move on meanwhile.
class ScriptedClock final : public platform::Clock {
public:
    // The clock registers itself for the whole process, and the destructor takes the pointer back
    // so that it does not outlive the object.
    ScriptedClock() { platform::setClock(this); }
    ~ScriptedClock() override { platform::setClock(nullptr); }

    std::chrono::system_clock::time_point now() override { return wall_; }
    std::chrono::steady_clock::time_point steadyNow() override { return steady_; }
    void sleepFor(std::chrono::milliseconds duration) override
    {
        // The sleep is recorded and the time moved before the hook runs, so the hook sees 1 at the
        // first sleep and the new time.
        sleeps.push_back(duration.count());
        wall_ += duration;
        steady_ += duration;
        if (onSleep)
            onSleep(sleeps.size());
    }

    std::vector<int64_t> sleeps;
    // Called after each sleep with the number of sleeps so far.
    std::function<void(size_t)> onSleep;

private:
    // Both clocks start at fixed values and move only in sleepFor, so a logged duration depends on
    // the sleeps alone.
    std::chrono::system_clock::time_point wall_{std::chrono::seconds(1590969787)};
    std::chrono::steady_clock::time_point steady_{std::chrono::hours(1)};
};

// The whole log line that holds the text; empty when none does.
std::string lineWith(const std::string& log, const std::string& text)
{
    // Only the first match counts. For a last line without a newline the second find gives npos;
    // npos minus `begin` is still longer than the rest, so substr runs to the end of the log.
    size_t at = log.find(text);
    if (at == std::string::npos)
        return "";
    size_t begin = log.rfind('\n', at);
    begin = begin == std::string::npos ? 0 : begin + 1;
    return log.substr(begin, log.find('\n', at) - begin);
}

const std::string kVolume1 = wideToUtf8(platform::testing::kVolumeE);
const std::string kVolume2 = wideToUtf8(platform::testing::kVolumeMounted);

class CsvLockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(platform::testing::writeVolumeFixture(root_.path()));
        fs::create_directories(root_.path() / "drives/C/Agent/config");
        ConnectorConfig::instance()->setConfigDirectory("C:\\Agent\\config");
        // The logger is a singleton, so its threshold is saved here and put back in TearDown.
        // TRACE is needed because the retry line for a sharing violation is written at that level.
        savedThreshold_ = TalvoroLogger::instance()->threshold(LogChannel::CSV);
        TalvoroLogger::instance()->setLevel(LogChannel::CSV, LogLevel::TRACE, true);
        platform::computerNameNetBios(computer_);
    }
    void TearDown() override
    {
        // These settings live in process-wide objects and would leak into the next test. The
        // current session must be unset as well: in the cancellation test it is a local of the
        // test body, already destroyed when TearDown runs.
        TalvoroLogger::instance()->setLevel(LogChannel::CSV, savedThreshold_, true);
        ConnectorConfig::instance()->setConfigDirectory("");
        SessionContext::setCurrent(nullptr);
        platform::clearFaults();
    }
    void configure(const std::string& lines)
    {
        // The temporary stream closes at the end of the statement, so the next attempt reads the
        // full text. Opening it truncates the file: each call must repeat the settings that are to
        // stay.
        std::ofstream(root_.path() / "drives/C/Agent/config/connector.conf") << lines;
    }
    // What `ls -a` shows of a volume's folder, "." and ".." left out.
    std::vector<std::string> files(const std::string& folder) const
    {
        std::vector<std::string> names;
        // The iterator's order is unspecified, hence the sort; the expected lists rely on it. A
        // marker comes before its owner file because its name is a prefix of the other.
        for (const auto& entry : fs::directory_iterator(root_.path() / folder))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // The first volume is reached by its drive letter, the second through a mount folder on C:.
    std::vector<std::string> volume1() const { return files("drives/E"); }
    std::vector<std::string> volume2() const { return files("drives/C/mnt/vol1"); }
    std::string owner(const std::string& marker, const std::string& job) const
    {
        // With marker ".TalvoroCsvLock", computer "HOST" and job "Job_A" this gives
        // ".TalvoroCsvLock-HOST-Job_A".
        return marker + "-" + computer_ + "-" + job;
    }
    void expectRetryDelays() const
    {
        // The delays are checked as a range, both ends included, and not as fixed values. Tests
        // that need the exact delay of a log line take it from `clock_.sleeps`.
        for (int64_t delay : clock_.sleeps) {
            EXPECT_GE(delay, 3500);
            EXPECT_LE(delay, 9500);
        }
    }

    // Members are destroyed in reverse order, so the root declared first outlives the clock and
    // the log capture.
    core_testing::TempPlatformRoot root_{"csv-lock"};
    ScriptedClock clock_;
    core_testing::LogCapture log_;
    std::string computer_;
    int savedThreshold_ = LogLevel::INFO;
};

TEST_F(CsvLockTest, ASecondFullBackupJobWaitsUntilTheFirstReleases)
{
    CsvLock first("Job_A");
    ASSERT_TRUE(first.acquireSlot({kVolume1}, CsvLock::kFullBackupSlot));
    EXPECT_EQ(first.heldKind(), CsvLock::kFullBackupSlot);
    EXPECT_EQ(first.slotNumber(), 1u);
    EXPECT_EQ(volume1(), (std::vector<std::string>{".TalvoroFullBackupSlot-slot1",
                                                   owner(".TalvoroFullBackupSlot-slot1", "Job_A")}));

    CsvLock second("Job_B");
    // The hook runs inside second.acquireSlot below. The release at the third sleep lets the
    // fourth attempt succeed, which is why exactly three sleeps are expected.
    clock_.onSleep = [&](size_t sleeps) {
        EXPECT_EQ(second.heldKind(), CsvLock::kNothing);
        if (sleeps == 3)
            first.release();
    };
    ASSERT_TRUE(second.acquireSlot({kVolume1}, CsvLock::kFullBackupSlot));
    EXPECT_EQ(clock_.sleeps.size(), 3u);
    expectRetryDelays();
    EXPECT_EQ(second.slotNumber(), 1u);
    EXPECT_EQ(volume1(), (std::vector<std::string>{".TalvoroFullBackupSlot-slot1",
                                                   owner(".TalvoroFullBackupSlot-slot1", "Job_B")}));
    const std::string text = log_.text();
    EXPECT_NE(text.find("CsvLock: Failed to acquire full backup CSV slot on volume " + kVolume1 + "; retrying after " +
                        std::to_string(clock_.sleeps[0]) + "ms"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("CsvLock: Releasing full CSV slot 1 for " + kVolume1 + " after "), std::string::npos);
    EXPECT_NE(text.find("CsvLock: Acquired full backup CSV slot 1 for " + kVolume1 + " after "), std::string::npos);

    // After the release nothing of the slot stays on the volume.
    second.release();
    // A release resets both values; slot number 0 means that no slot is held, as the numbers start
    // at 1.
    EXPECT_EQ(second.heldKind(), CsvLock::kNothing);
    EXPECT_EQ(second.slotNumber(), 0u);
    EXPECT_EQ(volume1(), std::vector<std::string>{});
}

TEST_F(CsvLockTest, FourIncrementalJobsHoldSlotsAtOnceAndAFifthWaits)
{
    std::vector<std::unique_ptr<CsvLock>> jobs;
    // The lowest free slot is taken first, so job number j gets slot j, and none of the four has
    // to wait.
    for (int j = 1; j <= 4; ++j) {
        jobs.push_back(std::make_unique<CsvLock>("Job_" + std::to_string(j)));
        ASSERT_TRUE(jobs.back()->acquireSlot({kVolume1}, CsvLock::kIncrementalSlot));
        EXPECT_EQ(jobs.back()->slotNumber(), static_cast<uint32_t>(j));
    }
    EXPECT_TRUE(clock_.sleeps.empty());
    // Four markers and four owner files.
    EXPECT_EQ(volume1().size(), 8u);

    CsvLock fifth("Job_5");
    clock_.onSleep = [&](size_t sleeps) {
        // Index 2 is "Job_3", the holder of slot 3. The fifth job must therefore end up with slot
        // 3, the one number that became free.
        if (sleeps == 2)
            jobs[2]->release();
    };
    ASSERT_TRUE(fifth.acquireSlot({kVolume1}, CsvLock::kIncrementalSlot));
    EXPECT_EQ(clock_.sleeps.size(), 2u);
    expectRetryDelays();
    EXPECT_EQ(fifth.slotNumber(), 3u);
    EXPECT_EQ(fifth.heldKind(), CsvLock::kIncrementalSlot);
    EXPECT_NE(log_.text().find("CsvLock: Failed to acquire incremental CSV slot on volume " + kVolume1),
              std::string::npos);
}

TEST_F(CsvLockTest, AJobThatCannotHaveTheSecondVolumeGivesBackTheFirstAndStartsAgain)
{
    CsvLock other("Other");
    // Only the second volume is taken, so each attempt of the job below succeeds on the first
    // volume and then fails.
    ASSERT_TRUE(other.acquireSlot({kVolume2}, CsvLock::kFullBackupSlot));

    CsvLock job("Job_1");
    std::vector<std::vector<std::string>> volume1WhileWaiting;
    clock_.onSleep = [&](size_t sleeps) {
        // The listing is taken during each sleep and compared afterwards: the first volume must be
        // given back before the wait starts. Keeping it could let two jobs that each hold what the
        // other wants wait for ever.
        volume1WhileWaiting.push_back(volume1());
        if (sleeps == 2)
            other.release();
    };
    ASSERT_TRUE(job.acquireSlot({kVolume1, kVolume2}, CsvLock::kFullBackupSlot));
    EXPECT_EQ(clock_.sleeps.size(), 2u);
    expectRetryDelays();
    for (const auto& names : volume1WhileWaiting)
        EXPECT_EQ(names, std::vector<std::string>{});
    // The slot number is the same on both volumes, and so are the file names.
    const std::vector<std::string> held{".TalvoroFullBackupSlot-slot1", owner(".TalvoroFullBackupSlot-slot1", "Job_1")};
    EXPECT_EQ(volume1(), held);
    EXPECT_EQ(volume2(), held);
    EXPECT_NE(log_.text().find("CsvLock: Acquired full backup CSV slot 1 for " + kVolume1 + ", " + kVolume2 + " after "),
              std::string::npos);
}

TEST_F(CsvLockTest, TheTotalCountsAnotherJobsMarkerAndOwnerFileAndTheNewMarker)
{
    // Two full slots exist, so slot 2 is free and only the total stands in the way. The other
    // job's marker and owner file make 2, the new marker makes 3: refused with a limit of 2,
    // accepted once the limit is 3.
    configure("CsvFullSlots=2\nCsvMaxSlots=2\n");
    CsvLock other("Other");
    ASSERT_TRUE(other.acquireSlot({kVolume1}, CsvLock::kFullBackupSlot));

    CsvLock job("Job_1");
    clock_.onSleep = [&](size_t sleeps) {
        // Slot 2 is not kept while waiting; a larger limit is read at the next attempt.
        EXPECT_EQ(volume1().size(), 2u);
        if (sleeps == 2)
            configure("CsvFullSlots=2\nCsvMaxSlots=3\n");
    };
    ASSERT_TRUE(job.acquireSlot({kVolume1}, CsvLock::kFullBackupSlot));
    EXPECT_EQ(clock_.sleeps.size(), 2u);
    expectRetryDelays();
    EXPECT_EQ(job.slotNumber(), 2u);
    EXPECT_NE(log_.text().find("CsvLock: Failed to acquire full backup CSV slot on volume " + kVolume1 +
                               " because the total slot count is limited to 2; retrying after " +
                               std::to_string(clock_.sleeps[0]) + "ms"),
              std::string::npos)
        << log_.text();
}

// A holder killed without a release leaves its files; they hold nothing: its marker is taken at the next attempt
// and its owner file is neither counted nor left behind.
TEST_F(CsvLockTest, AKilledHoldersFilesCountAsFree)
{
    // With a limit of 1 there is room for the new marker alone. If the dead holder's owner file
    // still counted, the wait below would not end.
    configure("CsvFullSlots=1\nCsvMaxSlots=1\n");
    struct Case {
        const char* marker;
        std::function<bool(CsvLock&)> acquire;
    } cases[] = {
        {".TalvoroFullBackupSlot-slot1", [](CsvLock& lock) { return lock.acquireSlot({kVolume1}, 3); }},
        {".TalvoroCsvLock", [](CsvLock& lock) { return lock.acquireLock({kVolume1}); }},
    };
    for (const Case& c : cases) {
        // The child's lock is never destroyed: the child is killed holding it.
        pid_t child = platform::testing::holdInChild([&] { return c.acquire(*new CsvLock("Killed")); });
        ASSERT_GT(child, 0);
        // While it lives, it holds.
        CsvLock waiting("Job_1");
        // waitpid returns only after the child has ended and the system has closed its open files,
        // so the next attempt meets no live holder. The listing after it shows that the kill
        // itself removed neither file.
        clock_.onSleep = [&](size_t) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
            EXPECT_EQ(volume1(), (std::vector<std::string>{c.marker, owner(c.marker, "Killed")}));
        };
        ASSERT_TRUE(c.acquire(waiting)) << c.marker;
        EXPECT_EQ(clock_.sleeps.size(), 1u) << c.marker;
        EXPECT_EQ(volume1(), (std::vector<std::string>{c.marker, owner(c.marker, "Job_1")}));
        waiting.release();
        EXPECT_EQ(volume1(), std::vector<std::string>{});
        // Both cases share the clock, and each expects exactly one sleep of its own.
        clock_.sleeps.clear();
    }
}

TEST_F(CsvLockTest, ASharingViolationLogsATraceLineAnotherErrorAWarning)
{
    CsvLock first("Job_A");
    ASSERT_TRUE(first.acquireLock({kVolume1}));
    EXPECT_EQ(first.heldKind(), CsvLock::kExclusiveLock);
    EXPECT_EQ(volume1(), (std::vector<std::string>{".TalvoroCsvLock", owner(".TalvoroCsvLock", "Job_A")}));

    CsvLock second("Job_B");
    // Three attempts are staged: the first meets the other job's lock, the second the injected
    // error, and the third succeeds because the second sleep clears the fault.
    clock_.onSleep = [&](size_t sleeps) {
        if (sleeps == 1) {
            first.release();
            // The next attempt's open fails for another reason.
            platform::setFault("CreateFile", platform::ERROR_NOT_READY);
        } else {
            platform::clearFaults();
        }
    };
    ASSERT_TRUE(second.acquireLock({kVolume1}));
    EXPECT_EQ(clock_.sleeps.size(), 2u);
    expectRetryDelays();
    const std::string text = log_.text();
    // The level is looked for in the same line as the message, so a tag elsewhere in the log does
    // not count. If the message is missing, lineWith gives an empty string and the check fails.
    EXPECT_NE(lineWith(text, "CsvLock: Failed to acquire CSV lock on volume " + kVolume1 +
                               " because another job holds the lock; retrying after " +
                               std::to_string(clock_.sleeps[0]) + "ms")
                  .find(" CSV-TRACE "),
              std::string::npos)
        << text;
    EXPECT_NE(lineWith(text, "CsvLock: Failed to acquire CSV lock on volume " + kVolume1 +
                               ": The device is not ready [ERROR_NOT_READY], retrying")
                  .find(" CSV-WARN "),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("CsvLock: Releasing CSV lock for " + kVolume1), std::string::npos);
    // The waits count in the time it took.
    const std::string seconds = std::to_string((clock_.sleeps[0] + clock_.sleeps[1]) / 1000);
    // The sum of the delays is cut to whole seconds: 4000 ms and 5700 ms give "9 seconds".
    EXPECT_NE(text.find("CsvLock: Acquired CSV lock for " + kVolume1 + " after " + seconds + " seconds"),
              std::string::npos)
        << text;
}

TEST_F(CsvLockTest, ReleasingNothingWritesNothingAndAnEmptyListIsAcquiredAtOnce)
{
    CsvLock job("Job_1");
    job.release();
    EXPECT_EQ(log_.text(), "");

    // With no volume there is nothing to wait for: the kind is set, but the slot number stays 0.
    // The two spaces in the expected log text enclose the empty volume list.
    ASSERT_TRUE(job.acquireSlot({}, CsvLock::kIncrementalSlot));
    EXPECT_EQ(job.heldKind(), CsvLock::kIncrementalSlot);
    // No release comes between the two calls; the second acquisition replaces the kind that was
    // held.
    ASSERT_TRUE(job.acquireLock({}));
    EXPECT_EQ(job.heldKind(), CsvLock::kExclusiveLock);
    EXPECT_TRUE(clock_.sleeps.empty());
    const std::string text = log_.text();
    EXPECT_NE(text.find("CsvLock: Acquired incremental CSV slot 0 for  after 0 seconds"), std::string::npos) << text;
    EXPECT_NE(text.find("CsvLock: Acquired CSV lock for  after 0 seconds"), std::string::npos) << text;
}

// The one change from waiting for ever: a cancelled job stops waiting, holding nothing, even for a slot that a
// count of 0 never offers.
TEST_F(CsvLockTest, ACancelledJobStopsWaitingAndHoldsNothing)
{
    // With no slot on offer, only the cancellation can end the wait.
    configure("CsvIncrementalSlots=0\n");
    SessionContext session;
    // The lock is not handed a session; the cancellation reaches it through the current one, which
    // must be set before the wait.
    SessionContext::setCurrent(&session);
    CsvLock job("Job_1");
    // This lock is held on purpose when the slot is asked for. The checks below expect the second
    // volume to be empty, so a failed acquisition also leaves nothing of what the job held before.
    ASSERT_TRUE(job.acquireLock({kVolume2}));
    clock_.onSleep = [&](size_t sleeps) {
        if (sleeps == 5)
            session.setCancelled();
    };
    EXPECT_FALSE(job.acquireSlot({kVolume1}, CsvLock::kIncrementalSlot));
    EXPECT_EQ(clock_.sleeps.size(), 5u);
    EXPECT_EQ(job.heldKind(), CsvLock::kNothing);
    EXPECT_EQ(job.slotNumber(), 0u);
    EXPECT_EQ(volume1(), std::vector<std::string>{});
    EXPECT_EQ(volume2(), std::vector<std::string>{});
    EXPECT_NE(log_.text().find("CsvLock: Stopped waiting for incremental CSV slot: the job was cancelled"),
              std::string::npos);

    // The exclusive lock too, while another holds it.
    CsvLock holder("Other");
    // This succeeds although the session is already cancelled: a lock that is free is taken
    // without a wait, and cancellation matters only once an attempt has failed.
    ASSERT_TRUE(holder.acquireLock({kVolume1}));
    // The second volume is free and the first is not. The job gives the second back and stops
    // without another sleep, so the count stays at 5.
    EXPECT_FALSE(job.acquireLock({kVolume2, kVolume1}));
    EXPECT_EQ(clock_.sleeps.size(), 5u);
    EXPECT_EQ(volume2(), std::vector<std::string>{});
}

// A job name that would lead the owner file out of the volume's root folder gives no owner file; the marker holds.
TEST_F(CsvLockTest, AJobNameWithASeparatorMakesNoOwnerFile)
{
    CsvLock job("..\\..\\elsewhere");
    ASSERT_TRUE(job.acquireSlot({kVolume1}, CsvLock::kFullBackupSlot));
    EXPECT_EQ(volume1(), std::vector<std::string>{".TalvoroFullBackupSlot-slot1"});
    job.release();
    EXPECT_EQ(volume1(), std::vector<std::string>{});
}

// Two processes take the exclusive lock on one volume in turn, a hundred times each: their holdings never overlap.
TEST_F(CsvLockTest, TwoProcessesNeverHoldTheLockAtOnce)
{
    // Retry delays pass a thousand times faster than asked, for real.
    class FastClock final : public platform::Clock {
    public:
        std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now(); }
        std::chrono::steady_clock::time_point steadyNow() override { return std::chrono::steady_clock::now(); }
        // usleep takes microseconds but is given the count of milliseconds: 3500 ms become 3500
        // microseconds.
        void sleepFor(std::chrono::milliseconds duration) override { ::usleep(duration.count()); }
    };
    // Set before the fork so that both children inherit it and the many retries write no trace
    // lines.
    TalvoroLogger::instance()->setLevel(LogChannel::CSV, LogLevel::WARN, true);
    const fs::path intervals = root_.path() / "intervals";
    // Runs in a forked child and does not return. _exit skips the destructors, so the child's copy
    // of the fixture is not torn down while the parent and the other child still use the folder.
    auto contend = [&](const std::string& job) {
        FastClock fast;
        platform::setClock(&fast);
        // Append mode places each write at the current end of the file, so the two processes do
        // not overwrite each other's lines.
        std::ofstream out(intervals, std::ios::app);
        CsvLock lock(job);
        for (int round = 0; round < 100; ++round) {
            if (!lock.acquireLock({kVolume1}))
                ::_exit(2);
            // The start is taken after the lock is gained and the end before it is released, so
            // the interval lies inside the real holding and waiting time cannot look like an
            // overlap.
            const auto start = std::chrono::steady_clock::now().time_since_epoch().count();
            ::usleep(300);
            const auto end = std::chrono::steady_clock::now().time_since_epoch().count();
            lock.release();
            // std::endl flushes each line; text still in the buffer would be lost at _exit.
            out << start << " " << end << std::endl;
        }
        ::_exit(0);
    };
    std::vector<pid_t> children;
    for (const char* job : {"Job_A", "Job_B"}) {
        pid_t child = ::fork();
        if (child == 0)
            contend(job);
        children.push_back(child);
    }
    // Both children must have ended before the file is read. A failed acquisition shows here as
    // exit status 2.
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::vector<std::pair<long long, long long>> held;
    std::ifstream in(intervals);
    long long start = 0, end = 0;
    while (in >> start >> end)
        held.emplace_back(start, end);
    ASSERT_EQ(held.size(), 200u);
    // Once sorted by start, comparing neighbours is enough to rule out any overlap. (100, 400) and
    // (400, 700) pass; (100, 400) and (399, 700) fail.
    std::sort(held.begin(), held.end());
    for (size_t i = 1; i < held.size(); ++i)
        EXPECT_GE(held[i].first, held[i - 1].second) << "holding " << i << " began before the one before ended";
    EXPECT_EQ(volume1(), std::vector<std::string>{});
}

} // namespace
