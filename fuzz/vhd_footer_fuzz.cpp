// The VHD footer reader on disk files a guest or a damaged host may leave. The input is the file; with its first
// byte odd, the target gives the last 512 bytes the footer's cookie and a valid checksum, so that inputs get past
// them to the disk type, the header offset and the dynamic header.
#include "fuzz/fuzz_support.h"
#include "hostagents/platform/virtual_disk_api.h"
#include "hostagents/zurozira/hyperv/vhd_footer.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr size_t kFooter = 512;

void seal(std::vector<uint8_t>& file)
{
    uint8_t* footer = file.data() + file.size() - kFooter;
    std::memcpy(footer, "conectix", 8);
    std::memset(footer + 64, 0, 4);
    uint32_t sum = 0;
    for (size_t i = 0; i < kFooter; ++i)
        sum += footer[i];
    sum = ~sum;
    for (int i = 0; i < 4; ++i)
        footer[64 + i] = static_cast<uint8_t>(sum >> (8 * (3 - i)));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string path = [] {
        std::string folder = fuzz::privatePlatformRoot() + "/drives/C";
        std::filesystem::create_directories(folder);
        return folder + "/disk.vhd";
    }();
    std::vector<uint8_t> file(data, data + size);
    if (size > 0 && (data[0] & 1) && file.size() >= kFooter)
        seal(file);
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    }
    VhdFooter footer;
    const uint32_t result = readVhdFooter(L"C:\\disk.vhd", footer);
    if (result == 0) {
        fuzz::require(footer.diskType == kVhdFixed || footer.diskType == kVhdDynamic ||
                          footer.diskType == kVhdDifferencing,
                      "a footer read is of a known type");
        fuzz::require(footer.diskType != kVhdFixed || footer.blockSize == 0, "a fixed disk has no blocks");
        fuzz::require(footer.diskType == kVhdFixed || footer.dataOffset + 1024 <= size,
                      "a dynamic header lies inside the file");
    }
    return 0;
}
