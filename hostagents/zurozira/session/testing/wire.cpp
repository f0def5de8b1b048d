/*
 * Builds binary frames byte by byte, so that tests of the message layer do not depend on its own
 * encoder, and collects log lines through the process-wide sink under a mutex.
 */
#include "hostagents/zurozira/session/testing/wire.h"

#include "hostagents/zurozira/session/session_log.h"

namespace session_testing {

namespace {

// Writes the most significant byte first, whatever the host's byte order: 0x01020304 becomes 01 02
// 03 04.
void put32(std::string& out, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

} // namespace

std::string binaryFrame(uint32_t code, uint32_t type, const std::string& body, bool extendedLength)
{
    std::string out("\x4A\xC7\x1F\x10", 4);
    put32(out, code);
    put32(out, type);
    if (extendedLength) {
        // The mark fills the normal length field and the real length follows, high half first. A
        // 5-byte body then has 24 bytes before it instead of 16.
        put32(out, 0xFFFFFFFFu);
        uint64_t length = body.size();
        put32(out, static_cast<uint32_t>(length >> 32));
        put32(out, static_cast<uint32_t>(length));
    } else {
        put32(out, static_cast<uint32_t>(body.size()));
    }
    return out + body;
}

SessionLogCapture::SessionLogCapture()
{
    setSessionLogSink([this](int level, const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.emplace_back(level, text);
    });
}

// Takes the sink off while the members it writes to still exist.
SessionLogCapture::~SessionLogCapture() { setSessionLogSink(nullptr); }

std::vector<std::pair<int, std::string>> SessionLogCapture::lines() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

int SessionLogCapture::count(int level, const std::string& text) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const auto& [lineLevel, line] : lines_)
        if (lineLevel == level && line.find(text) != std::string::npos)
            ++n;
    return n;
}

void SessionLogCapture::clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
}

} // namespace session_testing
