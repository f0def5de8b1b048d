/*
 * Judges names and paths by their text alone. isPlainName refuses ".." anywhere, so "a..b" fails,
 * while holdsElement compares whole elements between separators, so "a..b\c" holds no dot element.
 */
#include "hostagents/zurozira/common/plain_name.h"

bool isPlainName(const std::string& name)
{
    if (name.empty() || name == "." || name.find("..") != std::string::npos)
        return false;
    for (const char c : name) {
        // Where char is signed, bytes from 0x80 up are negative and would count as control
        // characters without the cast.
        const unsigned char byte = static_cast<unsigned char>(c);
        if (c == '\\' || c == '/' || c == ':' || byte < 0x20 || byte == 0x7F)
            return false;
    }
    return true;
}

namespace {

// Whether an element of the path (either separator) is ".." or, when asked, ".".
bool holdsElement(const std::string& path, bool dotToo)
{
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find_first_of("\\/", start);
        if (end == std::string::npos)
            end = path.size();
        const size_t length = end - start;
        if (path.compare(start, length, "..") == 0 || (dotToo && path.compare(start, length, ".") == 0))
            return true;
        // After the last element end is the path's size, so start passes it and the loop ends.
        start = end + 1;
    }
    return false;
}

} // namespace

bool climbsOut(const std::string& path) { return holdsElement(path, false); }

bool holdsDotElement(const std::string& path) { return holdsElement(path, true); }
