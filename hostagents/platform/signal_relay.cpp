#include "hostagents/platform/signal_relay.h"

#include "hostagents/platform/last_error.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace platform {

namespace {

int relayWriteFd = -1; // written from signal context: a plain int set once before any handler is installed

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
    std::thread(relayLoop, fds[0]).detach();
    return true;
}

} // namespace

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
