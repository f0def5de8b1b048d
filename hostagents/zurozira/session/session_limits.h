#pragma once
// Limits that keep unproven peers from tying up the agent: how many sessions may live at once, how long a new
// connection may take for its SSL handshake, and how long a session waits for its first request and the answer to
// the challenge (the peer has proven nothing until then). Process settings: the defaults below, or the environment variables
// ZUROZIRA_MAX_SESSIONS, ZUROZIRA_HANDSHAKE_TIMEOUT and ZUROZIRA_FIRST_REQUEST_TIMEOUT (seconds), read once.
#include <cstdint>

struct SessionLimits {
    static constexpr int kDefaultMaxSessions = 64;
    static constexpr int kDefaultHandshakeSeconds = 30;
    static constexpr int kDefaultFirstRequestSeconds = 60;

    int maxSessions = kDefaultMaxSessions;
    int handshakeSeconds = kDefaultHandshakeSeconds;
    int firstRequestSeconds = kDefaultFirstRequestSeconds;
};

// The limits in force (environment read on first use).
SessionLimits sessionLimits();
// Replaces them (tests, tools).
void setSessionLimits(const SessionLimits& limits);
