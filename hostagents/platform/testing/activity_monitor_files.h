#pragma once
// The activity-monitor stand-in's files for tests (layout in activity_monitor.h): bitmap files built from their
// header fields and set blocks, and the list of tracked files, under the platform root of the moment.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace platform::testing {

struct BitmapFileHeader {
    char magic[5] = "EBRb";
    uint16_t headerSize = 512;
    uint16_t version = 22;
    uint64_t fileId = 0; // 0: writeTrackedFiles gives each tracked file its own
    uint32_t blockSize = 65536;
    uint8_t fileSizeChanged = 0;
    uint8_t untrackedChanges = 0;
    uint64_t trackedFileSize = 0;
    uint64_t bitmapId = 1;
    uint64_t creationTime = 0;
};

// The header, then bitBytes bytes of bits in which the given blocks are set.
std::string bitmapFileBytes(const BitmapFileHeader& header, size_t bitBytes, const std::vector<uint64_t>& setBlocks);

// Writes activity_monitor/<name> under the platform root (the folder made first, so the service "runs").
void writeActivityMonitorFile(const std::string& name, const std::string& content);
// Writes activity_monitor/tracked.txt: each file's Windows path (UTF-8) with the names of its bitmap files. The
// service names a file by its volume and file id, so a listed bitmap whose header has file id 0 gets the file's
// place in the list, counted from 1.
void writeTrackedFiles(const std::vector<std::pair<std::string, std::vector<std::string>>>& files);

} // namespace platform::testing
