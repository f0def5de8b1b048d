// The stand-in of mountvol for taking a mount point away, as an operator would on the host: "mountvol <mount point>
// /D" removes the mount point (a drive root or a folder) through the layer's DeleteVolumeMountPointW, which on the
// loop tier unmounts the volume for real. It exits 0 when the mount point went, 1 with the system's text when it
// did not, 2 for any other command line.
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/system_messages.h"
#include "hostagents/platform/volume_mount_points.h"
#include "hostagents/platform/wide_text.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv)
{
    const std::string option = argc == 3 ? argv[2] : std::string();
    if (option != "/D" && option != "/d") {
        std::fprintf(stderr, "usage: mountvol <mount point> /D\n");
        return 2;
    }
    std::wstring mountPoint = platform::fromUtf8(argv[1]);
    if (mountPoint.empty() || mountPoint.back() != L'\\')
        mountPoint += L'\\';
    if (platform::deleteVolumeMountPointW(mountPoint))
        return 0;
    const uint32_t code = platform::getLastError();
    char text[512] = {};
    if (platform::formatSystemMessage(code, platform::kLanguageEnglishUs, text, sizeof text) == 0)
        std::snprintf(text, sizeof text, "error %u\n", code);
    std::fprintf(stderr, "%s", text);
    return 1;
}
