#pragma once
// Holds a session's thread still while another thread changes what that thread works on (a reconnect moves a new
// connection under the session's messenger and stream). The hold is cooperative: the session thread stops only at
// points where it uses neither its stream, its messenger nor its reactors: between two passes of its loop, and
// inside waits it marks as parked (a reply waiting for the appliance to reconnect). A thread is never stopped
// while it might hold a lock that the holding thread needs.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

class SessionPause {
public:
    SessionPause() = default;
    SessionPause(const SessionPause&) = delete;
    SessionPause& operator=(const SessionPause&) = delete;

    // The session thread, around its loop. attach() makes the calling thread the one that is held; detach()
    // marks the loop ended, after which no hold is granted.
    void attach();
    void detach();
    // The session thread, between two passes of its loop: waits here while a hold is granted or being asked for.
    void passBoundary();

    // Another thread: asks for a hold and waits up to waitMs for the session thread to reach a point where it
    // stops. True when the session is held (then resume() must follow); false when the time passed or the loop
    // has ended. A session whose loop never started (no thread of its own) is held at once. One hold at a time:
    // a second caller waits for the first one's resume() within the same time.
    bool pause(int64_t waitMs);
    void resume();
    bool isHeld() const;

    // A stretch of the session thread that uses neither the stream nor the messenger (a wait between send
    // attempts): it counts as a point where the thread stops. Leaving it waits while a hold lasts. On any other
    // thread than the held one it does nothing.
    class Parked {
    public:
        Parked();
        ~Parked();
        Parked(const Parked&) = delete;
        Parked& operator=(const Parked&) = delete;

    private:
        SessionPause* pause_;
    };
    // Sleeps (platform clock) as a parked stretch when the caller is a held session thread, plainly otherwise.
    static void sleepParked(int64_t milliseconds);

private:
    enum class Loop { kIdle, kRunning, kEnded };

    void enterParked();
    void leaveParked();

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    Loop loop_ = Loop::kIdle;
    bool requested_ = false; // a hold is asked for or granted
    bool granted_ = false;
    int parked_ = 0; // depth of parked stretches and the boundary wait of the session thread
};
