#pragma once
// What the tests of the out-of-band handler share: a clock that runs a thousand times faster than it sleeps, a
// job's session whose messenger keeps what it is asked to send, a bounded real wait, and a change tracker that
// tracks nothing.
#include "hostagents/platform/clock.h"
#include "hostagents/zurozira/jobs/aux/file_change_tracker.h"
#include "hostagents/zurozira/session/mev_engine_messenger.h"
#include "hostagents/zurozira/session/plain_socket_stream.h"
#include "hostagents/zurozira/session/session_context.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace oob_testing {

// Lets a thousand times the time pass that it sleeps: a five-second poll takes five milliseconds.
class FastClock final : public platform::Clock {
public:
    FastClock() { platform::setClock(this); }
    ~FastClock() override { platform::setClock(nullptr); }
    std::chrono::system_clock::time_point now() override
    {
        return std::chrono::system_clock::time_point{} + passed();
    }
    std::chrono::steady_clock::time_point steadyNow() override
    {
        return std::chrono::steady_clock::time_point{} + passed();
    }
    // Threads that sleep at once share the time that passes, as they would on a real clock: a sleep moves the
    // clock to its own end, never by the sum of everyone's sleeps.
    void sleepFor(std::chrono::milliseconds duration) override
    {
        const std::chrono::milliseconds wake = passed() + duration;
        std::this_thread::sleep_for(duration / 1000);
        std::lock_guard<std::mutex> hold(mutex_);
        passed_ = std::max(passed_, wake);
    }
    std::chrono::milliseconds passed()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return passed_;
    }

private:
    std::mutex mutex_;
    std::chrono::milliseconds passed_{1000000};
};

// A job's session whose messenger keeps the control messages it is asked to send.
class RecordingSession : public SessionContext {
public:
    struct Sent {
        std::string text;
        uint32_t type;
        bool flag;
    };
    class Messenger : public MevEngineMessenger {
    public:
        explicit Messenger(ByteStream& stream) : MevEngineMessenger(nullptr, stream) {}
        int sendHeartBeat(const std::string& text, const uint32_t* type, bool flag) override
        {
            std::lock_guard<std::mutex> hold(mutex);
            sent.push_back({text, type ? *type : 0u, flag});
            return 0;
        }
        std::mutex mutex;
        std::vector<Sent> sent;
    };

    MevEngineMessenger* getMessenger() override { return &messenger; }
    std::vector<std::string> texts()
    {
        std::lock_guard<std::mutex> hold(messenger.mutex);
        std::vector<std::string> all;
        for (const Sent& sent : messenger.sent)
            all.push_back(sent.text);
        return all;
    }
    std::vector<Sent> sent()
    {
        std::lock_guard<std::mutex> hold(messenger.mutex);
        return messenger.sent;
    }

    PlainSocketStream stream;
    Messenger messenger{stream};
};

// Waits (really) until the condition holds; false after ten seconds.
inline bool eventually(const std::function<bool()>& condition)
{
    for (int i = 0; i < 2000; ++i) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

// Tracks nothing; bringing the bitmaps up to date succeeds unless the test says otherwise.
class StubTracker : public FileChangeTracker {
public:
    bool queryTrackedFiles() override { return false; }
    bool isTracked(const std::wstring&) override { return false; }
    bool selectBitmap(const std::wstring&, BitmapEntry&, int64_t, const char*&) override { return false; }
    std::shared_ptr<ChangeBitmap> getChangedBlocks(const std::wstring&, const BitmapEntry&) override
    {
        return nullptr;
    }
    bool stopTracking(const std::wstring&) override { return false; }
    uint64_t startTracking(const std::wstring&, GUID*, uint64_t*, uint64_t*, uint32_t*) override { return 0; }
    bool deleteBitmaps(const std::wstring&, int) override { return false; }
    bool synchronizeBitmaps(uint64_t) override { return synchronizes; }

    bool synchronizes = true;
};

} // namespace oob_testing
