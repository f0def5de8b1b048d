// What the activity monitor reads from disk: connector.conf as an administrator may leave it, and a bitmap file as
// a crash, a disk fault or another program may leave it. A bitmap file is mapped and taken into use only within its
// length (the size check says whether header and bits fit), and loading and releasing it never changes its length.
// Input: the configuration text, NUL, the bitmap's file name, NUL, then the bitmap file's bytes.
#include "fuzz/fuzz_support.h"
#include "hostagents/filterdriver/src/service/bitmap_file.h"
#include "hostagents/filterdriver/src/service/service_config.h"
#include "hostagents/filterdriver/src/service/service_log.h"

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string drive = fuzz::privatePlatformRoot() + "/drives/C";
    static bool ready = [] {
        std::filesystem::create_directories(drive + "/Agent/config");
        std::filesystem::create_directories(drive + "/Agent/cbt");
        ebr::SetConfigPaths(L"C:\\Agent\\log\\ebrservice.log");
        // The messages would only fill the output.
        std::freopen("/dev/null", "w", stdout);
        return true;
    }();
    (void)ready;

    const std::string input(reinterpret_cast<const char*>(data), size);
    size_t position = 0;
    const std::string config = fuzz::nextField(input, position);
    std::string name = fuzz::nextField(input, position);
    const std::string bytes = input.substr(position);

    std::ofstream(drive + "/Agent/config/connector.conf", std::ios::binary | std::ios::trunc) << config;
    ebr::ReadServiceConfig();
    fuzz::require(ebr::LevelMask() < (1u << ebr::kMessageIndexes), "the level mask has a bit per message index");
    fuzz::require(ebr::SyncTimeout() != 0 && ebr::SyncTimeout() != -1, "0 and -1 mean the default sync time-out");

    // One plain name inside the bitmap folder.
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-')
            c = '_';
    if (name.empty() || name == "." || name == ".." || name.size() > 200)
        name = "0000000000000001" "00001000";
    const std::string host = drive + "/Agent/cbt/" + name;
    std::ofstream(host, std::ios::binary | std::ios::trunc) << bytes;
    std::wstring path = L"C:\\Agent\\cbt\\";
    path += std::wstring(name.begin(), name.end());
    {
        ebr::BitmapRecord record(1, path);
        int mapped = ebr::MapBitmapFile(record);
        if (mapped == ebr::kBitmapMapped) {
            fuzz::require(bytes.size() >= 512 + static_cast<uint64_t>(record.Header->BitmapSize),
                          "a mapped bitmap holds its header and bits");
            if (ebr::TakeBitmapIntoUse(record))
                fuzz::require(record.Header->Version == 22 && record.Header->HeaderSize == 512,
                              "a bitmap in use has the current header");
        } else if (mapped == ebr::kBitmapCorrupted) {
            fuzz::require(bytes.size() < 68 || bytes.size() < 512 + static_cast<uint64_t>(record.Header->BitmapSize),
                          "only a bitmap short of its header and bits is corrupted");
        }
        ebr::ReleaseBitmapFile(record);
    }
    fuzz::require(std::filesystem::file_size(host) == bytes.size(), "loading a bitmap never changes its length");
    std::filesystem::remove(host);
    return 0;
}
