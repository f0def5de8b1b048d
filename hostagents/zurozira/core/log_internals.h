#pragma once
// State shared by the logger's own source files (the logger, its rotation and its configuration watch); not for
// other code.
#include "hostagents/platform/change_notification.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

// One rotation thread and what it needs: a counting semaphore, its stop flag, and the names of the log it prunes
// (fixed for the thread's life: a new openLog starts a new thread).
struct LogRotationControl {
    std::mutex mutex;
    std::condition_variable changed;
    int32_t count = 0;      // pending releases
    uint64_t requested = 0; // releases so far
    uint64_t completed = 0; // the `requested` value that the last finished pass had seen
    std::atomic<bool> stop{false};
    std::thread thread;

    std::wstring directory; // the log folder as the agent names it, for messages
    std::string folder;     // the same as UTF-8 text, for the file-system calls
    std::string fileName;
    std::string stem;
    std::string extension;

    // Adds one to the count and wakes the thread; returns the release's number.
    uint64_t release();
    // Waits for a count, then takes all pending ones (several releases in a row cause one pass); returns the
    // release number that the pass covers.
    uint64_t acquireAll();
    void finished(uint64_t covered);
};

// The configuration-watch thread and its signalling.
struct LogConfigWatch {
    std::thread thread;
    std::atomic<bool> stop{false};
    platform::ManualResetEvent stopEvent;
};

// UTF-8 text of a wide path, for messages and file names.
std::string logNarrow(const std::wstring& text);
// A file of a Windows folder as the agent names it in messages: the folder and the name joined with one "\".
std::string logWindowsPath(const std::wstring& directory, const std::string& name);
// The system's message text for an errno value.
std::string logSystemMessage(int err);
// The system's message text for the thread's last error.
std::string logLastErrorMessage();

// The last-write time (nanoseconds since 1970) and size of a file (a Windows path); false, with both 0, when its attributes cannot
// be read.
bool fileChangeStamp(const std::string& path, int64_t& lastWrite, int64_t& size);
