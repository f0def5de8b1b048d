/*
 * Opens an image file, checks the 512-byte footer at its end and fills a VhdFooter from it. A
 * fixed disk is done at that point; a dynamic or differencing one needs a second read, of the
 * header the footer points to, for its block size. Each step returns 0 or a Win32 code, and the
 * first code that is not 0 ends the read.
 */
#include "hostagents/zurozira/hyperv/vhd_footer.h"

#include "hostagents/platform/file_io.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/virtual_disk_api.h"
#include "hostagents/platform/win32_errors.h"

#include <cstring>
#include <vector>

namespace {

constexpr uint32_t kVhdFooterSize = 512;
constexpr uint32_t kVhdDynamicHeaderSize = 1024;

uint64_t vhdBigEndian(const uint8_t* bytes, int count)
{
    uint64_t value = 0;
    // The most significant byte comes first: 00 00 02 00 gives 2, then 2 * 256 + 0 = 512.
    for (int i = 0; i < count; ++i)
        value = value << 8 | bytes[i];
    return value;
}

uint32_t vhdLastErrorOr(uint32_t fallback)
{
    const uint32_t error = platform::getLastError();
    return error != 0 ? error : fallback;
}

// Reads exactly `size` bytes at `offset`; a short read means the file is not what its footer says.
uint32_t vhdReadExactly(platform::HANDLE file, uint64_t offset, uint8_t* buffer, uint32_t size)
{
    uint32_t done = 0;
    while (done < size) {
        uint32_t got = 0;
        if (!platform::readFileAt(file, buffer + done, size - done, offset + done, &got))
            return vhdLastErrorOr(platform::ERROR_GEN_FAILURE);
        if (got == 0)
            return platform::ERROR_VIRTDISK_NOT_VIRTUAL_DISK;
        done += got;
    }
    return 0;
}

// The footer's checksum: the ones' complement of the sum of its bytes, the checksum field counted as zeros.
bool vhdChecksumMatches(const uint8_t* footer)
{
    uint32_t sum = 0;
    for (uint32_t i = 0; i < kVhdFooterSize; ++i)
        if (i < 64 || i >= 68)
            sum += footer[i];
    return static_cast<uint32_t>(~sum) == vhdBigEndian(footer + 64, 4);
}

uint32_t readVhdFooterOpen(platform::HANDLE file, VhdFooter& footer)
{
    int64_t end = 0;
    if (!platform::setFilePointerEx(file, 0, &end, platform::FILE_END))
        return vhdLastErrorOr(platform::ERROR_GEN_FAILURE);
    // This must come before the footer's offset is worked out: with a shorter file, end -
    // kVhdFooterSize would wrap to a huge unsigned value.
    if (end < static_cast<int64_t>(kVhdFooterSize))
        return platform::ERROR_VIRTDISK_NOT_VIRTUAL_DISK;
    uint8_t bytes[kVhdFooterSize];
    if (uint32_t error = vhdReadExactly(file, static_cast<uint64_t>(end) - kVhdFooterSize, bytes, kVhdFooterSize))
        return error;
    if (std::memcmp(bytes, "conectix", 8) != 0 || !vhdChecksumMatches(bytes))
        return platform::ERROR_VIRTDISK_NOT_VIRTUAL_DISK;
    // The fields are filled before the disk type is checked, so a caller must not use them unless
    // the result is 0.
    footer.dataOffset = vhdBigEndian(bytes + 16, 8);
    footer.currentSize = vhdBigEndian(bytes + 48, 8);
    footer.diskType = static_cast<uint32_t>(vhdBigEndian(bytes + 60, 4));
    footer.blockSize = 0;
    if (footer.diskType == kVhdFixed)
        return 0;
    if (footer.diskType != kVhdDynamic && footer.diskType != kVhdDifferencing)
        return platform::ERROR_VIRTDISK_NOT_VIRTUAL_DISK;
    // The first test keeps the subtraction in the second from wrapping. In a file of 2560 bytes
    // the footer starts at 2048, so the header may start at 1024 at the latest.
    if (footer.dataOffset > static_cast<uint64_t>(end) - kVhdFooterSize ||
        static_cast<uint64_t>(end) - kVhdFooterSize - footer.dataOffset < kVhdDynamicHeaderSize)
        return platform::ERROR_VIRTDISK_NOT_VIRTUAL_DISK;
    std::vector<uint8_t> header(kVhdDynamicHeaderSize);
    if (uint32_t error = vhdReadExactly(file, footer.dataOffset, header.data(), kVhdDynamicHeaderSize))
        return error;
    if (std::memcmp(header.data(), "cxsparse", 8) != 0)
        return platform::ERROR_VIRTDISK_NOT_VIRTUAL_DISK;
    footer.blockSize = static_cast<uint32_t>(vhdBigEndian(header.data() + 32, 4));
    return 0;
}

} // namespace

uint32_t readVhdFooter(const std::wstring& path, VhdFooter& footer)
{
    platform::HANDLE file =
        platform::createFileW(path, platform::GENERIC_READ, platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE,
                              platform::OPEN_EXISTING, 0);
    if (file == platform::INVALID_HANDLE_VALUE)
        return vhdLastErrorOr(platform::ERROR_GEN_FAILURE);
    // The handle is closed here alone, so the early returns in readVhdFooterOpen need no cleanup
    // of their own.
    const uint32_t result = readVhdFooterOpen(file, footer);
    platform::closeHandle(file);
    return result;
}
