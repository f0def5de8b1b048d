#pragma once
// The copy engine run from the command line: its options and statistics, the job's lock and the source snapshot's
// time. The agent learns how a copy ended from the process's standard output and exit status only: in this mode
// every log line goes to standard output.
#include <cstdint>
#include <mutex>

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

    VelmorOptions* options() const { return options_; }
    VelmorStatistics* statistics() const { return statistics_; }

    // Held from just before the access checks until the copy is over; the progress lines wait for it.
    std::mutex jobMutex;
    // Seconds since 1970-01-01 UTC of the source snapshot; 0 when none was found.
    int64_t snapshotCreationTime = 0;

private:
    VelmorOptions* options_;
    VelmorStatistics* statistics_;
};
