/*
 * Finds the element of a path's volume, by volume GUID if the path carries one and otherwise by
 * drive letter, and reads its csv attribute. A path with neither, such as a UNC one, is on no
 * shared volume.
 */
#include "hostagents/platform/cluster_shared_volumes.h"

#include "hostagents/platform/volumes_file.h"
#include "hostagents/platform/wide_text.h"

#include <cwctype>
#include <optional>

namespace platform {

bool clusterIsPathOnSharedVolume(const std::wstring& path)
{
    std::optional<std::string> element;
    std::string guid = guidOfVolumePath(path);
    if (!guid.empty()) {
        element = volumeElementOfGuid(guid);
    } else {
        // Without the prefix, \\?\e:\data and E:\data are both looked up under E.
        std::wstring body = path.compare(0, 4, L"\\\\?\\") == 0 ? path.substr(4) : path;
        if (body.size() < 2 || body[1] != L':')
            return false;
        const char letter = static_cast<char>(std::towupper(body[0]));
        for (const std::string& candidate : readVolumeElements()) {
            std::string value = volumeAttribute(candidate, "letter");
            if (!value.empty() && static_cast<char>(std::toupper(static_cast<unsigned char>(value[0]))) == letter)
                element = candidate;
        }
    }
    return element && volumeAttribute(*element, "csv") == "true";
}

} // namespace platform
