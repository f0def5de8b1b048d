/*
 * Wraps a few host queries: a Windows version test, the product version stored in a file, and a
 * pause. Reading a file's version takes three dependent steps, namely the size of the record, the
 * record itself and its fixed part, and a failure at any of them logs a warning and gives an empty
 * string.
 */
#include "hostagents/zurozira/common/windows_version.h"

#include "hostagents/zurozira/core/system_error.h"

#include "hostagents/platform/clock.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/os_version.h"
#include "hostagents/platform/system_messages.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

#include <vector>

namespace {

// The system's text for the thread's last error, without its line break.
std::string lastErrorText()
{
    // The text keeps the thread's last error as it was, for the caller's own report.
    return SystemError().message();
}

} // namespace

bool isWindowsVersionAtLeast(uint16_t minor) { return platform::verifyVersionAtLeast(6, minor, 0); }

std::string getFileProductVersion(const std::string& path)
{
    std::wstring widePath = platform::fromUtf8(path);
    uint32_t size = platform::getFileVersionInfoSizeW(widePath);
    if (size == 0) {
        LOG_WARN("Failed to retrieve version info size for file: %s, error: %s\n", path, lastErrorText());
        return "";
    }
    std::vector<unsigned char> data(size);
    if (!platform::getFileVersionInfoW(widePath, size, data.data())) {
        LOG_WARN("Failed to retrieve version info file: %s, error: %s\n", path, lastErrorText());
        return "";
    }
    const void* value = nullptr;
    uint32_t length = 0;
    // The path "\" selects the fixed root block. Its length is checked before the cast, so a short
    // record is never read as the full structure. The returned pointer refers into data, which
    // must outlive its use.
    if (!platform::verQueryValueW(data.data(), L"\\", &value, &length) || length < sizeof(platform::FixedFileInfo)) {
        LOG_WARN("Failed to query version info value for file: %s, error: %s\n", path, lastErrorText());
        return "";
    }
    const auto* info = static_cast<const platform::FixedFileInfo*>(value);
    // Each 32-bit half packs two 16-bit numbers, high one first: 0x000F0000 and 0x07D00005 give
    // "15.0.2000.5".
    std::string version =
        std::to_string(info->productVersionMS >> 16) + "." + std::to_string(info->productVersionMS & 0xFFFF) + "." +
        std::to_string(info->productVersionLS >> 16) + "." + std::to_string(info->productVersionLS & 0xFFFF);
    LOG_TRACE("Successfully found product version file: %s, version: %s\n", path, version);
    return version;
}

int sleepSeconds(int32_t seconds)
{
    // Zero and negative values return at once. Widening before the multiplication matters: 3000000
    // seconds is 3000000000 ms, beyond a signed 32-bit value.
    if (seconds > 0)
        platform::sleepMs(static_cast<int64_t>(seconds) * 1000);
    return 0;
}
