/*
 * Adapts two sources to one interface. The calls backed by the manager look it up again each time
 * instead of keeping the pointer, and turn a null one into -1 or an empty string. The cluster test
 * goes to the platform object, which the adapter holds for as long as it lives.
 */
#include "hostagents/zurozira/disk/disk_vss_services.h"

#include "hostagents/zurozira/disk/osdep_vds_manager.h"

namespace {

class DiskManagerVssServices : public VssDiskServices {
public:
    int getVolumeForFile(const std::string& path, std::string& volumeGuidPath) override
    {
        OsdepVdsManager* manager = getVdsManager();
        return manager ? manager->getVolumeForFile(path, volumeGuidPath) : -1;
    }
    std::string getSystemVolume() override
    {
        OsdepVdsManager* manager = getVdsManager();
        return manager ? manager->getSystemVolume() : std::string();
    }
    int onlineVolume(const std::string& volumeName) override
    {
        OsdepVdsManager* manager = getVdsManager();
        // The interface has no place for this second result, so it ends in a local and only the
        // return code travels on.
        bool changed = false;
        return manager ? manager->onlineVolume(volumeName, changed) : -1;
    }
    bool isPathOnClusterSharedVolume(const std::string& path) override
    {
        return platform_->isPathOnClusterSharedVolume(path);
    }

private:
    std::shared_ptr<VssDiskServices> platform_ = platformVssDiskServices();
};

} // namespace

std::shared_ptr<VssDiskServices> diskManagerVssServices() { return std::make_shared<DiskManagerVssServices>(); }
