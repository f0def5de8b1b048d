#pragma once
// The copy engine run from the command line: its options and statistics, the job's lock and the source snapshot's
// time. The agent learns how a copy ended from the process's standard output and exit status only: in this mode
// every log line goes to standard output.
#include "hostagents/platform/file_time.h"
#include "hostagents/platform/handle.h"
#include "hostagents/velmor/src/work_runner.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

class VelmorOptions;
struct VelmorStatistics;

// A snapshot's creation time (100-ns units since 1601) in seconds since 1970.
int64_t snapshotTimeFromFileTime(int64_t fileTime);

class VelmorCommand {
public:
    VelmorCommand(VelmorOptions* options, VelmorStatistics* statistics);
    ~VelmorCommand(); // releases the options singleton
    VelmorCommand(const VelmorCommand&) = delete;
    VelmorCommand& operator=(const VelmorCommand&) = delete;

    // 0 when the copy job may run, else the process exit code.
    int init(int argc, char** argv);
    // Runs the copy job, then waits while the end pause file exists; its exit code (46 when the fail file exists).
    int run();
    // The job itself: checks, copy, state files and result lines; its exit code.
    int runJob();

    // Makes the producer of every run of the copy (createWorkProducer unless set): the seam where a test puts a
    // scripted producer under the real work runner.
    void setProducerFactory(WorkRunner::ProducerFactory factory) { producerFactory_ = std::move(factory); }

    // While the file exists (a test's pause file, resolved under the platform root), waits a second at a time.
    static void pauseWhileFileExists(const std::string& path);
    // The "C" locale for the program and every C-runtime category, so that numbers read and print the same on
    // every host.
    static void initLocaleAndOptions();

    // Points the logger at standard output when it writes to no log of its own, and lets GENERIC write from INFO,
    // so that the result lines reach the agent that reads the engine's output.
    static void setUpConsoleOutput();

    // Reads the data directory's state before the copy: expected bytes, full-scan and full-index decisions, the
    // previous snapshot time; starts the index file. Creates the directory (hidden, system) when missing.
    void loadJobState();
    // Writes the state after a successful copy: disk statistics, snapshot time, lists, markers; finishes the index.
    void saveJobState();

    // Source and target checks before the copy. The snapshot's creation time never fails the job.
    void findSnapshotCreationTime();
    // Throws ShutdownException 20, 36, 37, 38, 39 or 50 for a source that cannot be read or a target that cannot
    // be read or written, or that is not on the volume it was given (checkTargetVolume).
    void checkSourceAndTarget();
    // With a target volume given: throws ShutdownException 38 when the target does not lie on it (or where it lies
    // cannot be told). A staging volume's mount point that is a mount no longer is a plain folder of the volume
    // below it: a copy there holds nothing for the backup, however well it went.
    void checkTargetVolume();
    // Makes the target volume create 8.3 names exactly when the source volume does; VL_Exc when a volume cannot
    // be asked or switched.
    void matchShortNameGeneration();
    // 34 when the job's snapshot root is gone (or unreadable), else 0.
    int checkSnapshotRoot();

    // The copy with its delete-only retry: returns after a successful run, else throws ShutdownException with the
    // run's exit code.
    void runCopy();
    // After a failed job: finishes the ignored-error log under its configured name (nothing when it was never
    // opened); its own failures are logged.
    void finishIgnoredErrorLog();
    // The result lines of a successful copy.
    void writeStatistics();
    void writeApplicationSizes();

    // Prints progress line 0 at once, then one line each report-progress seconds while the job holds jobMutex,
    // and a last line once the job released it. Nothing happens without a positive interval.
    void startProgressThread();
    // Waits for the progress thread; with interrupt it ends without its last line.
    void stopProgressThread(bool interrupt);
    // The progress thread's body.
    void reportProgress();

    VelmorOptions* options() const { return options_; }
    VelmorStatistics* statistics() const { return statistics_; }

    // Held from just before the access checks until the copy is over; the progress lines wait for it.
    std::timed_mutex jobMutex;
    // Seconds since 1970-01-01 UTC of the source snapshot; 0 when none was found.
    int64_t snapshotCreationTime = 0;

private:
    // Keeps the last-access and last-write times of the target's root from construction and puts them back at the
    // end; a root that cannot be opened or read keeps nothing.
    class TargetRootTimes {
    public:
        explicit TargetRootTimes(const std::wstring& root);
        ~TargetRootTimes();
        TargetRootTimes(const TargetRootTimes&) = delete;
        TargetRootTimes& operator=(const TargetRootTimes&) = delete;

    private:
        platform::HANDLE handle_;
        FILETIME access_{};
        FILETIME write_{};
    };

    // True once the job released jobMutex; false after the interval or on an interruption.
    bool waitForCopyEnd(std::chrono::seconds interval);
    // What the source holds now: the volume map's volumes, else the snapshot or the source; unreadable ones count 0.
    uint64_t measureSourceUsedBytes();
    // The sizes of the specified files that exist (a virtual disk with change-tracking data by its virtual size).
    uint64_t specifiedFilesBytes();

    // The sizes of source and target before the copy; ShutdownException 36 or 38 when one cannot be read.
    void measureSourceAndTarget();
    // The source as the checks read it: the snapshot root when given, else the source path.
    const std::wstring& sourceRoot() const;

    VelmorOptions* options_;
    VelmorStatistics* statistics_;
    WorkRunner::ProducerFactory producerFactory_;
    std::thread progressThread_;
    std::atomic<bool> progressInterrupted_{false};
};
