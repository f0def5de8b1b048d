#pragma once
// A mount of SQL Server databases from a backup image, worked out before anything is copied or attached: the
// image's volumes as they are mounted here, where each backed-up file lies on them, the name each new database
// gets, the target instance, and, when the request relocates the files, the path each file is copied to. Nothing
// here touches a database; the mounted files get their permissions and nothing else changes.
#include "hostagents/zurozira/cluster/cluster.h"
#include "hostagents/zurozira/model/records/restore_locations.h"
#include "hostagents/zurozira/vss/restore/app_service.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

class NameValueCollection;
class SQLAppService;

// Backed-up volume (its mount point, ending in "\") to the mount point of the image's copy of it here (also
// ending in "\").
using SqlMountMap = std::map<std::string, std::string>;

// Everything one mount decides; nothing of it outlives the mount but the target files stored in the restore
// service.
struct SqlMountPlan {
    std::string targetInstance; // trimmed, upper-cased, without "\MSSQLSERVER"; a cluster's full name when found
    std::string userName;
    std::string password;     // decrypted
    bool relocate = false;    // the restore locations are set: the files are copied out of the mounted volumes
    bool renameFiles = false; // data and log files wait in a "tal" sub-folder for their new names
    bool fileLevel = false;   // file mode, or use-source with renaming
    RestoreLocations locations;
    SqlMountMap mountMap;
    // Source folder to the folder of its files on the mounted volumes.
    std::map<std::string, std::string> directoryMapping;
    // Mounted file to the mount point of the volume that holds it.
    std::map<std::string, std::string> fileMap;
    // Under relocation: source file (use-source, file mode) or source folder (volume mode) to its new place.
    std::map<std::string, std::string> targetFileMapping;
    // Source database name to new database name.
    std::map<std::string, std::string> nameMap;
    std::vector<std::string> targetFiles; // under relocation, each file's new place, in order
    AppService::ApplicationList handled;  // the backed-up databases, in request order
    AppService::ApplicationList created;  // the new databases, in the same order
};

// The logical path of a database's full path: \SRV\INST\Sales gives SRV\INST; a full path without backslash
// stays as it is.
std::string sqlLogicalPath(const std::string& fullPath);

// The agent's mount root: the Windows folder followed by "\tal\".
std::string sqlMountRoot();

// For each volume the sets hold: the backed-up volume's mount point when its name is a "\\?\Volume" name, else
// the name itself (a drive path); to the mounted volume's first mount point outside the mount root, else its
// mount point. A later entry for the same source wins. A set whose volumes cannot be read is logged and skipped
// (its files are then on no mapped volume). Always 0.
int populateMountMap(const AppService::VolumeSetList& volumeSets, SqlMountMap& mountMap);

// Each file on its mounted volume: the longest source of the map that begins its path (letter case ignored; the
// first in map order among equally long ones) replaced by its target. Fills the mounted files, the file map and
// the directory mapping (first entry of a folder kept). 0; -1 with the error text at the first file on no
// mapped volume.
int getMountedFiles(AppService& service, const std::vector<std::string>& files, const SqlMountMap& mountMap,
                    std::vector<std::string>& mountedFiles, std::map<std::string, std::string>& directoryMapping,
                    std::map<std::string, std::string>& fileMap);

// The backup components document ("vss_config_file") read whole: 0, or -1 when there is none or it cannot be
// read.
int getBackupMetadata(const AppService::OpenFiles& metadataFiles, std::string& document);

// The place a relocated file is copied to (see the mount's rules): use-source keeps the source path, file mode
// takes the file's own target (a file without one stays at its source path, where the copy puts it), volume mode
// replaces the longest matching source folder by its target. With renaming, a data or log file is staged in a
// "tal" sub-folder of its folder; a FILESTREAM container ("\*") never is.
std::string relocatedFilePath(const RestoreLocations& locations, const std::string& source, bool renameFiles);

// Where a relocated file ends once renamed files have left their "tal" sub-folder: its place without staging,
// and in volume mode the target folder without the "tal\" the preparation added to it.
std::string finalFilePath(const RestoreLocations& locations, const std::string& source);

// The cluster's SQL Server instance (its type "SQLServer") whose full name, or network name (else its second
// network name), is the instance, letter case ignored; logged under the caller's name. Empty when none is.
std::shared_ptr<Cluster::HostedApplication> findClusteredSqlInstance(Cluster& cluster, const std::string& instance,
                                                                     const char* caller);

// Steps of the mount up to the copy: the options, the target instance (a clustered instance by its full name),
// the writer metadata, the mount map, each database's files on the mounted volumes (given their permissions),
// its new name and new application, and under relocation each file's new place, stored in the restore service
// as the list of target files. 0 with plan.handled empty when there is nothing to do (no database, nothing to
// name); 5483 with the error text when the metadata or a database's files are missing.
int planSqlMount(SQLAppService& service, const AppService::ApplicationList& applications,
                 const AppService::OpenFiles& metadataFiles, const AppService::VolumeSetList& volumeSets,
                 const NameValueCollection& options, bool mountReplaceRestore, SqlMountPlan& plan);

// The result map of a mount: each new database (found among plan.created by name, target instance and writer)
// to the backed-up database it came from. 0; 5483 with the error text when one is not found.
int pairMountedApplications(SQLAppService& service, const SqlMountPlan& plan,
                            AppService::MountedApplicationMap& mountedApplications);
