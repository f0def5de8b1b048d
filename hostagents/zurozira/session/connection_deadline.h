#pragma once
// A deadline on a connection's set-up: while the guard lives, a watchdog thread shuts the socket down once the
// time is up, so that every blocking read and write on it fails at once. Guards a step whose own waits restart
// with each byte a peer trickles in (the SSL handshake), which would otherwise hold a session thread for as long
// as the peer likes. The guard is disarmed before the caller closes the socket, so a reused descriptor number is
// never shut down.
#include <ace/os_include/os_stddef.h>

#include <cstdint>

class ConnectionDeadline {
public:
    ConnectionDeadline(ACE_HANDLE handle, int64_t milliseconds);
    ~ConnectionDeadline();
    ConnectionDeadline(const ConnectionDeadline&) = delete;
    ConnectionDeadline& operator=(const ConnectionDeadline&) = delete;

    // Whether the watchdog shut the socket down.
    bool expired() const;
    // The deadline was asked for but nothing keeps it: the watchdog's thread could not be started.
    bool failed() const { return failed_; }
    // Brings the deadline forward to now (the connection is displaced); a disarmed guard is left alone.
    void expireNow();
    // Shuts down every guarded socket now (the agent is stopping).
    static void expireAll();

private:
    uint64_t id_ = 0;
    bool failed_ = false;
};
