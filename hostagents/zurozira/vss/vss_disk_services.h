#pragma once
// What the VSS requestor asks of the disk manager and the cluster library: the volume of a file, the system
// volume, bringing a volume online, and whether a path lies on a cluster-shared volume. The disk manager's library
// builds on this one, so it hands its own implementation in; the default asks the platform directly.
#include <memory>
#include <string>

class VssDiskServices {
public:
    virtual ~VssDiskServices() = default;
    // 0 with the volume GUID path («\\?\Volume{...}\») of the volume that holds the path; else the error.
    virtual int getVolumeForFile(const std::string& path, std::string& volumeGuidPath) = 0;
    // The volume GUID path of the system volume; empty when none is known.
    virtual std::string getSystemVolume() = 0;
    // 0 when the volume is online afterwards; else the error.
    virtual int onlineVolume(const std::string& volumeName) = 0;
    virtual bool isPathOnClusterSharedVolume(const std::string& path) = 0;
};

// GetVolumePathName and GetVolumeNameForVolumeMountPoint for the volume of a file; no system volume; every
// volume online as it is; ClusterIsPathOnSharedVolume.
std::shared_ptr<VssDiskServices> platformVssDiskServices();
