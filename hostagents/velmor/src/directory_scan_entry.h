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
};
