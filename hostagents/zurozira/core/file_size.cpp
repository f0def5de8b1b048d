/*
 * Opens the path without asking for read or write access, queries the handle for the size and
 * closes it; a failed open or query gives 0, just like an empty file.
 */
#include "hostagents/zurozira/core/file_size.h"

#include "hostagents/platform/file_io.h"
#include "hostagents/platform/stream_handle.h"

uint64_t getFileSizeByName(const std::wstring& path)
{
    platform::HANDLE file = platform::createFileW(
        path, 0, platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE | platform::FILE_SHARE_DELETE,
        platform::OPEN_EXISTING, platform::FILE_FLAG_BACKUP_SEMANTICS);
    if (file == platform::INVALID_HANDLE_VALUE)
        return 0;
    uint64_t size = 0;
    if (!platform::getFileSizeEx(file, size))
        size = 0;
    platform::closeHandle(file);
    return size;
}
