// A clustered SQL Server instance uses only the disks its cluster resource depends on: before databases are
// attached from a mapped backup image, the image's disks join the instance's group.
#include "hostagents/zurozira/cluster/cluster.h"
#include "hostagents/zurozira/cluster/cluster_disk_helpers.h"
#include "hostagents/zurozira/cluster/cluster_sql_resources.h"
#include "hostagents/zurozira/common/wmi_instance.h"
#include "hostagents/zurozira/constants/ms_cluster_wmi_names.h"
#include "hostagents/zurozira/constants/vss_writer_names.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "hostagents/zurozira/disk/records/lun_descriptor.h"
#include "hostagents/zurozira/jobs/backup/records/restore_volume_metadata_map.h"
#include "hostagents/zurozira/model/application.h"
#include "hostagents/zurozira/model/records/name_value_collection.h"
#include "hostagents/zurozira/model/restore_volume_set.h"
#include "hostagents/zurozira/sqlserver/sql_app_service.h"
#include "hostagents/zurozira/sqlserver/sql_names.h"
#include "hostagents/zurozira/sqlserver/sql_writer_metadata.h"

#include "rux/common/utils/string_utils.h"

#include <algorithm>
#include <cctype>

namespace {

// Hands the disks of a mapped backup image to the cluster so that a clustered instance can use
// them. prepareMappedVolumes follows each database from its files in the writer metadata to the
// backed-up volumes, then to the volumes now mounted and their disks. All of these lookups finish
// before the first unmount, so a failed lookup leaves the disks alone. The disks are then
// unmounted, added to the cluster and made dependencies of the SQL Server resource. Restores to
// other locations, lists without SQL Server databases and instances that are not clustered end
// early with 0.
constexpr int kAddToClusterFailed = 5246;
constexpr int kPrepareLunsFailed = 5484;

// Backed-up volume to the volume now mounted from the image. A volume recorded by its GUID path is keyed by its
// other name, the one the writer metadata's file paths begin with.
int buildVolumeMap(const AppService::VolumeSetList& volumeSets, std::map<std::string, std::string>& volumeMap)
{
    std::vector<RestoreVolumeMetadataMap> maps;
    // Null sets are skipped. The first failing set ends the function with its code, before
    // anything is put into volumeMap.
    for (const std::shared_ptr<RestoreVolumeSet>& volumeSet : volumeSets)
        if (volumeSet)
            if (int code = volumeSet->getRestoreVolumeMetadataMaps(maps); code != 0)
                return code;
    for (const RestoreVolumeMetadataMap& map : maps) {
        const VolumeDetails backedUp = map.getVolumeDetails();
        const std::string key = startsWithNoCase(backedUp.getMountPoint(), "\\\\?\\Volume")
                                    ? backedUp.getMountPoints()
                                    : backedUp.getMountPoint();
        // A later record with the same key replaces the earlier one.
        volumeMap[key] = map.getCurrentVolumeDetails().getMountPoint();
    }
    return 0;
}

} // namespace

int SQLAppService::prepareMappedVolumes(const ApplicationList& applications, const VolumeSetList& volumeSets,
                                        const OpenFiles& configFiles, const NameValueCollection& provisioningOptions,
                                        bool& rescanRequired)
{
    if (AppServiceOwner* owner = getOwner(); owner && owner->ownerRestoreLocations().isSet()) {
        LOG_INFO("prepareMappedVolumes - Skipping adding target disk to cluster for clone\n");
        return 0;
    }
    ApplicationList sqlApplications;
    for (const std::shared_ptr<Application>& application : applications)
        if (application && application->getType() == VssWriterNames::kSqlServerWriter)
            sqlApplications.push_back(application);
    if (sqlApplications.empty())
        return 0;
    std::string instance = getServerName(upperCased(trimSpace(provisioningOptions.getValue("sqlinstance", ""))));
    // Without a target instance there is no group for the disks to join, which is not an error.
    if (instance.empty())
        return 0;

    // Read once and used for every database in the loop below.
    std::shared_ptr<XmlCommand> metadata;
    if (getWriterMetadata(configFiles, metadata) != 0) {
        setErrorMsg("Failed to find Writer Metadata file.");
        return kPrepareLunsFailed;
    }
    // The option may hold either the instance's own name or its network name in the cluster. Both
    // are turned into the hosted name, which the resource lookup below is given. Without a cluster
    // or a match, the name stays as it was entered.
    if (std::shared_ptr<Cluster> cluster = Cluster::getInstance(false))
        for (const Cluster::HostedApplication& hosted : cluster->getHostedApplications()) {
            LOG_TRACE("prepareMappedVolumes: Found Clustered application applicationName=%s networkName=%s\n",
                      hosted.name, hosted.networkName);
            if (hosted.type == "SQLServer" &&
                (equalsNoCase(hosted.name, instance) || equalsNoCase(hosted.networkName, instance))) {
                instance = hosted.name;
                LOG_DEBUG("prepareMappedVolumes: Found SQL Instance provOptInstance=%s\n", instance);
                break;
            }
        }
    // No resource means that the instance is not clustered, so its disks need no dependency and
    // the call succeeds.
    std::shared_ptr<WmiInstance> resource = getClusteredSqlInstance(instance);
    if (!resource)
        return 0;

    std::map<std::string, std::string> volumeMap;
    if (int code = buildVolumeMap(volumeSets, volumeMap); code != 0) {
        // Without the map no file can be placed on a disk; the disks are left as they are.
        LOG_WARN("prepareMappedVolumes - Failed to get the restore volume maps, err %d\n", code);
        setErrorMsg("Failed to find the mapped volumes of the backup image.");
        return kPrepareLunsFailed;
    }
    // A set, because several files and databases often share a disk, and each disk must be
    // unmounted and added only once.
    std::set<std::string> disks;
    for (const std::shared_ptr<Application>& application : sqlApplications) {
        std::vector<std::string> files;
        // An empty file list counts as failure too. Otherwise the database's disks would be left
        // out without notice and the problem would show only at the attach.
        if (!findApplicationFiles(getDatabaseName(application->getName()), application->getPath(), metadata, files) ||
            files.empty()) {
            LOG_WARN("prepareMappedVolumes -  Failed to find original files for app %s path %s\n",
                     application->getName(), application->getPath());
            setErrorMsg("Failed to find original files for application " + application->getName() + " of type " +
                        application->getType());
            return kPrepareLunsFailed;
        }
        std::vector<std::string> volumes;
        // The error message has already been set by the called method, which knows the file
        // concerned.
        if (findMountedVolumesOfFiles(files, volumeMap, volumes) != 0) {
            LOG_WARN("prepareMappedVolumes -  Failed to find mounted volumes for app %s path %s\n",
                     application->getName(), application->getPath());
            return kPrepareLunsFailed;
        }
        for (const std::string& volume : volumes)
            if (getVdsManager()->findDisksOfVolume(volume, disks) != 0) {
                LOG_WARN("prepareMappedVolumes - Failed to find disk for volume %s\n", volume);
                return kPrepareLunsFailed;
            }
    }
    // Comes before the cluster takes the disks over. It reports nothing back, so the disks are
    // added even if some could not be unmounted.
    unmountLuns(disks);
    if (addDisksToSqlGroup(disks, resource->getStringProperty(MsClusterWmiNames::kName)) != 0) {
        LOG_WARN("prepareMappedVolumes - Failed to add disks to cluster\n");
        return kAddToClusterFailed;
    }
    // Set only once all the disks have joined. On every other return the caller's value is left
    // untouched.
    rescanRequired = true;
    return 0;
}

// Adds one volume per file, in file order and with repeats; the caller's disk set removes the
// duplicates. After a failure, the list still holds the volumes of the files before the failing
// one.
int SQLAppService::findMountedVolumesOfFiles(const std::vector<std::string>& files,
                                             const std::map<std::string, std::string>& volumeMap,
                                             std::vector<std::string>& volumes)
{
    for (const std::string& file : files) {
        const std::pair<const std::string, std::string>* best = nullptr;
        for (const auto& entry : volumeMap)
            if (startsWithNoCase(file, entry.first) && (!best || entry.first.size() > best->first.size()))
                best = &entry;
        if (!best) {
            setErrorMsg("Failed to find mapped volume for file " + file + ".");
            return -1;
        }
        volumes.push_back(best->second);
    }
    return 0;
}

// Works as far as it can: a disk whose LUN cannot be identified is logged and skipped, and the
// others are still unmounted together in one call.
void SQLAppService::unmountLuns(std::set<std::string> disks)
{
    std::vector<LunDescriptor> luns;
    for (const std::string& disk : disks) {
        LunDescriptor lun;
        std::string scsiAddress;
        if (int code = getVdsManager()->findLunUuidFromDeviceName(disk, lun.lunId, scsiAddress);
            code != 0) {
            LOG_INFO("SQLAppService::unmountLuns - findLunUuidFromDeviceName for %s failed %d\n", disk, code);
            continue;
        }
        luns.push_back(lun);
    }
    if (luns.empty())
        return;
    if (int code = getVdsManager()->unmountLun(luns); code != 0)
        LOG_INFO("SQLAppService::unmountLuns - unmountLun failed %d\n", code);
}

// Stops at the first disk that fails. Disks handled before it stay in the cluster with their
// dependencies, as nothing is rolled back here.
int SQLAppService::addDisksToSqlGroup(const std::set<std::string>& disks, const std::string& sqlResourceName)
{
    ClusterDiskHelpers* cluster = clusterDiskHelpers();
    for (const std::string& disk : disks) {
        std::string message;
        // The name of the new disk resource is also the success signal: an empty one means
        // failure, and message may then hold the cluster's explanation.
        const std::string diskResource = cluster->addDiskToCluster(disk, sqlResourceName, message);
        if (diskResource.empty()) {
            LOG_WARN("Failed to add disk %s to cluster\n", disk);
            setErrorMsg("Failed to add " + disk + " to Cluster. ");
            if (!message.empty())
                setErrorMsg(message);
            return -1;
        }
        // The SQL Server resource is the one that depends on the disk, so the cluster brings the
        // disk online first. The order of the two arguments matters. If this step fails, the disk
        // has already been added to the cluster.
        if (int code = cluster->addResourceDependency(sqlResourceName, diskResource); code != 0) {
            LOG_WARN("Failed to add dependency of disk %s\n", disk);
            setErrorMsg("Failed to set Cluster dependency of SQL Group on " + disk);
            return code;
        }
    }
    return 0;
}
