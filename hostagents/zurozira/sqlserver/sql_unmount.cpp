// Taking a mount's databases away again: each database that still exists and lies on the image's LUNs is
// detached, and the files a relocating mount copied go with their folders. Copies are deleted only once every
// database was seen detached or gone: a database that may still be attached keeps its files.
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/cluster/cluster.h"
#include "hostagents/zurozira/common/wildcard_paths.h"
#include "hostagents/zurozira/constants/vss_writer_names.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "hostagents/zurozira/disk/records/volume_details.h"
#include "hostagents/zurozira/model/application.h"
#include "hostagents/zurozira/common/protected_values.h"
#include "hostagents/zurozira/model/records/name_value_collection.h"
#include "hostagents/zurozira/jobs/backup/records/restore_volume_metadata_map.h"
#include "hostagents/zurozira/model/restore_volume_set.h"
#include "hostagents/zurozira/sqlserver/sql_app_service.h"
#include "hostagents/zurozira/sqlserver/sql_names.h"

#include "rux/common/utils/string_utils.h"

#include <set>

namespace {

constexpr int kUnmountFailed = 5242;

// The two identifiers of one LUN below the mounted volumes. Either may be empty, and an empty one
// is left out of the comparison with a database's LUN.
struct MappedLun {
    std::string uniqueId;
    std::string localId;
};

// The instance that holds the database: its path, or the clustered SQL Server instance that the path names.
std::string instanceOf(const std::shared_ptr<Application>& application)
{
    // A clustered instance may be addressed by its network name. Both names are compared without
    // regard to case, and the hosted application's own name is what the later SQL calls get.
    // Without a cluster or a match, the server name from the path stands.
    std::string instance = getServerName(application->getPath());
    if (std::shared_ptr<Cluster> cluster = Cluster::getInstance(false)) {
        for (const Cluster::HostedApplication& hosted : cluster->getHostedApplications()) {
            LOG_TRACE("unmountMappedApplications: Found Clustered application applicationName=%s networkName=%s\n",
                      hosted.name, hosted.networkName);
            if (hosted.type == "SQLServer" &&
                (equalsNoCase(hosted.name, instance) || equalsNoCase(hosted.networkName, instance))) {
                instance = hosted.name;
                LOG_DEBUG("unmountMappedApplications: Found SQL Instance instanceName=%s\n", instance);
                break;
            }
        }
    }
    return instance;
}

} // namespace

// Files go first and the folders of container entries after them, because a folder has to be
// emptied before it can go. An entry such as "E:\fs\*" therefore counts twice: expanded into files
// for the first step, and cut to "E:\fs" for the second. Failures are only logged, and the result
// is 0 in any case.
int deleteFiles(const std::vector<std::string>& paths)
{
    std::vector<std::string> containers;
    for (const std::string& path : paths)
        if (path.size() >= 2 && path.compare(path.size() - 2, 2, "\\*") == 0)
            containers.push_back(path.substr(0, path.size() - 2));
    for (const std::string& path : expandWildcardPaths(paths)) {
        const std::wstring wide = platform::fromUtf8(path);
        // A file that is already gone needs no deletion and is passed over without a log line.
        if (platform::getFileAttributesW(wide) == platform::INVALID_FILE_ATTRIBUTES)
            continue;
        if (!platform::deleteFileW(wide)) {
            const SystemError error;
            LOG_INFO("deleteFiles - Failed to delete %s: %s\n", path, error.message());
        }
    }
    for (const std::string& folder : containers)
        if (!SQLAppService::removeDirectoryTree(platform::fromUtf8(folder))) {
            const SystemError error;
            LOG_WARN("failed to delete temp target directory: %s. error: %s\n", folder, error.message());
        }
    return 0;
}

// Walks the folders that the copies were placed in. For a volume restore these are the targets of
// the restore locations; otherwise they are the parent folders of the owner's target files.
// Without an owner there is nothing to walk.
int SQLAppService::removeTargetDirectories()
{
    AppServiceOwner* owner = getOwner();
    if (!owner)
        return 0;
    const RestoreLocations locations = owner->ownerRestoreLocations();
    std::vector<std::string> folders;
    if (locations.getHasVolumes()) {
        for (const auto& [source, target] : locations.getLocations())
            folders.push_back(target);
    } else {
        for (const std::string& file : owner->ownerTargetFiles()) {
            const size_t slash = file.rfind('\\');
            if (slash != std::string::npos)
                folders.push_back(file.substr(0, slash));
        }
    }
    int result = 0;
    for (const std::string& folder : folders) {
        // The walk removes every empty folder below its start: from a drive's root it would take folders all over
        // the volume that this mount never made, so there only the root's "tal" staging folder is walked.
        std::string start = folder;
        // Matches "E:" and "E:\", which both become "E:\tal"; a longer path such as "E:\new" is
        // walked from itself. The lower size bound guards the access to folder[1].
        if (folder.size() <= 3 && folder.size() >= 2 && folder[1] == ':') {
            start = folder.substr(0, 2) + "\\tal";
            if (platform::getFileAttributesW(platform::fromUtf8(start)) == platform::INVALID_FILE_ATTRIBUTES)
                continue;
        }
        result = removeDirectoryTree(platform::fromUtf8(start)) ? 1 : 0;
        if (!result) {
            const SystemError error;
            LOG_WARN("failed to delete temp target directory: %s. error: %s\n", start, error.message());
        }
    }
    return result;
}

// Looks at the databases one after another: ask whether it exists, decide whether it runs from
// this mount, detach it. The copies are touched only after the loop. A return of kUnmountFailed
// from inside the loop leaves the copies in place and the databases handled so far detached; a
// repeated call finds those gone and passes over them.
int SQLAppService::unmountMappedApplications(const ApplicationList& applications,
                                             const NameValueCollection& provisioningOptions,
                                             const VolumeSetList& volumeSets)
{
    const std::string userName = provisioningOptions.getValue("username", "");
    const std::string password = decryptString(provisioningOptions.getValue("password", ""));
    const RestoreLocations locations = getOwner() ? getOwner()->ownerRestoreLocations() : RestoreLocations();

    // Empty unless the mount relocated files. The list serves twice: to recognize a database that
    // runs from copies, and as the files to delete at the end.
    const std::vector<std::string> copiedFiles =
        locations.isSet() && getOwner() ? getOwner()->ownerTargetFiles() : std::vector<std::string>();
    // Gathered once before the loop, from the volumes as they are currently mounted, because each
    // database is compared with the same LUNs.
    std::vector<MappedLun> mappedLuns;
    for (const std::shared_ptr<RestoreVolumeSet>& volumeSet : volumeSets) {
        std::vector<RestoreVolumeMetadataMap> maps;
        if (!volumeSet || volumeSet->getRestoreVolumeMetadataMaps(maps) != 0)
            continue;
        for (const RestoreVolumeMetadataMap& map : maps) {
            VolumeDetails mounted = map.getCurrentVolumeDetails();
            for (const LunExtent& extent : mounted.getLunExtents())
                mappedLuns.push_back({extent.getLunDescriptor().lunId, extent.getLunDescriptor().lunLocalId});
        }
    }

    // Copies are deleted only when every database was seen detached or gone.
    bool everyDatabaseAccountedFor = true;
    for (const std::shared_ptr<Application>& application : applications) {
        if (!application)
            continue;
        const std::string name = application->getName();
        const std::string path = application->getPath();
        LOG_TRACE("unmountMappedApplications - type=%s name=%s path=%s\n", application->getType(), name, path);
        if (application->getType() != VssWriterNames::kSqlServerWriter)
            continue;
        const std::string instance = instanceOf(application);

        bool exists = false;
        const int discovered = discoverDatabase(name, instance, userName, password, exists);
        // A refused login does not end the unmount, so the remaining databases still get their
        // turn. It does clear the flag, which after a relocating mount keeps all the copies and
        // turns the result into kUnmountFailed.
        if (discovered == kSqlRefused) {
            LOG_WARN("unmountMappedApplications - Failed to discover database name %s path %s due to authentication "
                     "error. Ignoring\n",
                     name, path);
            everyDatabaseAccountedFor = false;
            setErrorMsg("Could not tell whether database " + name + " on " + instance +
                        " is still attached (SQL Server refused the query); its copied files were kept.");
            continue;
        }
        if (discovered != kSqlSucceeded) {
            LOG_WARN("unmountMappedApplications - Failed to discover database name %s path %s\n", name, path);
            return kUnmountFailed;
        }
        // A database that no longer exists counts as accounted for, so it does not hold back the
        // deletion of the copies.
        if (!exists) {
            LOG_INFO("unmountMappedApplications - database name %s path %s is no longer available\n", name, path);
            continue;
        }

        // Without volume sets there are no LUNs to compare with, so a database that exists is
        // detached without looking at its files.
        bool onImage = volumeSets.empty();
        if (!onImage) {
            std::vector<std::string> files;
            const int listed = getPhysicalFiles(name, instance, userName, password, files);
            // Unlike a refused discovery, a refusal here ends the unmount: the database is known
            // to exist, but where it lies cannot be told. The two failure branches differ only in
            // what they log.
            if (listed == kSqlRefused) {
                LOG_WARN("unmountMappedApplications - getPhysicalFiles of database name %s path %s failed due to "
                         "authentication error\n",
                         name, path);
                return kUnmountFailed;
            }
            if (listed != kSqlSucceeded) {
                LOG_WARN("unmountMappedApplications - getPhysicalFiles of database name %s path %s failed with error "
                         "%d\n",
                         name, path, listed);
                return kUnmountFailed;
            }
            // A database that lists no files gives nothing to compare, so it is taken to be on the
            // image and will be detached. The return code was a success, hence the 0 in the
            // message.
            if (files.empty()) {
                LOG_WARN("unmountMappedApplications - getPhysicalFiles of database name %s path %s failed with error "
                         "%d\n",
                         name, path, 0);
                onImage = true;
            }
            // After a relocating mount the database runs from the copies, which lie on no LUN of the image.
            for (const std::string& file : files)
                for (const std::string& copied : copiedFiles)
                    if (!onImage && equalsNoCase(file, copied)) {
                        LOG_DEBUG("unmountMappedApplications - %s of database %s is a copy this mount made\n", file,
                                  name);
                        onImage = true;
                    }
            OsdepVdsManager* disks = getVdsManager();
            // Sets, so that shared volumes and disks are looked up once: three files on one volume
            // lead to one findDisksOfVolume call.
            std::set<std::string> volumes, diskNames;
            // Once the database is known to be on the image the list is empty, so both sets stay
            // empty and the disk lookups below are skipped. A null disk manager fails here at the
            // first file; the later loops use the pointer unchecked because they have entries only
            // after a lookup through it succeeded.
            for (const std::string& file : onImage ? std::vector<std::string>() : files) {
                std::string volume;
                const int code = disks ? disks->getVolumeForFile(file, volume) : -1;
                if (code != 0) {
                    LOG_WARN("unmountMappedApplications - getVolumeForFile for file %s of database name %s path %s "
                             "failed with error %d\n",
                             file, name, path, code);
                    return kUnmountFailed;
                }
                volumes.insert(volume);
            }
            for (const std::string& volume : volumes) {
                const int code = disks->findDisksOfVolume(volume, diskNames);
                if (code != 0) {
                    LOG_WARN("unmountMappedApplications - findDisksOfVolume for volume %s of database name %s path %s "
                             "failed with error %d\n",
                             volume, name, path, code);
                    return kUnmountFailed;
                }
            }
            // One matching LUN is enough, so the remaining disks are not looked up after a match.
            for (const std::string& disk : diskNames) {
                if (onImage)
                    break;
                std::string uniqueId, localId;
                const int code = disks->findLunUuidFromDeviceName(disk, uniqueId, localId);
                if (code != 0) {
                    LOG_WARN("unmountMappedApplications - findLunUuidFromDeviceName for disk %s of database name %s "
                             "path %s failed with error %d\n",
                             disk, name, path, code);
                    return kUnmountFailed;
                }
                // Either identifier may match. The empty checks matter because two LUNs that both
                // lack an identifier would otherwise compare as equal.
                for (const MappedLun& lun : mappedLuns)
                    if ((!lun.uniqueId.empty() && equalsNoCase(lun.uniqueId, uniqueId)) ||
                        (!lun.localId.empty() && equalsNoCase(lun.localId, localId)))
                        onImage = true;
                if (!onImage)
                    LOG_INFO("unmountMappedApplications - Lun %s(%s) of database %s path %s is not part of mapped "
                             "Luns\n",
                             uniqueId, localId, name, path);
            }
        }

        // This database keeps running and does not hold back the deletion: its files were already
        // compared with the copied ones, and none matched.
        if (!onImage) {
            LOG_INFO("skipping DB detach for database name %s path %s\n", name, path);
            continue;
        }
        // Returning here leaves the copies alone, since a database that could not be detached may
        // still have them open.
        if (!deleteDatabase(name, instance, userName, password, true, false)) {
            LOG_WARN("unmountMappedApplications - Failed to detach database name %s path %s\n", name, path);
            return kUnmountFailed;
        }
        LOG_DEBUG("unmountMappedApplications - detached database name %s path %s\n", name, path);
    }

    if (locations.isSet()) {
        if (!everyDatabaseAccountedFor) {
            LOG_WARN("unmountMappedApplications - a database may still be attached; its copied files are kept\n");
            return kUnmountFailed;
        }
        // The order matters: the folder walk takes only empty folders, so the files must be gone
        // first. Neither result is looked at, so a file or folder that cannot be deleted is logged
        // and the unmount still returns 0.
        deleteFiles(copiedFiles);
        removeTargetDirectories();
    }
    return 0;
}
