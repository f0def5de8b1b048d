/*
 * One mutex and one condition variable carry a handshake between the session thread and a holder.
 * pause() raises requested_, the session thread shows that it has stopped by raising parked_, and
 * pause() then sets granted_; resume() clears both flags and so lets the thread go on. attach()
 * also stores the pause in a thread-local pointer, through which parked stretches find it.
 */
#include "hostagents/zurozira/session/session_pause.h"

#include "hostagents/platform/clock.h"

#include <chrono>

namespace {

// The pause of the session that the calling thread runs, set while its loop runs.
thread_local SessionPause* tOwnPause = nullptr;

} // namespace

void SessionPause::attach()
{
    tOwnPause = this;
    std::unique_lock<std::mutex> lock(mutex_);
    loop_ = Loop::kRunning;
    changed_.notify_all();
}

void SessionPause::detach()
{
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // A hold granted before the loop ended is finished first: the holder may still be changing the stream.
        ++parked_;
        changed_.notify_all();
        // Waits for granted_ only: a request not yet granted is not served here, and its pause()
        // wakes to kEnded and returns false.
        changed_.wait(lock, [this] { return !granted_; });
        --parked_;
        loop_ = Loop::kEnded;
        changed_.notify_all();
    }
    if (tOwnPause == this)
        tOwnPause = nullptr;
}

void SessionPause::passBoundary()
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (!requested_)
        return;
    ++parked_;
    changed_.notify_all();
    // Waits on requested_ rather than granted_, since the thread must stay stopped between the
    // request and the grant; otherwise pause() could grant a hold over a running pass.
    changed_.wait(lock, [this] { return !requested_; });
    --parked_;
}

bool SessionPause::pause(int64_t waitMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    std::unique_lock<std::mutex> lock(mutex_);
    // Both waits share one deadline: with waitMs 500, 300 ms spent on an earlier holder leave 200
    // ms for the thread to park.
    if (!changed_.wait_until(lock, deadline, [this] { return !requested_ || loop_ == Loop::kEnded; }))
        return false;
    if (loop_ == Loop::kEnded)
        return false;
    requested_ = true;
    if (loop_ == Loop::kIdle) {
        granted_ = true;
        return true;
    }
    changed_.notify_all();
    if (!changed_.wait_until(lock, deadline, [this] { return parked_ > 0 || loop_ == Loop::kEnded; }) ||
        loop_ == Loop::kEnded) {
        // Withdrawing the request releases a thread that parks too late and lets another waiting
        // caller take its turn.
        requested_ = false;
        changed_.notify_all();
        return false;
    }
    granted_ = true;
    return true;
}

void SessionPause::resume()
{
    std::unique_lock<std::mutex> lock(mutex_);
    requested_ = false;
    granted_ = false;
    changed_.notify_all();
}

bool SessionPause::isHeld() const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return granted_;
}

void SessionPause::enterParked()
{
    std::unique_lock<std::mutex> lock(mutex_);
    ++parked_;
    changed_.notify_all();
}

void SessionPause::leaveParked()
{
    std::unique_lock<std::mutex> lock(mutex_);
    // Still counted as parked while waiting: a holder that is granted now finds the thread stopped.
    changed_.wait(lock, [this] { return !requested_; });
    --parked_;
}

SessionPause::Parked::Parked() : pause_(tOwnPause)
{
    if (pause_ != nullptr)
        pause_->enterParked();
}

SessionPause::Parked::~Parked()
{
    if (pause_ != nullptr)
        pause_->leaveParked();
}

void SessionPause::sleepParked(int64_t milliseconds)
{
    // Its destructor runs after the sleep and waits out any hold, so the call can last longer than
    // the given time.
    Parked parked;
    platform::sleepMs(milliseconds);
}
