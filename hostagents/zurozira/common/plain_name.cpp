#include "hostagents/zurozira/common/plain_name.h"

bool isPlainName(const std::string& name)
{
    if (name.empty() || name == "." || name.find("..") != std::string::npos)
        return false;
    for (const char c : name) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (c == '\\' || c == '/' || c == ':' || byte < 0x20 || byte == 0x7F)
            return false;
    }
    return true;
}

bool climbsOut(const std::string& path)
{
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find_first_of("\\/", start);
        if (end == std::string::npos)
            end = path.size();
        if (path.compare(start, end - start, "..") == 0)
            return true;
        start = end + 1;
    }
    return false;
}
