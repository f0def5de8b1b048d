/*
 * Brings one message body from a session to a named file by way of a numbered partial file beside
 * it. receiveCheckedFile sets the order: prepare the folder, open the partial file, receive
 * through a BoundedFileSink, close, compare the lengths, compare the HMACs, rename. The target
 * name is touched only by that last rename, and a failure after the partial file was opened
 * unlinks it. The text parsers turn request text into the digest and size forms that ExpectedFile
 * holds. partialPath and isPartialFileName share one name pattern, which is how removePartialFiles
 * recognises leftovers at start-up.
 */
#include "hostagents/zurozira/jobs/aux/upload_receiver.h"

#include "hostagents/platform/files.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/private_file_stream.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/session/io_handler.h"
#include "hostagents/zurozira/session/messenger.h"
#include "rux/common/utils/hex_text.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <string>
#include <vector>

namespace upload {

namespace {

// Used both to create the folder and to compare its mode later, so a folder that already existed
// with wider access is narrowed to the same bits.
constexpr uint32_t kPrivateFolderMode = 0700;

// Writes a message body to the file, but never more than the expected size: a peer that sends more than it
// announced is caught by the count without filling the disk first. A control message read before the body is
// cleared again (back to the start of the file), so the file's own length is checked once the body is in.
class BoundedFileSink : public IOHandler::ReceiveBuffer {
public:
    // The stream is borrowed: the sink never closes it, and receiveCheckedFile does so after the
    // receive.
    BoundedFileSink(FILE* file, uint64_t limit) : file_(file), limit_(limit) {}

    void append(const char* data, size_t n) override
    {
        // Counts what arrived, even when nothing more is written. With a limit of 100 and two
        // chunks of 64 bytes, the first is written whole and the second has room for 36, so
        // received_ is 128 and written_ is 100.
        received_ += n;
        const uint64_t room = written_ < limit_ ? limit_ - written_ : 0;
        const size_t take = static_cast<size_t>(std::min<uint64_t>(n, room));
        if (take == 0 || failed_)
            return;
        const size_t done = std::fwrite(data, 1, take, file_);
        written_ += done;
        if (done != take)
            failed_ = true;
    }
    uint64_t size() const override { return received_; }
    void take(std::string& text) override
    {
        append(text.data(), text.size());
        text.clear();
    }
    void clear() override
    {
        // Rewinds without truncating the file. failed_ is not reset, so a write error during an
        // earlier message still fails the whole receive.
        std::fseek(file_, 0, SEEK_SET);
        received_ = 0;
        written_ = 0;
    }
    std::string toString() const override { return "<received " + std::to_string(received_) + " bytes into a file>"; }
    bool holdsInMemory() const override { return false; }

    uint64_t written() const { return written_; }
    bool failed() const { return failed_; }

private:
    FILE* file_;
    const uint64_t limit_;
    uint64_t received_ = 0;
    uint64_t written_ = 0;
    bool failed_ = false;
};

// Compares the characters directly, so neither the locale nor a negative char value matters, as
// they would with std::isspace.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// The folder made when missing and kept for the agent alone; a link in its place is refused, not followed.
bool preparePrivateFolder(const std::string& folder)
{
    platform::Files& files = platform::files();
    platform::FileStatus status;
    if (!files.makeDirectories(folder, kPrivateFolderMode) || !files.getStatus(folder, status, false))
        return false;
    if (!status.isDirectory || status.isLink) {
        // No call has failed at this point, so the error is set by hand to give the caller's log
        // line a reason.
        platform::setLastError(platform::ERROR_DIRECTORY);
        return false;
    }
    // The mask leaves only the permission bits. A folder at 0755 goes through setMode, and its
    // result decides; one at 0700 is accepted without another call.
    return (status.mode & 0777) == kPrivateFolderMode || files.setMode(folder, kPrivateFolderMode);
}

constexpr const char* kPartialMark = ".receiving-";

// Each receive has a file of its own, so that two uploads of one name cannot write into the file that the other
// has just checked.
std::string partialPath(const std::string& folder, const std::string& fileName)
{
    // Atomic, so receives on different threads get different numbers. The first receive of
    // setup.exe writes setup.exe.receiving-1; counting starts over with each process.
    static std::atomic<uint64_t> receives{0};
    return platform::joinWindowsPath(folder, fileName + kPartialMark + std::to_string(++receives));
}

// Reads the last error at the moment of the call, so it has to run before another platform call
// can replace that value.
std::string lastErrorText() { return SystemError(static_cast<int32_t>(platform::getLastError())).message(); }

} // namespace

bool decodeDigestText(const std::string& text, unsigned char digest[kSha1Bytes])
{
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && isBlank(text[begin]))
        ++begin;
    while (end > begin && isBlank(text[end - 1]))
        --end;
    // A digest of 40 digits cannot lose its start here, because x is no hexadecimal digit. "0x"
    // with 38 digits after it is 40 characters long but is refused, since only 38 remain.
    if (end - begin >= 2 && text[begin] == '0' && (text[begin + 1] == 'x' || text[begin + 1] == 'X'))
        begin += 2;
    if (end - begin != 2 * kSha1Bytes)
        return false;
    // Decoded into a local array first, so the caller's digest stays unchanged when a later
    // character turns out to be invalid.
    unsigned char decoded[kSha1Bytes];
    for (size_t i = 0; i < kSha1Bytes; ++i) {
        const int high = hexDigitValue(text[begin + 2 * i]);
        const int low = hexDigitValue(text[begin + 2 * i + 1]);
        if (high < 0 || low < 0)
            return false;
        decoded[i] = static_cast<unsigned char>(high * 16 + low);
    }
    std::copy(decoded, decoded + kSha1Bytes, digest);
    return true;
}

bool parseSizeText(const std::string& text, uint64_t& size)
{
    if (text.empty() || text[0] < '0' || text[0] > '9')
        return false;
    // Stops at the first character that is no digit; a count too large for 64 bits is refused.
    uint64_t value = 0;
    // "1024 bytes" gives 1024, while 18446744073709551616, one above the largest 64-bit value, is
    // refused. size is written only on success.
    if (std::from_chars(text.data(), text.data() + text.size(), value, 10).ec != std::errc())
        return false;
    size = value;
    return true;
}

std::string digestHex(const unsigned char digest[kSha1Bytes]) { return bytesToHex(digest, kSha1Bytes); }

bool digestsEqual(const unsigned char a[kSha1Bytes], const unsigned char b[kSha1Bytes])
{
    // Collects the differing bits of all the bytes without leaving the loop early; volatile keeps
    // the compiler from shortening it. One pair such as 0x5a and 0x5b leaves bit 1 set, and the
    // result is false.
    volatile unsigned char difference = 0;
    for (size_t i = 0; i < kSha1Bytes; ++i)
        difference = static_cast<unsigned char>(difference | (a[i] ^ b[i]));
    return difference == 0;
}

int receiveCheckedFile(Messenger& messenger, const std::string& folder, const std::string& fileName,
                       const ExpectedFile& expected, const std::string& what)
{
    platform::Files& files = platform::files();
    const std::string path = platform::joinWindowsPath(folder, fileName);
    const std::string partial = partialPath(folder, fileName);

    // A folder that could not be prepared and a file that could not be opened end in the same
    // code. Nothing has been received from the session by then.
    FILE* file = preparePrivateFolder(folder) ? platform::createPrivateFileStream(partial) : nullptr;
    if (file == nullptr) {
        LOG_WARN("Failed to open '%s' for writing: %s\n", path, lastErrorText());
        return kErrorOpenForWriting;
    }
    BoundedFileSink sink(file, expected.size);
    const int received = messenger.recv(sink);
    // Flushed and closed whatever recv returned: the length and HMAC checks need the buffered
    // bytes on disk, and Windows may refuse to unlink a file that is still open.
    const bool flushed = std::fflush(file) == 0 && !sink.failed();
    const bool closed = std::fclose(file) == 0;
    // Callers log before they call this, since the unlink may change the last error.
    auto fail = [&](int code) {
        files.unlink(partial);
        return code;
    };
    if (received != 0) {
        LOG_WARN("Failed to receive connector binary: %d\n", received);
        return fail(kErrorReceive);
    }
    // The length on disk, not the count of the sink: a disk that filled up, or a control message that came first
    // and was longer than the body, shows there.
    platform::FileStatus status;
    const bool measured = files.getStatus(partial, status, false);
    const uint64_t onDisk = measured ? status.size : 0;
    // Both counts are needed. If 1000 bytes are expected and 1200 arrive, the file holds just 1000
    // and looks right, but sink.size() is 1200 and the receive fails.
    if (!flushed || !closed || !measured || sink.size() != expected.size || onDisk != expected.size) {
        LOG_WARN("Failed to write %llu bytes to '%s', only %llu were written\n",
                 static_cast<unsigned long long>(expected.size), path,
                 static_cast<unsigned long long>(std::min(sink.size(), onDisk)));
        return fail(kErrorLengthMismatch);
    }
    unsigned char calculated[kSha1Bytes] = {};
    // Computed from the closed file, so the check covers what was stored and not merely what was
    // received.
    if (const int result = hmacSha1File(partial, calculated)) {
        LOG_WARN("Failed to calculate the HMAC-SHA1 of the uploaded binary; error %d\n", result);
        return fail(kErrorHmacNotComputed);
    }
    const std::string expectedHex = digestHex(expected.digest);
    const std::string calculatedHex = digestHex(calculated);
    if (!digestsEqual(expected.digest, calculated)) {
        LOG_WARN("The HMAC-SHA1 of the %s is not valid (expected %s, calculated %s)\n", what, expectedHex,
                 calculatedHex);
        return fail(kErrorHmacMismatch);
    }
    LOG_INFO("The HMAC-SHA1 of the %s is valid (expected %s, calculated %s)\n", what, expectedHex, calculatedHex);
    if (!files.rename(partial, path)) {
        LOG_WARN("Failed to open '%s' for writing: %s\n", path, lastErrorText());
        return fail(kErrorOpenForWriting);
    }
    return 0;
}

bool isPartialFileName(const std::string& name)
{
    // The last mark counts, so a file name that contains the mark itself still works.
    // "a.exe.receiving-12" matches; ".receiving-12", "a.exe.receiving-" and "a.exe.receiving-1b"
    // do not.
    const size_t mark = name.rfind(kPartialMark);
    if (mark == std::string::npos || mark == 0)
        return false;
    const size_t digits = mark + std::char_traits<char>::length(kPartialMark);
    return digits < name.size() &&
           std::all_of(name.begin() + static_cast<std::ptrdiff_t>(digits), name.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

void removePartialFiles(const std::string& folder, int depth)
{
    platform::Files& files = platform::files();
    std::vector<platform::FolderEntry> entries;
    // A folder that cannot be listed, such as one not made yet, ends the clean-up there without a
    // log line.
    if (!files.listFolder(folder, entries))
        return;
    for (const platform::FolderEntry& entry : entries) {
        const std::string path = platform::joinWindowsPath(folder, entry.name);
        // A link to a folder falls through to the name check like a file, so the recursion never
        // enters it.
        if (entry.isDirectory && !entry.isLink) {
            if (depth > 0)
                removePartialFiles(path, depth - 1);
            continue;
        }
        if (!isPartialFileName(entry.name))
            continue;
        if (files.unlink(path))
            LOG_INFO("Removed %s: the receive that wrote it ended with the agent", path);
        else
            LOG_WARN("Could not remove %s, left by a receive that ended with the agent: %s", path, lastErrorText());
    }
}

} // namespace upload
