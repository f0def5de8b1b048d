/*
 * Answers the requestor's questions about volumes straight from the platform, with paths converted
 * from UTF-8 to wide text and back; the class keeps no state, and platformVssDiskServices makes a
 * new instance on each call.
 */
#include "hostagents/zurozira/vss/vss_disk_services.h"

#include "hostagents/platform/cluster_shared_volumes.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/volumes.h"
#include "hostagents/platform/wide_text.h"

namespace {

class PlatformVssDiskServices : public VssDiskServices {
public:
    int getVolumeForFile(const std::string& path, std::string& volumeGuidPath) override
    {
        std::wstring mountPoint, volume;
        // Two steps: the path gives its mount point, the mount point its volume GUID path. The
        // second call is skipped when the first fails.
        if (!platform::getVolumePathNameW(platform::fromUtf8(path), mountPoint) ||
            !platform::getVolumeNameForVolumeMountPointW(mountPoint, volume)) {
            int error = static_cast<int>(platform::getLastError());
            // A failure without an error code becomes -1, since 0 would tell the caller that the
            // volume was found.
            return error != 0 ? error : -1;
        }
        volumeGuidPath = platform::toUtf8(volume);
        return 0;
    }
    std::string getSystemVolume() override { return std::string(); }
    int onlineVolume(const std::string&) override { return 0; }
    bool isPathOnClusterSharedVolume(const std::string& path) override
    {
        return platform::clusterIsPathOnSharedVolume(platform::fromUtf8(path));
    }
};

} // namespace

std::shared_ptr<VssDiskServices> platformVssDiskServices() { return std::make_shared<PlatformVssDiskServices>(); }
