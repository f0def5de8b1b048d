/*
 * Moves blocks from a file or a made-up source to a file or to nowhere, counting what it copied
 * and what it found already in place. run() refuses unsupported pairings, opens the files, sets
 * the start offsets and hands over to one loop chosen by the async and low-splash options. The
 * loops share the buffers, the start offsets and the two byte counters that progress() and
 * finish() print. A nonzero code from a loop ends the run before finish().
 */
#include "hostagents/velmor/src/dd_copier.h"

#include "hostagents/platform/clock.h"
#include "hostagents/platform/console.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/overlapped_io.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/velmor/src/aligned_buffer.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "rux/common/utils/string_utils.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint64_t kMiB = 1048576;

int64_t steadyMicroseconds()
{
    auto since = platform::clock().steadyNow().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::microseconds>(since).count();
}

// The bytes an overlapped read moved: a read that met the end of the file moved none.
bool finishRead(AsyncIo& io, uint32_t& count)
{
    bool ok = io.wait();
    count = io.bytesTransferred;
    // The end-of-file error counts as success, so the caller sees 0 bytes and leaves its loop
    // instead of reporting a failure.
    return ok || platform::getLastError() == platform::ERROR_HANDLE_EOF;
}

// An overlapped write that moved fewer bytes than it was given failed, as a synchronous one does.
bool finishWrite(AsyncIo& io, uint32_t expected)
{
    if (!io.wait())
        return false;
    // A short write sets no error of its own, so one is set here for fail() to print. With
    // expected at 0, as before a loop's first write, this test cannot fail.
    if (io.bytesTransferred < expected) {
        platform::setLastError(platform::ERROR_PARTIAL_COPY);
        return false;
    }
    return true;
}

} // namespace

DdCopier::DdCopier(const DdOptions& options, const std::atomic<bool>& cancelled, FILE* err)
    : options_(options), cancelled_(cancelled), err_(err), input_(platform::fromUtf8(options.input)),
      output_(platform::fromUtf8(options.output)), outputReader_(platform::fromUtf8(options.output))
{
    const std::string& in = options.input;
    if (in == "/dev/random" || in == "/dev/urandom")
        pseudo_ = Pseudo::Random;
    else if (in == "/dev/zero")
        pseudo_ = Pseudo::Zero;
    else if (in == "/dev/one")
        pseudo_ = Pseudo::One;
    nullOutput_ = options.output == "/dev/null";
}

// Defined here, where AlignedBuffer is a complete type; the header only declares it, and
// unique_ptr needs the full type to delete it.
DdCopier::~DdCopier() = default;

int DdCopier::fail(int code, const char* what, const std::wstring& path)
{
    // Made first, since the conversion and the printing below could replace the system's last
    // error.
    SystemError error;
    std::fprintf(err_, "Error: %s %s: %s\n", what, platform::toUtf8(path).c_str(), error.text());
    return code;
}

int DdCopier::checkPseudoPaths() const
{
    // These checks come before any file is opened, so a refused pairing cannot truncate the
    // output. The first match decides the code: /dev/zero to /dev/null with async gives 10, not
    // 12.
    if (pseudo_ != Pseudo::None && options_.has(DdConversion::kAsync)) {
        std::fputs("Error: async is not supported when not reading from a file\n", err_);
        return 10;
    }
    if (pseudo_ != Pseudo::None && lowSplash()) {
        std::fputs("Error: lowsplash is not supported when not reading from a file\n", err_);
        return 11;
    }
    if (nullOutput_ && options_.has(DdConversion::kAsync)) {
        std::fputs("Error: async is not supported when not writing to a file\n", err_);
        return 12;
    }
    if (nullOutput_ && lowSplash()) {
        std::fputs("Error: lowsplash is not supported when not writing to a file\n", err_);
        return 13;
    }
    return 0;
}

int DdCopier::openFiles()
{
    const bool async = options_.has(DdConversion::kAsync);
    if (pseudo_ == Pseudo::None) {
        bool direct = (options_.inputFlags & DdInputFlag::kDirect) != 0;
        // The input is opened before the output, so a missing input leaves the output untouched.
        // It is overlapped only for asyncLowSplashLoop(); asynchronousLoop() overlaps its writes
        // alone and reads through readBlock().
        if (!input_.open(File::kRead, File::kOpenExisting, direct, async && lowSplash()))
            return fail(4, "failed to open input file", input_.path());
        // parseDdArguments() has bounded skip and seek so that these products fit in 63 bits. With
        // skip=3 and bs=4096 the copy starts at byte 12288.
        inputStart_ = options_.skip * options_.blockSize;
        input_.setPosition(inputStart_);
    }
    if (nullOutput_)
        return 0;
    uint32_t disposition = File::kCreateAlways;
    // A drive exists already and cannot be created, so its name is tested first and wins over
    // notrunc as well. For a file, kCreateAlways discards the old content and kOpenAlways keeps
    // it.
    if (startsWithNoCase(options_.output, "\\\\.\\PhysicalDrive"))
        disposition = File::kOpenExisting;
    else if (options_.has(DdConversion::kNoTruncate))
        disposition = File::kOpenAlways;
    bool direct = (options_.outputFlags & DdOutputFlag::kDirect) != 0;
    if (!output_.open(File::kWrite, disposition, direct, async))
        return fail(5, "failed to open output file", output_.path());
    outputStart_ = (options_.outputFlags & DdOutputFlag::kAppend) ? output_.size() : options_.seek * options_.blockSize;
    output_.setPosition(outputStart_);
    if (lowSplash()) {
        // Opened after the output, because kOpenExisting needs a file that output_ may only just
        // have created.
        if (!outputReader_.open(File::kRead, File::kOpenExisting, direct, async))
            return fail(5, "failed to open output file for reading", outputReader_.path());
        // Each block is compared with the output where it would be written.
        outputReader_.setPosition(outputStart_);
    }
    return 0;
}

int DdCopier::run()
{
    if (int code = checkPseudoPaths())
        return code;
    if (int code = openFiles())
        return code;
    LOG_INFO("Reading from %s, writing to %s, block size %B bytes\n", options_.input, options_.output,
             options_.blockSize);
    startTicks_ = steadyMicroseconds();
    buffers_[0] = std::make_unique<AlignedBuffer>(options_.blockSize); // made zeroed: /dev/zero is ready
    // Each byte is 255, all bits one. The checks above leave pseudo inputs only synchronousLoop(),
    // which does not alter the buffer, so this one fill serves the whole run.
    if (pseudo_ == Pseudo::One)
        std::memset(buffers_[0]->data(), 0xFF, options_.blockSize);
    random_.seed(static_cast<uint32_t>(platform::unixSeconds()));

    int code;
    const bool async = options_.has(DdConversion::kAsync);
    if (lowSplash())
        code = async ? asyncLowSplashLoop() : lowSplashLoop();
    else
        code = async ? asynchronousLoop() : synchronousLoop();
    if (code != 0)
        return code;
    finish();
    // A cancelled loop returns 0 like a finished one, so finish() still prints the totals; the
    // flag is what turns the result into a failure.
    return cancelled_ ? kCancelledExitCode : 0;
}

void DdCopier::fillRandom(uint8_t* buffer)
{
    std::uniform_int_distribution<uint64_t> any(0, UINT64_MAX);
    // Eight bytes at a time, with the last copy cut to what is left: a block of 1001 bytes takes
    // 125 whole values and 1 byte of another.
    for (uint64_t at = 0; at < options_.blockSize; at += sizeof(uint64_t)) {
        uint64_t value = any(random_);
        std::memcpy(buffer + at, &value, std::min<uint64_t>(sizeof value, options_.blockSize - at));
    }
}

bool DdCopier::readBlock(uint8_t* buffer, uint32_t& count)
{
    if (pseudo_ != Pseudo::None) {
        if (pseudo_ == Pseudo::Random)
            fillRandom(buffer);
        // A pseudo input fills the whole block and so never reports an end: the copy stops at
        // count, on cancelling or when a write fails.
        count = blockSize();
        return true;
    }
    if (input_.read(buffer, blockSize(), &count))
        return true;
    fail(6, "failed reading from", input_.path());
    return false;
}

bool DdCopier::rewindAtEnd(bool& rewound)
{
    // An input that is empty from the skip point would otherwise be rewound for ever.
    if (!(options_.inputFlags & DdInputFlag::kRepeat) || rewound)
        return false;
    input_.setPosition(inputStart_);
    rewound = true;
    return true;
}

void DdCopier::progress()
{
    int64_t second = platform::steadyMs() / 1000;
    // At most one line is drawn in a second. The field starts at -1, so the first block shows at
    // once.
    if (second <= lastProgressSecond_)
        return;
    lastProgressSecond_ = second;
    platform::rewindConsoleLine(err_);
    if (lowSplash())
        std::fprintf(err_, "Copied %llu MB, Skipped %llu MB", static_cast<unsigned long long>(bytesCopied_ / kMiB),
                     static_cast<unsigned long long>(bytesSkipped_ / kMiB));
    else
        std::fprintf(err_, "Copied %llu MB", static_cast<unsigned long long>(bytesCopied_ / kMiB));
    std::fflush(err_);
}

int DdCopier::synchronousLoop()
{
    LOG_INFO("Using synchronous copy loop\n");
    uint8_t* buffer = buffers_[0]->data();
    bool rewound = false;
    for (uint64_t pass = 0; pass < options_.count && !cancelled_; ++pass) {
        uint32_t count = 0;
        if (!readBlock(buffer, count))
            return 6;
        // A short block is not the end; only an empty read is. An input of 10000 bytes with
        // bs=4096 gives 4096, 4096, 1808 and then 0.
        if (count == 0) {
            if (rewindAtEnd(rewound))
                continue;
            break;
        }
        rewound = false;
        if (!nullOutput_ && !output_.write(buffer, count))
            return fail(7, "failed writing to", output_.path());
        bytesCopied_ += count;
        progress();
    }
    return 0;
}

// Reads one block while the one before it is being written, with two buffers taking turns. Pass 0
// fills buffer 0 and starts its write; pass 1 fills buffer 1, waits for that write and starts its
// own; pass 2 can then reuse buffer 0.
int DdCopier::asynchronousLoop()
{
    LOG_INFO("Using asynchronous copy loop\n");
    buffers_[1] = std::make_unique<AlignedBuffer>(options_.blockSize);
    AsyncIo write;
    uint32_t writing = 0;
    uint64_t offset = outputStart_;
    int current = 0;
    bool rewound = false;
    for (uint64_t pass = 0; pass < options_.count && !cancelled_; ++pass) {
        uint8_t* buffer = buffers_[current]->data();
        uint32_t count = 0;
        if (!readBlock(buffer, count))
            return 6;
        // The single AsyncIo must be idle before it is given another write, and this wait is also
        // what frees the other buffer for the next read.
        if (!finishWrite(write, writing))
            return fail(7, "failed writing to", output_.path());
        writing = 0;
        if (count == 0) {
            if (rewindAtEnd(rewound))
                continue;
            break;
        }
        rewound = false;
        if (!output_.writeAsync(buffer, count, offset, write))
            return fail(7, "failed writing to", output_.path());
        writing = count;
        bytesCopied_ += count;
        offset += count;
        current ^= 1;
        progress();
    }
    // Leaving through count or cancelling can leave a write in flight; its buffer must stay valid
    // until it ends, and its result must be known before success is returned.
    if (!finishWrite(write, writing))
        return fail(7, "failed writing to", output_.path());
    return 0;
}

int DdCopier::lowSplashLoop()
{
    LOG_INFO("Using synchronous low-splash copy loop\n");
    buffers_[1] = std::make_unique<AlignedBuffer>(options_.blockSize);
    uint8_t* source = buffers_[0]->data();
    uint8_t* target = buffers_[1]->data();
    for (uint64_t pass = 0; pass < options_.count && !cancelled_; ++pass) {
        uint32_t count = 0, targetCount = 0;
        if (!readBlock(source, count))
            return 6;
        if (!outputReader_.read(target, blockSize(), &targetCount))
            return fail(6, "failed reading from", outputReader_.path());
        // Tested before the lengths are compared, so a longer output is accepted when the source
        // ended on a block edge. A source ending inside a block, say 1808 bytes against 4096 in
        // the target, is stopped by the next test.
        if (count == 0)
            break;
        if (targetCount > count) {
            LOG_WARN("Read %B bytes from source but %B from target\n", count, targetCount);
            return 6;
        }
        // A target shorter than the source differs: the rest of the source is written onto its end.
        if (targetCount == count && std::memcmp(source, target, count) == 0) {
            // Nothing is written, so the output's position is moved by hand; the reader has
            // already moved by the same count.
            output_.setPosition(output_.position() + count);
            bytesSkipped_ += count;
        } else {
            if (!output_.write(source, count))
                return fail(7, "failed writing to", output_.path());
            bytesCopied_ += count;
            // The reader moved only by what it found. With 1000 target bytes against a 4096-byte
            // source block at 8192, it stands at 9192 and the output at 12288; the next pair must
            // start level.
            outputReader_.setPosition(output_.position());
        }
        progress();
    }
    return 0;
}

int DdCopier::asyncLowSplashLoop()
{
    LOG_INFO("Using asynchronous low-splash copy loop\n");
    buffers_[1] = std::make_unique<AlignedBuffer>(options_.blockSize);
    buffers_[2] = std::make_unique<AlignedBuffer>(options_.blockSize);
    AsyncIo sourceRead, targetRead, write;
    uint32_t writing = 0;
    uint8_t* source = buffers_[0]->data();
    uint8_t* target = buffers_[1]->data();
    // Takes turns with source: once a write starts from buffer 0, the next reads go into buffer 2,
    // until another differing block has waited for that write and the two change places again.
    uint8_t* spare = buffers_[2]->data();
    // skip, seek and append hold here as in every other loop: starting both sides at 0 would write the input's first
    // blocks over the part of the output the caller asked to keep, and compare blocks the caller never paired.
    uint64_t sourceOffset = inputStart_;
    uint64_t offset = outputStart_;
    for (uint64_t pass = 0; pass < options_.count && !cancelled_; ++pass) {
        if (!input_.readAsync(source, blockSize(), sourceOffset, sourceRead))
            return fail(6, "failed reading from", input_.path());
        if (!outputReader_.readAsync(target, blockSize(), offset, targetRead))
            return fail(6, "failed reading from", outputReader_.path());
        uint32_t count = 0, targetCount = 0;
        if (!finishRead(sourceRead, count))
            return fail(6, "failed waiting for read from", input_.path());
        if (!finishRead(targetRead, targetCount))
            return fail(6, "failed waiting for read from", outputReader_.path());
        if (count == 0)
            break;
        if (targetCount > count) {
            LOG_WARN("Read %B bytes from source but %B from target at offset %Q\n", count, targetCount, offset);
            return 6;
        }
        if (targetCount == count && std::memcmp(source, target, count) == 0) {
            bytesSkipped_ += count;
        } else {
            // Waited for only when another write is due, so equal blocks go on being compared
            // while an earlier write, at lower offsets, is still running.
            if (!finishWrite(write, writing))
                return fail(6, "failed waiting for write to", output_.path());
            if (!output_.writeAsync(source, count, offset, write))
                return fail(7, "failed writing to", output_.path());
            writing = count;
            bytesCopied_ += count;
            // The block being written is never read into before its write has finished.
            std::swap(source, spare);
        }
        sourceOffset += count;
        offset += count;
        progress();
    }
    if (!finishWrite(write, writing))
        return fail(6, "failed waiting for write to", output_.path());
    return 0;
}

void DdCopier::finish()
{
    LOG_INFO("\n"); // ends the progress line
    if (cancelled_)
        LOG_INFO("Copy canceled\n");
    input_.close();
    output_.close();
    outputReader_.close();
    double seconds = static_cast<double>(steadyMicroseconds() - startTicks_) / 1000000.0;
    // A run too short to measure gives 0 instead of dividing by zero. The effective rate counts
    // skipped blocks too: 300 MB copied and 700 MB skipped in 10 seconds print 30.00 and 100.00.
    auto rate = [seconds](uint64_t bytes) { return seconds == 0 ? 0.0 : static_cast<double>(bytes) / seconds / kMiB; };
    if (lowSplash()) {
        LOG_INFO("Completed copying %Q bytes (%Q MB) and skipped %Q bytes (%Q MB) in %.1f seconds\n%.2f MB/s, "
                 "effective rate %.2f MB/s\n",
                 bytesCopied_, bytesCopied_ / kMiB, bytesSkipped_, bytesSkipped_ / kMiB, seconds, rate(bytesCopied_),
                 rate(bytesCopied_ + bytesSkipped_));
    } else {
        LOG_INFO("Completed copying %Q bytes (%Q MB) in %.1f seconds\n%.2f MB/s\n", bytesCopied_, bytesCopied_ / kMiB,
                 seconds, rate(bytesCopied_));
    }
}
