#pragma once
// The copy engine run from the command line: its options and statistics, the job's lock and the source snapshot's
// time. The agent learns how a copy ended from the process's standard output and exit status only: in this mode
// every log line goes to standard output.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

class VelmorOptions;
struct VelmorStatistics;

class VelmorCommand {
public:
    VelmorCommand(VelmorOptions* options, VelmorStatistics* statistics);
    ~VelmorCommand(); // releases the options singleton
    VelmorCommand(const VelmorCommand&) = delete;
    VelmorCommand& operator=(const VelmorCommand&) = delete;

    // 0 when the copy job may run, else the process exit code.
    int init(int argc, char** argv);
    // Runs the copy job; its exit code.
    int run();

    // Points the logger at standard output when it writes to no log of its own, and lets GENERIC write from INFO,
    // so that the result lines reach the agent that reads the engine's output.
    static void setUpConsoleOutput();

    // Reads the data directory's state before the copy: expected bytes, full-scan and full-index decisions, the
    // previous snapshot time; starts the index file. Creates the directory (hidden, system) when missing.
    void loadJobState();
    // Writes the state after a successful copy: disk statistics, snapshot time, lists, markers; finishes the index.
    void saveJobState();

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
    // True once the job released jobMutex; false after the interval or on an interruption.
    bool waitForCopyEnd(std::chrono::seconds interval);
    // What the source holds now: the volume map's volumes, else the snapshot or the source; unreadable ones count 0.
    uint64_t measureSourceUsedBytes();
    // The sizes of the specified files that exist (a virtual disk with change-tracking data by its virtual size).
    uint64_t specifiedFilesBytes();

    VelmorOptions* options_;
    VelmorStatistics* statistics_;
    std::thread progressThread_;
    std::atomic<bool> progressInterrupted_{false};
};
