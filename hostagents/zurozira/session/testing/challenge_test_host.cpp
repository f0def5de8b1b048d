/*
 * Gives tests of the session challenge a private directory tree with a key file, a captured
 * session log, and the means to act as the peer on a raw socket. Construction points process-wide
 * settings (an environment variable, the configuration and key directories, the log sink) at the
 * new host's root. A peer can then read a frame, take the challenge value from its body, compute
 * the matching answer and write it back as bytes. The frame helpers keep no state of their own and
 * work on a plain stream descriptor.
 */
#include "hostagents/zurozira/session/testing/challenge_test_host.h"

#include "hostagents/zurozira/common/crypto_keys.h"
#include "hostagents/zurozira/common/hmac.h"
#include "hostagents/zurozira/constants/config_key_table.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/session/session_log.h"
#include "rux/common/utils/hex_text.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <regex>

namespace fs = std::filesystem;

namespace session_testing {

namespace {

std::vector<unsigned char> keyBytes()
{
    std::vector<unsigned char> key(kHmacKeySize);
    // A fixed pattern, so the key file and answerFor agree without sharing state. The cast keeps
    // the low byte: i = 1 gives 0xA7, and i = 37 (259, or 0x103) gives 0xA3.
    for (size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<unsigned char>(0xA0 ^ (i * 7));
    return key;
}

// Reads exactly n bytes; false on time-out, close or error.
bool readExact(int fd, char* out, size_t n, int timeoutMs)
{
    size_t have = 0;
    // A stream may deliver fewer bytes than asked for, so the loop collects the pieces. The
    // time-out starts again for each piece, so the whole read can take longer than timeoutMs.
    while (have < n) {
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, timeoutMs);
        if (ready <= 0)
            return false;
        ssize_t got = ::recv(fd, out + have, n - have, 0);
        if (got <= 0)
            return false;
        have += static_cast<size_t>(got);
    }
    return true;
}

uint32_t get32(const char* p)
{
    // Plain char may be signed; without the unsigned view a byte of 0x80 or more would spread its
    // sign over the higher bits. The first byte is the highest: 00 00 01 02 gives 258.
    auto b = reinterpret_cast<const unsigned char*>(p);
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3]);
}

} // namespace

ChallengeTestHost::ChallengeTestHost()
{
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info != nullptr ? std::string(info->test_suite_name()) + "-" + info->name() : "challenge";
    // Parameterized tests have slashes in their names. Left in, they would make nested
    // directories, and removing root_ would leave the upper ones behind.
    for (char& c : name)
        if (c == '/')
            c = '_';
    // A test may make its next host before the last one is gone: each host has a root of its own.
    static std::atomic<int> hosts{0};
    root_ = (fs::temp_directory_path() / ("zur-challenge-" + std::to_string(::getpid()) + "-" +
                                          std::to_string(++hosts) + "-" + name))
                .string();
    fs::remove_all(root_);
    fs::create_directories(root_ + "/drives/C/config");
    setenv("ZUROZIRA_PLATFORM_ROOT", root_.c_str(), 1);
    ConnectorConfig::instance()->setConfigDirectory("C:\\config");
    std::string keys = root_ + "/drives/C/config/keys.conf";
    {
        // The inner scope closes the stream, so the text is on file before the mode changes and
        // the key directory is set.
        std::ofstream out(keys);
        out << "# test key\nHmacKey=" << keyHex() << "\n";
    }
    ::chmod(keys.c_str(), 0600);
    EXPECT_TRUE(setKeyFileDirectory("C:\\config"));
    // The sink holds a pointer to this host, so the destructor takes it out before the members go.
    // The lock keeps appends apart from lines() and logged().
    setSessionLogSink([this](int, const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(text);
    });
}

ChallengeTestHost::~ChallengeTestHost()
{
    setSessionLogSink(nullptr);
    setKeyFileDirectory("");
    fs::remove_all(root_);
    // A host made after this one keeps its own root.
    const char* current = getenv("ZUROZIRA_PLATFORM_ROOT");
    if (current != nullptr && root_ == current)
        unsetenv("ZUROZIRA_PLATFORM_ROOT");
}

std::string ChallengeTestHost::keyHex()
{
    std::vector<unsigned char> key = keyBytes();
    return bytesToHex(key.data(), key.size());
}

std::string ChallengeTestHost::answerFor(const std::string& valueHex)
{
    // The HMAC covers the decoded bytes, not the hexadecimal text. Text that does not decode gives
    // an empty answer.
    unsigned char value[kChallengeBytes] = {};
    if (!hexToBytes(valueHex, value, sizeof value))
        return {};
    std::vector<unsigned char> key = keyBytes();
    unsigned char digest[kSha256Bytes];
    if (!hmacSha256(key.data(), key.size(), value, sizeof value, digest))
        return {};
    return bytesToHex(digest, sizeof digest);
}

std::string ChallengeTestHost::requestValue(const std::string& requestText)
{
    // The whole text must match: upper-case digits, another length or a trailing newline all give
    // an empty result.
    static const std::regex form("<challenge request=\"([0-9a-f]{64})\"/>");
    std::smatch match;
    if (!std::regex_match(requestText, match, form))
        return {};
    return match[1];
}

void ChallengeTestHost::setConfig(int id, const std::string& value)
{
    const ConfigKey* key = findConfigKey(id);
    // A failed ASSERT returns from this function only, which keeps the null key from being used
    // below; the calling test runs on with the failure recorded.
    ASSERT_NE(key, nullptr);
    ASSERT_TRUE(ConnectorConfig::instance()->writeValue(key->name, value, false));
}

std::vector<std::string> ChallengeTestHost::lines() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

bool ChallengeTestHost::logged(const std::string& fragment) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string& line : lines_)
        if (line.find(fragment) != std::string::npos)
            return true;
    return false;
}

bool readRawFrame(int fd, RawFrame& frame, int timeoutMs)
{
    char header[16];
    if (!readExact(fd, header, sizeof header, timeoutMs))
        return false;
    if (std::string(header, 4) != std::string("\x4A\xC7\x1F\x10", 4))
        return false;
    frame.code = get32(header + 4);
    frame.type = get32(header + 8);
    uint64_t length = get32(header + 12);
    // This length value announces an eight-byte length after the header, high half first: halves
    // of 1 and 2 give 4294967298.
    if (length == 0xFFFFFFFFu) {
        char extended[8];
        if (!readExact(fd, extended, sizeof extended, timeoutMs))
            return false;
        length = (uint64_t(get32(extended)) << 32) | get32(extended + 4);
    }
    frame.body.assign(length, '\0');
    return length == 0 || readExact(fd, frame.body.data(), length, timeoutMs);
}

bool peerClosed(int fd, int timeoutMs)
{
    char scratch[4096];
    // Data that arrives before the close is read and dropped, and each piece starts the time-out
    // again. A reset counts as closed, since a peer that closes with unread input can cause one.
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0)
            return false;
        ssize_t got = ::recv(fd, scratch, sizeof scratch, 0);
        if (got == 0 || (got < 0 && errno == ECONNRESET))
            return true;
        if (got < 0)
            return false;
    }
}

void writeAll(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error the assertion reports, where
        // SIGPIPE would end the test process.
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        ASSERT_GT(n, 0) << "write to the messenger failed";
        done += static_cast<size_t>(n);
    }
}

} // namespace session_testing
