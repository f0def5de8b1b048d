#pragma once
// What the engine core's directory scan hands over for one entry: the fields FileMetadata::setFromScanEntry takes.
#include <cstdint>

#include "hostagents/platform/file_time.h"

struct DirectoryScanEntry {
    FILETIME creationTime{};
    FILETIME lastAccessTime{};
    FILETIME lastWriteTime{};
    uint32_t attributes = 0;
    uint32_t sizeHigh = 0;
    uint32_t sizeLow = 0;
    uint32_t reparseTag = 0;
    // The 8.3 name, NUL-terminated; null when the entry has none.
    const wchar_t* shortName = nullptr;
    // The listing's status of the entry (platform::FindData's fields of the same names).
    uint32_t mode = 0;
    uint32_t ownerId = 0;
    uint32_t groupId = 0;
    uint32_t linkCount = 0;
    bool statusOnly = false;
};
