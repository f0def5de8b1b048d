#pragma once
// Change notification on a folder and a manual-reset event to wait on beside it, as a thread that sleeps until a
// file changes or it is told to stop would use them.
#include <string>

namespace platform {

// A manual-reset event: stays signalled from set() until reset().
class ManualResetEvent {
public:
    ManualResetEvent();
    ~ManualResetEvent();
    ManualResetEvent(const ManualResetEvent&) = delete;
    ManualResetEvent& operator=(const ManualResetEvent&) = delete;

    void set();
    void reset();
    bool isSet() const;
    // Waits up to timeoutMs (negative: without limit); true when the event is signalled.
    bool wait(int timeoutMs) const;
    // A descriptor that polls readable while the event is signalled.
    int pollDescriptor() const { return fd_; }

private:
    int fd_ = -1;
};

// Reports changes of file names and last-write times of the files directly in one folder (not its sub-folders).
class DirectoryChangeNotification {
public:
    enum class WaitResult { Notified, Event, Timeout, Failed };

    DirectoryChangeNotification() = default;
    ~DirectoryChangeNotification();
    DirectoryChangeNotification(const DirectoryChangeNotification&) = delete;
    DirectoryChangeNotification& operator=(const DirectoryChangeNotification&) = delete;

    // Starts watching; false with the last error set when the folder cannot be watched.
    bool open(const std::string& folder);
    // The same for a folder named by its Windows path.
    bool openWindowsFolder(const std::string& windowsFolder);
    // Drops the changes reported so far, so that the next wait sleeps until a new one; false when that fails.
    bool rearm();
    void close();
    bool isOpen() const { return fd_ >= 0; }
    // A descriptor that polls readable while a change is pending (for a wait on several objects), -1 when closed.
    int pollDescriptor() const { return fd_; }
    // Waits for a change or the event (either may be absent), up to timeoutMs (negative: without limit).
    WaitResult wait(const ManualResetEvent* event, int timeoutMs);

private:
    int fd_ = -1;
};

} // namespace platform
