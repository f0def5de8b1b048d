#pragma once
// The application service of the host's file systems, each volume protected as an application of its own (type
// "FileSystem", named by its mount point). On a mount of a backup image it names each backed-up file system after
// the volume it is mounted on now; when a backup finds file systems offline it explains, for those on failover
// cluster disks, whether the disk is offline or owned by another node and how that node is reached.
#include "hostagents/zurozira/vss/restore/app_service.h"

class WindowsFSAppService : public AppService {
public:
    // The backup error that asks for the diagnostics: application discovery failed.
    static constexpr int kDiscoveryFailed = 5011;
    // How often, and how far apart, a disk's resource group is looked for.
    static constexpr int kGroupLookups = 6;
    static constexpr int kGroupLookupPauseMs = 3000;

    using AppService::AppService;

    bool supportsWriter(const std::string& writerName) override;
    // For each "FileSystem" application, in order: a new application named after the mount point of the volume
    // its backed-up volume (matched by mount point, any case) is mounted on now, recorded with the application it
    // stands for. 0; the code of a volume set that cannot give its volume maps (before any application); -1 for
    // an application without a mounted volume, those recorded before staying recorded.
    int mountMappedApplications(const ApplicationList& applications, const VolumeSetList& volumeSets,
                                const OpenFiles& configFiles, const NameValueCollection& provisioningOptions,
                                MountedApplicationMap& mountedApplications, bool mountReplaceRestore,
                                bool recover) override;
    // Only for kDiscoveryFailed: logs, for each "FileSystem" item on a cluster physical disk, whether the disk is
    // offline and whether another node owns it, with the service IP addresses of the disk's group. Changes
    // nothing; a failure of the cluster's WMI passes the item or the disk over.
    void diagnoseOfflineApplications(int* errorCode, const std::vector<BackupItem>& items) override;
};
