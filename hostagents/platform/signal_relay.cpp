#include "hostagents/platform/signal_relay.h"

#include "hostagents/platform/last_error.h"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace platform {

namespace {

int relayWriteFd = -1; // written from signal context: a plain int set once before any handler is installed

// Written by endSignalRelay behind the signals caught so far: no signal has the number 0.
constexpr unsigned char kEndRequest = 0;

std::mutex& relayMutex()
{
    static std::mutex m;
    return m;
}

std::map<int, SignalCallback>& callbacks()
{
    static auto* table = new std::map<int, SignalCallback>; // lives to process end with the relay thread
    return *table;
}

// The ends asked for and those the relay thread has reached (with relayMutex), and the event of reaching one; it
// lives to process end, as the relay thread does.
struct RelayEnds {
    std::condition_variable reached;
    uint64_t requested = 0;
    uint64_t done = 0;
    std::thread::id relayThread;
};

RelayEnds& ends()
{
    static auto* state = new RelayEnds;
    return *state;
}

extern "C" void relayHandler(int signalNumber)
{
    int saved = errno;
    unsigned char byte = static_cast<unsigned char>(signalNumber);
    ssize_t ignored = ::write(relayWriteFd, &byte, 1);
    (void)ignored;
    errno = saved;
}

void relayLoop(int readFd)
{
    for (;;) {
        unsigned char byte = 0;
        ssize_t n = ::read(readFd, &byte, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        SignalCallback callback;
        {
            std::lock_guard<std::mutex> lock(relayMutex());
            if (byte == kEndRequest) {
                // Every signal caught before the request has had its callback, which has returned.
                callbacks().clear();
                ++ends().done;
                ends().reached.notify_all();
                continue;
            }
            auto it = callbacks().find(byte);
            if (it != callbacks().end())
                callback = it->second;
        }
        if (callback)
            callback(byte);
    }
}

bool startRelayLocked()
{
    if (relayWriteFd >= 0)
        return true;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        setLastErrorFromErrno(errno);
        return false;
    }
    // A full pipe drops the signal rather than blocking inside the handler.
    ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    relayWriteFd = fds[1];
    std::thread relay(relayLoop, fds[0]);
    ends().relayThread = relay.get_id();
    relay.detach();
    return true;
}

// The end request into the pipe, behind what the signals wrote; false when it cannot be written.
bool writeEndRequest()
{
    for (;;) {
        if (::write(relayWriteFd, &kEndRequest, 1) == 1)
            return true;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return false;
        // A pipe full of caught signals empties as the relay thread hands them on.
        pollfd writable{relayWriteFd, POLLOUT, 0};
        if (::poll(&writable, 1, -1) < 0 && errno != EINTR)
            return false;
    }
}

} // namespace

void endSignalRelay()
{
    uint64_t ticket = 0;
    {
        // One request at a time goes into the pipe, so that the tickets count in the order the relay reaches them.
        static std::mutex writing;
        std::lock_guard<std::mutex> inOrder(writing);
        {
            std::lock_guard<std::mutex> lock(relayMutex());
            if (relayWriteFd < 0 || std::this_thread::get_id() == ends().relayThread) {
                callbacks().clear();
                return;
            }
            ticket = ++ends().requested;
        }
        // Not with relayMutex held: the relay thread takes it for each signal, and the write may wait for it to read.
        if (!writeEndRequest()) {
            std::lock_guard<std::mutex> lock(relayMutex());
            --ends().requested;
            // No wait is possible: at least no callback starts from now on.
            callbacks().clear();
            return;
        }
    }
    std::unique_lock<std::mutex> lock(relayMutex());
    ends().reached.wait(lock, [ticket] { return ends().done >= ticket; });
}

bool signalRelayEndPending()
{
    std::lock_guard<std::mutex> lock(relayMutex());
    return ends().requested > ends().done;
}

bool relaySignal(int signalNumber, SignalCallback callback)
{
    std::lock_guard<std::mutex> lock(relayMutex());
    if (signalNumber <= 0 || signalNumber > 255) {
        setLastErrorFromErrno(EINVAL);
        return false;
    }
    if (!startRelayLocked())
        return false;
    callbacks()[signalNumber] = std::move(callback);
    struct sigaction action {};
    action.sa_handler = relayHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(signalNumber, &action, nullptr) != 0) {
        setLastErrorFromErrno(errno);
        callbacks().erase(signalNumber);
        return false;
    }
    return true;
}

} // namespace platform
