#pragma once
// A throw-away host for tests of the session challenge: its own platform root with connector.conf and a keys.conf
// that sets a test HMAC key, the session log captured, and raw frame I/O for a peer that answers (or fumbles)
// the challenge over a socket.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace session_testing {

class ChallengeTestHost {
public:
    ChallengeTestHost();
    ~ChallengeTestHost();
    ChallengeTestHost(const ChallengeTestHost&) = delete;
    ChallengeTestHost& operator=(const ChallengeTestHost&) = delete;

    // The test key (64 bytes) in lower-case hexadecimal, as keys.conf holds it.
    static std::string keyHex();
    // The answer to a challenge value given in hexadecimal: 64 lower-case digits of its HMAC under the test key.
    static std::string answerFor(const std::string& valueHex);
    // The value of a challenge request's text ('<challenge request="..."/>'), or empty.
    static std::string requestValue(const std::string& requestText);

    // Writes a connector.conf value (the file lives in C:\config).
    void setConfig(int id, const std::string& value);

    std::vector<std::string> lines() const;
    bool logged(const std::string& fragment) const;
    const std::string& root() const { return root_; }

private:
    std::string root_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

struct RawFrame {
    uint32_t code = 0;
    uint32_t type = 0;
    std::string body;
};

// Reads one binary frame from a socket, waiting at most timeoutMs for each piece; false on time-out, close or a
// bad frame.
bool readRawFrame(int fd, RawFrame& frame, int timeoutMs = 5000);
// True when the peer closed the socket (or reset it) within timeoutMs; unread frames before the close are skipped.
bool peerClosed(int fd, int timeoutMs = 5000);
void writeAll(int fd, const std::string& bytes);

} // namespace session_testing
