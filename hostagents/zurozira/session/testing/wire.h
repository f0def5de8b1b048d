#pragma once
// Raw wire bytes and log capture for tests of the message layer.
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace session_testing {

// A binary frame: magic, code, type, length (or the extended-length mark and the 64-bit length), body.
std::string binaryFrame(uint32_t code, uint32_t type, const std::string& body, bool extendedLength = false);

// Collects the messaging layer's log lines while it lives.
class SessionLogCapture {
public:
    SessionLogCapture();
    ~SessionLogCapture();
    SessionLogCapture(const SessionLogCapture&) = delete;
    SessionLogCapture& operator=(const SessionLogCapture&) = delete;

    std::vector<std::pair<int, std::string>> lines() const;
    // Lines of this level that contain the text.
    int count(int level, const std::string& text) const;
    bool contains(int level, const std::string& text) const { return count(level, text) > 0; }
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<int, std::string>> lines_;
};

} // namespace session_testing
