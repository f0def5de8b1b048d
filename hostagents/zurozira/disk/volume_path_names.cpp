/*
 * Asks Windows for the mount points of one volume with a buffer that grows until the list fits,
 * then cuts the returned block of NUL-terminated strings into UTF-8 paths.
 */
#include "hostagents/zurozira/disk/volume_path_names.h"

#include "hostagents/platform/last_error.h"
#include "hostagents/platform/volume_paths.h"
#include "hostagents/platform/win32_errors.h"
#include "rux/common/utils/encoding.h"

namespace {

// The buffer Windows callers start with, in characters with the NUL.
constexpr uint32_t kVolumeNamesBuffer = 261;

} // namespace

uint32_t readVolumePathNames(const std::string& volumeName, std::vector<std::string>& paths)
{
    paths.clear();
    std::vector<wchar_t> buffer(kVolumeNamesBuffer);
    std::wstring name = toWString(volumeName);
    for (;;) {
        uint32_t needed = 0;
        if (platform::getVolumePathNamesForVolumeNameW(name, buffer.data(), static_cast<uint32_t>(buffer.size()),
                                                       &needed))
            break;
        uint32_t error = platform::getLastError();
        // Another try makes sense only when the call asks for more room than it had; otherwise the
        // same call would repeat without end.
        if (error != platform::ERROR_MORE_DATA || needed <= buffer.size())
            return error;
        buffer.assign(needed, L'\0');
    }
    // An empty string ends the list: "C:\", NUL, "D:\m\", NUL, NUL gives two paths, with at going
    // 0, 4, 10.
    for (size_t at = 0; at < buffer.size() && buffer[at] != L'\0';) {
        std::wstring one(buffer.data() + at);
        paths.push_back(wideToUtf8(one));
        at += one.size() + 1;
    }
    return 0;
}
