/*
 * Builds the bytes of bitmap files and writes them, with the list that ties them to tracked files,
 * under the platform root. Bitmap files must be written before writeTrackedFiles, which patches
 * the file id inside those already on disk.
 */
#include "hostagents/platform/testing/activity_monitor_files.h"

#include "hostagents/platform/byte_order.h"
#include "hostagents/platform/platform_root.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace platform::testing {

std::string bitmapFileBytes(const BitmapFileHeader& header, size_t bitBytes, const std::vector<uint64_t>& setBlocks)
{
    std::vector<uint8_t> bytes(512 + bitBytes, 0);
    std::copy_n(header.magic, 4, bytes.data());
    storeLe(bytes.data() + 6, header.version, 2);
    storeLe(bytes.data() + 24, header.fileId, 8);
    storeLe(bytes.data() + 4, header.headerSize, 2);
    storeLe(bytes.data() + 56, header.blockSize, 4);
    bytes[62] = header.fileSizeChanged;
    bytes[63] = header.untrackedChanges;
    storeLe(bytes.data() + 64, bitBytes, 4);
    storeLe(bytes.data() + 72, header.trackedFileSize, 8);
    storeLe(bytes.data() + 80, header.bitmapId, 8);
    storeLe(bytes.data() + 88, header.creationTime, 8);
    // Block n is bit n % 8, lowest first, of byte n / 8 after the 512-byte header: block 10 sets
    // bit 2 of byte 513. A block at or beyond bitBytes * 8 makes at() throw std::out_of_range.
    for (uint64_t block : setBlocks)
        bytes.at(512 + block / 8) |= static_cast<uint8_t>(1u << (block % 8));
    return std::string(bytes.begin(), bytes.end());
}

void writeActivityMonitorFile(const std::string& name, const std::string& content)
{
    std::filesystem::create_directories(platformPath("activity_monitor"));
    std::ofstream(platformPath("activity_monitor/" + name), std::ios::binary) << content;
}

void writeTrackedFiles(const std::vector<std::pair<std::string, std::vector<std::string>>>& files)
{
    std::string text;
    uint64_t place = 0;
    for (const auto& [path, bitmaps] : files) {
        ++place;
        text += path;
        for (const std::string& name : bitmaps) {
            text += "\t" + name;
            std::fstream bitmap(platformPath("activity_monitor/" + name),
                                std::ios::binary | std::ios::in | std::ios::out);
            uint8_t id[8] = {};
            // Offset 24 is where bitmapFileBytes stores fileId. A bitmap that is absent, too short
            // or already numbered is left as it is, but its name is still listed.
            if (bitmap && bitmap.seekg(24).read(reinterpret_cast<char*>(id), 8) && loadLe(id, 8) == 0) {
                storeLe(id, place, 8);
                bitmap.seekp(24).write(reinterpret_cast<const char*>(id), 8);
            }
        }
        text += "\n";
    }
    writeActivityMonitorFile("tracked.txt", text);
}

} // namespace platform::testing
