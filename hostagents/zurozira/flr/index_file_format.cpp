#include "hostagents/zurozira/flr/index_file_format.h"

#include <algorithm>
#include <charconv>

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
    std::string prefix;
    appendIndexEntryPrefix(prefix, op, size, creationTime, modificationTime, type);
    return prefix;
}

void appendIndexEntryPrefix(std::string& line, char op, int64_t size, int64_t creationTime, int64_t modificationTime,
                            char type)
{
    // printf's "%c %lld %lld %lld %c ", without its cost per entry.
    char text[4 * 21 + 8];
    char* end = text + sizeof text;
    char* at = text;
    *at++ = op;
    for (int64_t value : {size, creationTime, modificationTime}) {
        *at++ = ' ';
        at = std::to_chars(at, end, value).ptr;
    }
    *at++ = ' ';
    *at++ = type;
    *at++ = ' ';
    line.append(text, static_cast<size_t>(at - text));
}

std::string indexPathText(std::string utf8Path)
{
    std::replace(utf8Path.begin(), utf8Path.end(), '\\', '/');
    return utf8Path;
}

bool isIndexablePath(const std::string& utf8Path) { return utf8Path.find_first_of("\r\n") == std::string::npos; }
