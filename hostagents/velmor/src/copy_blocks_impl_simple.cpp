#include "hostagents/velmor/src/copy_blocks_impl_simple.h"

#include "hostagents/platform/last_error.h"
#include "hostagents/velmor/src/file.h"
#include "hostagents/velmor/src/shutdown_exception.h"
#include "hostagents/velmor/src/velmor_options.h"
#include "hostagents/velmor/src/work_item.h"
#include "hostagents/velmor/src/work_item_data.h"
#include "hostagents/velmor/win/api_error_message.h"
#include "hostagents/velmor/win/exception_dump.h"
#include "hostagents/velmor/win/vl_exc.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

#include <algorithm>
#include <cstring>

namespace {

const char* const kSource = "src\\CopyBlocksImplSimple";

[[noreturn]] void throwFailedFor(const std::string& operation, const std::wstring& path, int32_t code, int line)
{
    ApiErrorMessage message(code);
    message.formatFailedFor(operation, path);
    throw VL_ExcT<2>(message, kSource, line);
}

[[noreturn]] void endOfDevice()
{
    logStackTraceIfEnabled("Shutdown with exit code 64");
    throw ShutdownException(64);
}

} // namespace

CopyBlocksImplSimple::CopyBlocksImplSimple(std::shared_ptr<WorkItemData> data, uint64_t offset, uint64_t length)
    : CopyBlocksImpl(std::move(data), offset, length), sourceBuffer_(kPieceSize), targetBuffer_(kPieceSize)
{}

void CopyBlocksImplSimple::writePiece(File& target, uint8_t* buffer, uint64_t count, uint64_t size, uint64_t position)
{
    // The rounding of a direct write must carry zeros, never what an earlier piece left in the buffer; the file's
    // length is cut back to the source's by the metadata item.
    if (size > count)
        std::memset(buffer + count, 0, size - count);
    OpTimer timer = statistics_->targetWrites.timer();
    if (!target.write(buffer, static_cast<uint32_t>(size), timer))
        throwFailedFor(formatIoRequest("write", size, position), target.path(),
                       static_cast<int32_t>(platform::getLastError()), __LINE__);
}

void CopyBlocksImplSimple::CopyFull(File& source, File& target, uint64_t offset, uint64_t length, bool countExamined)
{
    const VelmorOptions* options = VelmorOptions::instance();
    const std::string path = toDisplayPath(data_->sourcePath);
    TAL_LOG(LogChannel::VELMOR, LogLevel::TRACE, "Copying %s, byte range %Q - %Q", path, offset, offset + length);
    const bool blockDevice = options->blockDeviceCopy;
    const bool simulateEof = options->simulateEofRead;
    const bool zeroTest = blockDevice && options->zeroCopyTarget;
    if (zeroTest)
        std::memset(targetBuffer_.data(), 0, targetBuffer_.size());
    const bool vhdxItem = data_->useAlternatePaths;
    const bool unbufferedTarget = (target.flags() & File::kUnbuffered) != 0;

    source.seek(offset);
    target.seek(offset);
    uint64_t remaining = length;
    while (remaining > 0) {
        const uint64_t position = offset + length - remaining;
        const uint64_t asked = roundUpTo4096(std::min<uint64_t>(sourceBuffer_.size(), remaining));
        uint32_t got = 0;
        OpTimer readTimer = statistics_->sourceReads.timer();
        if (!source.read(sourceBuffer_.data(), static_cast<uint32_t>(asked), &got, readTimer)) {
            SystemError error;
            if (!skipReadError(error.code(), position, asked))
                throwFailedFor(formatIoRequest("read", asked, position), source.path(), error.code(), __LINE__);
            source.seekRelative(asked);
            target.seekRelative(asked);
            remaining -= std::min(remaining, asked);
            continue;
        }
        if (got == 0 || simulateEof) {
            if (!blockDevice && !vhdxItem)
                break;
            TAL_LOG(LogChannel::VELMOR, LogLevel::WARN, "Expected to read %B bytes but read EOF from %W at offset %Q",
                    asked, source.path(), position);
            endOfDevice();
        }
        if (got != asked && (blockDevice || (asked < remaining && options->snapshotJob))) {
            if (blockDevice)
                TAL_LOG(LogChannel::VELMOR, LogLevel::WARN,
                        "Expected to read %B bytes but only read %B from %W at offset %Q\n", asked, got, source.path(),
                        position);
            else
                TAL_LOG(LogChannel::VELMOR, LogLevel::WARN,
                        "Expected to read %B bytes but only read %B from %W at offset %Q", asked, got, source.path(),
                        position);
            ApiErrorMessage message(0);
            message.setErrorText("short read");
            message.formatFailedFor("read", source.path());
            throw VL_ExcT<2>(message, kSource, __LINE__);
        }
        if (zeroTest && std::memcmp(sourceBuffer_.data(), targetBuffer_.data(), got) == 0) {
            target.seekRelative(got);
            data_->bytesSkipped.fetch_add(got);
            statistics_->lowSplashIgnoredBytes.fetch_add(got);
        } else {
            const uint64_t size = !blockDevice && unbufferedTarget ? roundUpTo4096(got) : got;
            forceBlockAllocation(target, position, sourceBuffer_.data(), size);
            writePiece(target, sourceBuffer_.data(), got, size, position);
        }
        if (countExamined)
            statistics_->examinedBytes.fetch_add(got);
        data_->bytesCopied.fetch_add(got);
        statistics_->copiedBytes.fetch_add(got);
        remaining -= std::min<uint64_t>(remaining, got);
    }
    TAL_LOG(LogChannel::VELMOR, LogLevel::TRACE, "Completed copying %s, byte range %Q - %Q", path, offset,
            offset + length);
}

void CopyBlocksImplSimple::CopyLowSplash(File& source, File& target, uint64_t offset, uint64_t length)
{
    const VelmorOptions* options = VelmorOptions::instance();
    FileLease compare = data_->leaseBlockTargetFile();
    OpTimer openTimer = statistics_->targetOpens.timer();
    if (!compare->open(File::kRead, File::kOpenExisting, data_->sourceMetadata.getCopyOpenFlags(), openTimer))
        throwFailedFor("target::open(Read, OpenExisting)", compare->path(),
                       static_cast<int32_t>(platform::getLastError()), __LINE__);
    source.seek(offset);
    target.seek(offset);
    compare->seek(offset);
    const bool blockDevice = options->blockDeviceCopy;
    const bool simulateEof = options->simulateEofRead;
    const bool unbufferedTarget = (target.flags() & File::kUnbuffered) != 0;

    uint64_t remaining = length;
    while (remaining > 0) {
        const uint64_t position = offset + length - remaining;
        const uint64_t asked = roundUpTo4096(std::min<uint64_t>(sourceBuffer_.size(), remaining));
        uint32_t got = 0;
        OpTimer sourceTimer = statistics_->sourceReads.timer();
        if (!source.read(sourceBuffer_.data(), static_cast<uint32_t>(asked), &got, sourceTimer))
            throwFailedFor(formatIoRequest("read", asked, position), source.path(),
                           static_cast<int32_t>(platform::getLastError()), __LINE__);
        uint32_t t = 0;
        OpTimer targetTimer = statistics_->targetReads.timer();
        if (!compare->read(targetBuffer_.data(), static_cast<uint32_t>(asked), &t, targetTimer))
            throwFailedFor(formatIoRequest("read", asked, position), compare->path(),
                           static_cast<int32_t>(platform::getLastError()), __LINE__);
        const uint64_t s = simulateEof ? 0 : got;
        if (blockDevice && s == 0) {
            TAL_LOG(LogChannel::VELMOR, LogLevel::WARN,
                    "Expected to read %B bytes but read EOF from source %W at offset %Q\n", asked, source.path(),
                    position);
            endOfDevice();
        }
        if (blockDevice && t == 0) {
            TAL_LOG(LogChannel::VELMOR, LogLevel::WARN,
                    "Expected to read %B bytes but read EOF from target %W at offset %Q\n", asked, compare->path(),
                    position);
            endOfDevice();
        }
        const bool agree = s == t || (remaining == s && s < t && s % 4096 != 0 && t % 4096 == 0);
        if (!agree) {
            if (options->snapshotJob) {
                ApiErrorMessage message(0);
                message.formatText("bytes read count mismatch at offset " + std::to_string(position) + ": " +
                                   std::to_string(s) + " != " + std::to_string(t) + ", " +
                                   toDisplayPath(data_->sourcePath));
                throw VL_ExcT<0>(message, kSource, __LINE__);
            }
            if (t == 0) {
                TAL_LOG(LogChannel::VELMOR, LogLevel::WARN,
                        "Expected to read %B bytes but read %B bytes from %W at offset %Q", s, t, compare->path(),
                        position);
                data_->shortRead = true;
                break;
            }
            if (s == 0) {
                TAL_LOG(LogChannel::VELMOR, LogLevel::WARN, "Unexpected EOF while reading %W at offset %Q",
                        source.path(), position);
                data_->shortRead = true;
                break;
            }
        }
        if (s == 0 && t == 0)
            break;
        // A target shorter than the source compares only over what it holds; the rest differs.
        if (t < s || std::memcmp(sourceBuffer_.data(), targetBuffer_.data(), s) != 0) {
            const uint64_t size = unbufferedTarget ? roundUpTo4096(s) : s;
            writePiece(target, sourceBuffer_.data(), s, size, position);
            data_->bytesCopied.fetch_add(s);
            statistics_->copiedBytes.fetch_add(s);
        } else {
            target.seekRelative(t);
            data_->bytesSkipped.fetch_add(t);
            statistics_->lowSplashIgnoredBytes.fetch_add(t);
        }
        statistics_->examinedBytes.fetch_add(s);
        remaining -= std::min(remaining, s);
    }
}
