#include "hostagents/zurozira/common/read_open_file.h"

#include "hostagents/zurozira/core/talvoro_logger.h"

#include <istream>

int readOpenFile(std::istream* file, std::string& content)
{
    if (!file) {
        LOG_WARN("Invalid file handle\n");
        return -1;
    }
    // An earlier read may have left the stream at its end with its state set.
    file->clear();
    file->seekg(0, std::ios::end);
    const std::streamoff size = file->tellg();
    if (size < 0)
        return -1;
    file->seekg(0, std::ios::beg);
    std::string bytes(static_cast<size_t>(size), '\0');
    if (size > 0 && !file->read(&bytes[0], size))
        return -1;
    content = std::move(bytes);
    return 0;
}
