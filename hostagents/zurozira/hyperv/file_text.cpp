/*
 * Reads a file into memory through a platform file handle, with its size bounded both before and
 * during the read, and splits such content into lines. The line reader leaves opening, bounding
 * and failure handling to the whole-file reader.
 */
#include "hostagents/zurozira/hyperv/file_text.h"

#include "hostagents/platform/file_io.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

bool readWholeFile(const std::string& path, std::string& content)
{
    content.clear();
    platform::HANDLE file = platform::createFileW(platform::fromUtf8(path), platform::GENERIC_READ,
                                                  platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE,
                                                  platform::OPEN_EXISTING, platform::FILE_ATTRIBUTE_NORMAL);
    if (file == platform::INVALID_HANDLE_VALUE)
        return false;
    int64_t end = 0;
    // The first seek yields the length; the second moves back to the start, without which the
    // first read would find the end of the file at once.
    bool read = platform::setFilePointerEx(file, 0, &end, platform::FILE_END) &&
                platform::setFilePointerEx(file, 0, nullptr, platform::FILE_BEGIN);
    if (read && static_cast<uint64_t>(end) > kMaxWholeFileBytes) {
        LOG_WARN("readWholeFile: %s holds %u bytes, more than the %u taken\n", path, end, kMaxWholeFileBytes);
        read = false;
    }
    // Read to the end of the file, whatever its length said: a file that grows meanwhile is still read whole
    // up to the bound.
    char buffer[65536];
    while (read) {
        uint32_t got = 0;
        if (!platform::readFile(file, buffer, sizeof buffer, &got)) {
            read = false;
        } else if (got == 0) {
            // A successful read of 0 bytes marks the end of the file, the one way out of the loop
            // that leaves `read` true.
            break;
        } else if (content.size() + got > kMaxWholeFileBytes) {
            LOG_WARN("readWholeFile: %s grew past the %u bytes taken\n", path, kMaxWholeFileBytes);
            read = false;
        } else {
            content.append(buffer, got);
        }
    }
    platform::closeHandle(file);
    // Blocks appended before a failure are dropped, so the caller gets no truncated content.
    if (!read)
        content.clear();
    return read;
}

bool readFileLines(const std::string& path, std::vector<std::string>& lines)
{
    lines.clear();
    std::string content;
    if (!readWholeFile(path, content))
        return false;
    size_t start = content.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    // A final line feed adds no empty line, but one in the middle counts: "a\n\nb\n" gives "a", ""
    // and "b".
    while (start < content.size()) {
        size_t end = content.find('\n', start);
        if (end == std::string::npos)
            end = content.size();
        lines.push_back(content.substr(start, end - start));
        start = end + 1;
    }
    return true;
}
