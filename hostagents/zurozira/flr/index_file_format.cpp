#include "hostagents/zurozira/flr/index_file_format.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace {

// 100-nanosecond intervals from 1601-01-01 to 1970-01-01.
constexpr int64_t kUnixEpochAsFileTime = 116444736000000000LL;

} // namespace

std::string indexPreviousTimeLine(int64_t previousSeconds)
{
    return "PREV_CDATE " + std::to_string(previousSeconds * 1000) + "\n";
}

int64_t indexTimeFromFileTime(uint64_t fileTime)
{
    // Signed on purpose: times before 1970 give negative values, and C++ division truncates toward zero.
    return (static_cast<int64_t>(fileTime) - kUnixEpochAsFileTime) / 10000;
}

std::string indexEntryPrefix(char op, int64_t size, int64_t creationTime, int64_t modificationTime, char type)
{
    char text[96];
    int length = std::snprintf(text, sizeof text, "%c %" PRId64 " %" PRId64 " %" PRId64 " %c ", op, size, creationTime,
                               modificationTime, type);
    return std::string(text, static_cast<size_t>(length));
}

std::string indexPathText(std::string utf8Path)
{
    std::replace(utf8Path.begin(), utf8Path.end(), '\\', '/');
    return utf8Path;
}

bool isIndexablePath(const std::string& utf8Path) { return utf8Path.find_first_of("\r\n") == std::string::npos; }
