// Where a restored or mounted volume is to appear: the mount targets that the volume maps of a restore, or the
// restore options of a mount request, give it.
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/mount_path_rules.h"
#include "hostagents/zurozira/disk/mount_point_folders.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "hostagents/zurozira/model/records/name_value_collection.h"
#include "rux/common/utils/encoding.h"
#include "rux/common/utils/string_split.h"
#include "rux/common/utils/string_utils.h"

#include <cctype>
#include <map>
#include <memory>

namespace {

// Returned for an option value that is no usable folder or drive letter, and also for a value that
// another volume has already claimed. Volume metadata that cannot be read gives -1 instead.
constexpr int kMountOptionsInvalidMountPoint = 5200;
constexpr int kMountOptionsMountPointNotAvailable = 5201;

// Which volume of the job a per-disk option gave each folder and each drive, on the thread that runs the job: a
// folder or drive named for two volumes of one job is refused.
thread_local std::map<std::string, std::string> threadMountPointVolumes;
thread_local std::map<std::string, std::string> threadMountDriveVolumes;

// The volume's metadata element, or null after the failure was logged.
std::unique_ptr<XmlCommand> parseVolumeMetadata(const std::string& metadata)
{
    // The unique_ptr takes over the element that create returns, so every early return below frees
    // it.
    std::unique_ptr<XmlCommand> volume(XmlCommand::create(metadata));
    if (!volume) {
        LOG_WARN("fetchMountOptions - Failed to get volume details from metadata : Failed to deserialize volume "
                 "metadata\n");
        return nullptr;
    }
    if (volume->name != "logicalVolume") {
        LOG_WARN("fetchMountOptions - Failed to get volume details from metadata : volume element missing\n");
        return nullptr;
    }
    return volume;
}

// The folders of one volume map: its mounted mount point, then the parts of its list of further ones.
struct MapFolders {
    // This and the next field serve only the log line; the checks and the folder creation work on
    // the combined list.
    std::string mounted;
    std::string others;
    std::vector<std::string> all;
};

// The mounted folder comes first and the comma-separated parts follow in their order, so "C:\a"
// with the list "C:\b,,C:\c" gives C:\a, C:\b, C:\c. Empty parts are dropped, since an empty path
// cannot be created as a folder.
MapFolders foldersOfMap(const XmlCommand& map, const std::string& mounted)
{
    MapFolders folders;
    folders.mounted = mounted;
    folders.others = map.getAttribute("mountedmountpoints");
    folders.all.push_back(mounted);
    for (const std::string& part : tokenize(folders.others, ',', kTokenizeMergeSeparators))
        if (!part.empty())
            folders.all.push_back(part);
    return folders;
}

// Records the map's folders for the job, creates them and appends them; false after a logged failure.
bool useMapFolders(OsdepVdsManager& manager, const MapFolders& folders, const std::string& jobName,
                   const std::string& source, std::vector<std::string>& mountTargets)
{
    // Callers must have checked the folders with isPlainMountPath before this point, because
    // nothing below looks at the paths again.
    LOG_INFO("fetchMountOptions - Using preferred mountpoint %s mountpoints %s for backup volume %s\n", folders.mounted,
             folders.others, source);
    for (const std::string& folder : folders.all) {
        // The folder is recorded for the job before it is created, so the record exists even when
        // the creation fails.
        manager.addJobAssignedMountPoint(jobName, folder);
        int result = createDirectoryRecursive(toWString(folder));
        if (result < 0) {
            LOG_WARN("fetchMountOptions - createDirectoryRecursive %s failed for backup volume %s, Error 0x%x\n",
                     folder, source, static_cast<uint32_t>(result));
            return false;
        }
        // Only a folder that now exists becomes a target. After a failure, the targets appended
        // before it stay in the caller's list.
        mountTargets.push_back(folder);
    }
    return true;
}

// Restore options with other names are passed over, not treated as errors.
bool isMountOptionName(const std::string& name)
{
    return name == "mountpointperimage" || name == "mountpointperdisk" || name == "mountdriveperimage" ||
           name == "mountdriveperdisk";
}

// Records that the folder or drive goes to the volume; false when this thread already gave it to another volume.
bool claimForVolume(std::map<std::string, std::string>& claims, const std::string& target, const std::string& volume)
{
    // try_emplace leaves an existing entry alone, so the first volume keeps its claim. Claiming
    // again for the same volume succeeds, whatever the case of its name. The maps outlive a single
    // call, which is how the call for a second volume on this thread meets the claims of the
    // first.
    auto [entry, added] = claims.try_emplace(target, volume);
    return added || equalsNoCase(entry->second, volume);
}

} // namespace

// Takes the targets from volume maps in three steps: choose the maps that apply, check all their
// folders, then create the folders. When no map applies, the result is 0 and mountTargets is left
// as it was, so callers cannot read success as a sign that a target was found.
int OsdepVdsManager::fetchMountOptions(std::string metadata, std::vector<std::string> volumeMaps, std::string jobName,
                                       std::vector<std::string>& mountTargets, bool useSourceMountPoint, bool)
{
    std::unique_ptr<XmlCommand> volume = parseVolumeMetadata(metadata);
    if (!volume)
        return -1;
    // findAttribute tells a missing attribute (null) from an empty one; only the missing one is an
    // error here.
    const char* sourceAttribute = volume->findAttribute("mountPoint");
    if (!sourceAttribute) {
        LOG_WARN("fetchMountOptions - Failed to get volume details from metadata : volume mountpoint missing\n");
        return -1;
    }
    std::string source = sourceAttribute;
    bool transactionLog = endsWithNoCase(source, "_TransactionLog");

    // The folders of the maps that apply, in order. A map that does not parse, or lacks the attribute read, is
    // skipped.
    std::vector<MapFolders> chosen;
    for (const std::string& text : volumeMaps) {
        std::unique_ptr<XmlCommand> map(XmlCommand::create(text));
        if (!map || map->name.empty())
            continue;
        const char* mounted = map->findAttribute("mountedmountpoint");
        if (!mounted)
            continue;
        // In this mode a map is matched by the folder it mounts to, and every match is kept. A
        // transaction log volume accepts each map that has a mounted mount point, as its own
        // source name is not compared.
        if (useSourceMountPoint) {
            if (transactionLog || equalsNoCase(mounted, source))
                chosen.push_back(foldersOfMap(*map, mounted));
            continue;
        }
        const char* backedUp = map->findAttribute("backedupmountpoint");
        // Here the map is matched by the folder that was backed up, compared exactly, and the
        // first match ends the search, so at most one map is chosen.
        if (backedUp && source == backedUp) {
            chosen.push_back(foldersOfMap(*map, mounted));
            break;
        }
    }
    // A map may name only plain folders: none is created when one of them is not.
    for (const MapFolders& folders : chosen) {
        for (const std::string& folder : folders.all) {
            if (!isPlainMountPath(folder)) {
                LOG_WARN("fetchMountOptions - mountpoint %s of backup volume %s refused: it has a . or .. part or "
                         "passes through a link\n",
                         folder, source);
                return -1;
            }
        }
    }
    // The first failure ends the whole call; folders already created by earlier maps are not
    // removed here.
    for (const MapFolders& folders : chosen)
        if (!useMapFolders(*this, folders, jobName, source, mountTargets))
            return -1;
    return 0;
}

// Takes the targets from the restore options of a mount request. One pass over the options settles
// at most one drive and one mount point for this volume; the drive, or else a marker for its
// former letter, is appended first, and a folder obtained for the mount point follows.
// defaultDriveLetter is only ever switched off here, so the caller must set it beforehand.
int OsdepVdsManager::fetchMountOptions(std::string metadata, std::string restoreOptions,
                                       const NameValueCollection& options, std::string jobName, std::string, bool,
                                       std::vector<std::string>& mountTargets, const void*, bool& defaultDriveLetter)
{
    // Without metadata there is no volume to place: the call succeeds and changes neither the
    // targets nor defaultDriveLetter.
    if (metadata.empty())
        return 0;
    std::unique_ptr<XmlCommand> volume = parseVolumeMetadata(metadata);
    if (!volume)
        return -1;
    std::string source = volume->getAttribute("mountPoint");

    // A volume that had a drive root of its own may get that drive letter back.
    std::string sourceDrive, sourceDriveMarker;
    // Up to three characters covers "E", "E:" and "E:\". For "E:\" the marker becomes
    // "SourceDL-E:\"; a longer source, such as a folder, gets none.
    if (!source.empty() && source.size() <= 3) {
        sourceDrive = source;
        sourceDriveMarker = std::string("SourceDL-") + source[0] + ":\\";
    }
    bool transactionLog = endsWithNoCase(source, "_TransactionLog");
    bool ignoreDrives = false;
    // When the request asks for recovery, a transaction log volume gets no drive letter: the
    // default is switched off and the drive options below are skipped, while mount-point options
    // still count.
    if (transactionLog) {
        std::string recover = options.getValue("recover", "");
        if (recover == "true" || recover == "yes") {
            defaultDriveLetter = false;
            ignoreDrives = true;
        }
    }

    std::string chosenMountPoint, chosenDrive;
    bool defaultDriveLettersAllowed = true;
    std::unique_ptr<XmlCommand> restore(XmlCommand::create(restoreOptions));
    // Options that do not parse, or have another root element, count as no options at all. The
    // volume can then still get its source drive marker.
    if (restore && restore->name == "restore-options") {
        std::vector<std::string> uniqueIds;
        for (XmlCommand* host = volume->findChild("hostObject"); host; host = volume->findNextChild())
            uniqueIds.push_back(host->getAttribute("uniqueId"));
        // Only the exact text "false" forbids default letters; any other value leaves them
        // allowed.
        defaultDriveLettersAllowed = restore->getAttribute("default-dl") != "false";

        // A per-disk value replaces what was chosen before, and a per-image value is taken only
        // while nothing is chosen. A per-disk option therefore wins over a per-image one in either
        // order, and the last matching per-disk option stands.
        for (XmlCommand* option = restore->findChild("restore-option"); option; option = restore->findNextChild()) {
            const char* nameAttribute = option->findAttribute("name");
            if (!nameAttribute || !isMountOptionName(nameAttribute))
                continue;
            std::string name = nameAttribute;
            bool driveOption = name == "mountdriveperimage" || name == "mountdriveperdisk";
            bool perDisk = name == "mountpointperdisk" || name == "mountdriveperdisk";
            if (driveOption && ignoreDrives)
                continue;

            std::string volumeKey;
            if (perDisk) {
                const char* objectId = option->findAttribute("objectid");
                if (option->getAttribute("objectidtype") != "zortargetdeviceid" || !objectId)
                    continue;
                std::string diskId = objectId;
                // Only the text after the first colon identifies the disk: "x:600a" is reduced to
                // "600a".
                size_t colon = diskId.find(':');
                if (colon != std::string::npos)
                    diskId = diskId.substr(colon + 1);
                bool accepted = false;
                std::string volumeText;
                for (const std::string& uniqueId : uniqueIds) {
                    // The disk identifier needs to match only the start of a host object's unique
                    // id, so "600a" fits "600a-1".
                    if (uniqueId.compare(0, diskId.size(), diskId) != 0)
                        continue;
                    volumeText = option->getAttribute("volume");
                    LOG_INFO("%s : volume : %s, sourceMountPoint : %s, optionNameIter->second : %s\n",
                             "OsdepVdsManager::fetchMountOptions", volumeText, sourceDrive, name);
                    // An option that names a volume is held against the source drive, if there is
                    // one, without regard to case: "e:\" fits a source of "E:\". If either side is
                    // empty, the disk match alone decides.
                    if (volumeText.empty() || sourceDrive.empty() || equalsNoCase(volumeText, sourceDrive)) {
                        accepted = true;
                        break;
                    }
                }
                if (!accepted)
                    continue;
                // The claim is made under the volume's name, or under the disk identifier when the
                // option names no volume.
                volumeKey = volumeText.empty() ? diskId : volumeText;
            }

            const char* valueAttribute = option->findAttribute("value");
            if (!valueAttribute)
                continue;
            // Trailing backslashes go here, so a drive given as "E:\" arrives as "E:" and passes
            // the two-character test below.
            std::string value = normaliseMountPath(valueAttribute);

            if (!driveOption) {
                if (!perDisk && !chosenMountPoint.empty())
                    continue; // the first mount point for the image stands
                // The shape is tested first, so a bare drive such as "E:" is refused as a mount
                // point before the file system is asked about links.
                if (!isDriveFolderPath(value)) {
                    LOG_INFO("fetchMountOptions - Invalid Mount Point %s specified\n", valueAttribute);
                    return kMountOptionsInvalidMountPoint;
                }
                if (!isPlainMountPath(value)) {
                    LOG_INFO("fetchMountOptions - Mount Point %s refused: it has a . or .. part or passes through a "
                             "link\n",
                             valueAttribute);
                    return kMountOptionsInvalidMountPoint;
                }
                chosenMountPoint = value;
                if (perDisk && !claimForVolume(threadMountPointVolumes, value, volumeKey)) {
                    LOG_INFO("fetchMountOptions - Mount Point %s is given to another volume\n", value);
                    return kMountOptionsInvalidMountPoint;
                }
            } else {
                if (!perDisk && !chosenDrive.empty())
                    continue;
                bool letter = !value.empty() && std::isalpha(static_cast<unsigned char>(value[0])) &&
                              (value.size() == 1 || (value.size() == 2 && value[1] == ':'));
                if (!letter) {
                    LOG_INFO("fetchMountOptions - Invalid Mount Drive %s specified\n", valueAttribute);
                    return kMountOptionsInvalidMountPoint;
                }
                // Both "e" and "e:" become "E:", so different spellings of one drive meet in the
                // same claim.
                chosenDrive =
                    std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(value[0])))) + ":";
                if (perDisk && !claimForVolume(threadMountDriveVolumes, chosenDrive, volumeKey)) {
                    LOG_INFO("fetchMountOptions - Mount Drive %s is given to another volume\n", chosenDrive);
                    return kMountOptionsInvalidMountPoint;
                }
            }
        }
    }

    // An explicit drive displaces the source drive marker. Without one, default-dl="false"
    // switches the default letter off only if a mount point was chosen; otherwise the caller's
    // setting remains.
    if (!chosenDrive.empty()) {
        mountTargets.push_back(chosenDrive);
    } else {
        if (!chosenMountPoint.empty() && !defaultDriveLettersAllowed)
            defaultDriveLetter = false;
        if (!sourceDriveMarker.empty())
            mountTargets.push_back(sourceDriveMarker);
    }
    if (chosenMountPoint.empty())
        return 0;

    // Only transaction log volumes go through these two checks. A mount point not valid for the
    // job fails the call, whereas a failed cluster query is merely logged and the mount point is
    // still used.
    if (transactionLog) {
        if (!isMountPointValidForJob(chosenMountPoint, jobName)) {
            LOG_INFO("fetchMountOptions - isMountPointAvailable for %s failed\n", chosenMountPoint);
            return kMountOptionsMountPointNotAvailable;
        }
        bool clustered = false;
        int result = isClusteredPath(chosenMountPoint, clustered);
        if (result != 0) {
            LOG_INFO("fetchMountOptions - isClusteredPath for %s failed, error %d\n", chosenMountPoint, result);
        } else if (clustered) {
            LOG_INFO("fetchMountOptions - User specified a clustered mountpoint %s. Ignoring the mountpoint for "
                     "TransactionLog volume\n",
                     chosenMountPoint);
            // Dropping the clustered mount point is no failure, and a drive appended above remains
            // a target.
            return 0;
        }
    }
    std::string folder;
    // The target is the folder this call hands back, not the requested path itself. Any failure is
    // reported as the one "not available" code.
    if (getNextVolumeMountPoint(chosenMountPoint, jobName, folder, source) != 0)
        return kMountOptionsMountPointNotAvailable;
    mountTargets.push_back(folder);
    return 0;
}
