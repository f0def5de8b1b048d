/*
 * Compares two inputs from a common offset, reading both in step into 512 KiB buffers and
 * comparing these in 4 KiB blocks. Without a length, differing blocks are gathered into ranges and
 * printed to stdout as start and length once the comparison ends; with a length, each differing
 * byte is logged as it is found and no ranges are kept. The absolute position and the distance
 * compared both advance by whole blocks. A failure to open, seek or read returns 1 before any
 * range is printed.
 */
#include "hostagents/zurozira/program/diff_command.h"

#include "hostagents/platform/file_io.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/zurozira/core/path_utils.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/program/decimal_argument.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr uint32_t kBufferSize = 524288;
constexpr uint32_t kBlockSize = 4096;

// Owns one open handle and its read buffer; the destructor closes the handle on every return path
// of runDiffCommand. Pass it by reference, since a copy would close the same handle a second time.
struct DiffInput {
    std::string path;
    platform::HANDLE handle = platform::INVALID_HANDLE_VALUE;
    std::vector<uint8_t> buffer = std::vector<uint8_t>(kBufferSize, 0);
    uint32_t bytesRead = 0;

    ~DiffInput()
    {
        if (handle != platform::INVALID_HANDLE_VALUE)
            platform::closeHandle(handle);
    }
};

// The messages name the path as opened, with its separator runs collapsed.
bool openInput(DiffInput& input, const char* name)
{
    std::wstring path = collapseSeparators(platform::fromUtf8(name));
    input.path = platform::toUtf8(path);
    // Sharing read, write and delete lets the open succeed while another process has the file open
    // for writing.
    input.handle =
        platform::createFileW(path, platform::GENERIC_READ,
                              platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE | platform::FILE_SHARE_DELETE,
                              platform::OPEN_EXISTING, platform::FILE_FLAG_BACKUP_SEMANTICS);
    if (input.handle == platform::INVALID_HANDLE_VALUE) {
        SystemError error;
        LOG_WARN("Failed to open %s: %s", input.path, error);
        return false;
    }
    return true;
}

// Reads the next unit; the end of a raw disk or volume answers "sector not found", which is the end of its data.
bool readInput(DiffInput& input, uint64_t position)
{
    if (platform::readFile(input.handle, input.buffer.data(), kBufferSize, &input.bytesRead))
        return true;
    SystemError error;
    if (error.code() == static_cast<int32_t>(platform::ERROR_SECTOR_NOT_FOUND)) {
        // Zero bytes with a true result is what the caller takes as the end, so a device ends the
        // same way a file does.
        input.bytesRead = 0;
        return true;
    }
    LOG_WARN("Reading from %s at offset %u failed: %s", input.path, position, error);
    return false;
}

} // namespace

int runDiffCommand(char** argv)
{
    TalvoroLogger::instance()->linePrefixEnabled = false;
    if (!argv || !argv[0] || !argv[1] || !argv[2]) {
        LOG_INFO("diff <file1> <file2> [offset [length]]");
        return 1;
    }
    uint64_t offset = 0;
    uint64_t limit = ~uint64_t(0);
    // A null entry ends argv, so argv[4] may be looked at only once argv[3] is known to exist.
    const bool byteListing = argv[3] && argv[4];
    if (argv[3] && !parseDecimalArgument(argv[3], offset)) {
        LOG_WARN("Invalid offset '%s': a decimal number is expected", argv[3]);
        return 1;
    }
    if (argv[3] && argv[4] && !parseDecimalArgument(argv[4], limit)) {
        LOG_WARN("Invalid length '%s': a decimal number is expected", argv[4]);
        return 1;
    }

    DiffInput first, second;
    if (!openInput(first, argv[1]) || !openInput(second, argv[2]))
        return 1;
    if (offset != 0) {
        // The reads carry no offset of their own and continue from the file pointer, so both
        // handles must start at the same place.
        for (DiffInput* input : {&first, &second}) {
            if (!platform::setFilePointerEx(input->handle, static_cast<int64_t>(offset), nullptr,
                                            platform::FILE_BEGIN)) {
                LOG_WARN("Failed to seek to offset %,u in %s", offset, input->path);
                return 1;
            }
        }
    }

    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    uint64_t position = offset;
    uint64_t compared = 0;
    while (limit != 0) {
        if (!readInput(first, position) || !readInput(second, position))
            return 1;
        const uint32_t n1 = first.bytesRead, n2 = second.bytesRead;
        // Stops only when both inputs are at their end. If just one is, its count of 0 makes the
        // rest of the other differ.
        if (n1 == 0 && n2 == 0)
            break;
        // Only what both reads returned is compared; bytes that only one file has (the longer file's tail) differ.
        const uint32_t longer = n1 > n2 ? n1 : n2;
        bool limitReached = false;
        for (uint32_t start = 0; start < longer; start += kBlockSize) {
            // The limit is checked before each block and so rounds up to whole blocks: with a
            // length of 5000 the first two blocks are compared, which makes compared 8192, and no
            // third one is.
            if (compared >= limit) {
                limitReached = true;
                break;
            }
            const uint32_t end1 = std::min(start + kBlockSize, n1), end2 = std::min(start + kBlockSize, n2);
            // A block past the end of the shorter read has its end below start, where the unsigned
            // subtraction would wrap, hence the 0. With n1 = 5000 and n2 = 8192, the second block
            // has 904 and 4096 bytes and therefore differs.
            const uint32_t have1 = end1 > start ? end1 - start : 0, have2 = end2 > start ? end2 - start : 0;
            const uint32_t common = std::min(have1, have2);
            const uint8_t* b1 = first.buffer.data() + start;
            const uint8_t* b2 = second.buffer.data() + start;
            bool differs = have1 != have2 || std::memcmp(b1, b2, common) != 0;
            if (differs) {
                if (!byteListing) {
                    // Adjacent blocks join into one range: after a difference at 4096, one at 8192
                    // finds 4096 + 4096 equal to position, and the range becomes 4096 with length
                    // 8192.
                    if (!ranges.empty() && ranges.back().first + ranges.back().second == position)
                        ranges.back().second += kBlockSize;
                    else
                        ranges.emplace_back(position, kBlockSize);
                } else {
                    for (uint32_t i = 0; i < std::max(have1, have2); ++i) {
                        if (i < common) {
                            if (b1[i] != b2[i])
                                TAL_LOG(LogChannel::VELMOR, LogLevel::INFO, "%12x: %02x    %02x", position + i, b1[i],
                                        b2[i]);
                        } else if (i < have1) {
                            TAL_LOG(LogChannel::VELMOR, LogLevel::INFO, "%12x: %02x    --", position + i, b1[i]);
                        } else {
                            TAL_LOG(LogChannel::VELMOR, LogLevel::INFO, "%12x: --    %02x", position + i, b2[i]);
                        }
                    }
                }
            }
            position += kBlockSize;
            compared += kBlockSize;
        }
        if (limitReached || compared >= limit)
            break;
    }

    for (const auto& [start, length] : ranges)
        std::printf("%llu %llu\n", static_cast<unsigned long long>(start), static_cast<unsigned long long>(length));
    std::fflush(stdout);
    return 0;
}
