/*
 * Maps browse paths such as "drive_1\docs" to paths on this host and checks that they stay on
 * their volume. buildDriveMap scans the volume sets and registers the drive names with the
 * service, and it has to run before the mapping can find them. mapToVolumePath then checks the
 * text of a path and swaps the drive name for its mount point, and checkFolder looks at the folder
 * itself, links resolved. The reply waits in reply_ from setResponse until takeResponse moves it
 * out.
 */
#include "hostagents/zurozira/flr/browse_handler_base.h"

#include "hostagents/platform/files.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/flr/browse_entries.h"
#include "hostagents/zurozira/flr/flr_recovery_paths.h"
#include "hostagents/zurozira/flr/flr_service.h"
#include "hostagents/zurozira/jobs/backup/records/restore_volume_metadata_map.h"
#include "hostagents/zurozira/model/restore_volume_set.h"

#include <algorithm>
#include <utility>

namespace {

constexpr const char* kHandler = "RestoreFileBrowseCommandHandler";
constexpr const char* kNoVolumes = "No applications suitable for file level restore found for backup image ";

// A drive's root ("X:\") or a path that begins with "\\" (a share, a volume or device path): anything else would
// be taken against the agent's current drive or folder.
bool isFullPath(const std::wstring& path)
{
    // Three characters are needed: "C:" or "C:docs" would depend on the drive's current folder.
    if (path.size() >= 3 && path[1] == L':' && path[2] == L'\\')
        return true;
    return path.size() >= 3 && path[0] == L'\\' && path[1] == L'\\';
}

} // namespace

BrowseHandlerBase::BrowseHandlerBase(const char* name, VolumeSets volumeSets, MevEngineMessenger* messenger,
                                     FLRService& service)
    : name_(name), volumeSets_(std::move(volumeSets)), messenger_(messenger), service_(service)
{}

BrowseHandlerBase::~BrowseHandlerBase() = default;

// Moves the reply out, so a second call without a new setResponse gives null.
std::unique_ptr<XmlCommand> BrowseHandlerBase::takeResponse() { return std::move(reply_); }

void BrowseHandlerBase::setResponse(std::unique_ptr<XmlCommand> reply) { reply_ = std::move(reply); }

// "drive_1\docs\a.txt" gives "drive_1\". Without a separator find answers npos and substr takes
// the whole text, so "drive_1" gives "drive_1\" too and matches the key in the map.
std::string BrowseHandlerBase::driveNameOf(const std::string& browsePath)
{
    return browsePath.substr(0, browsePath.find('\\')) + "\\";
}

// "drive_1\docs\a.txt" gives "docs\a.txt"; both "drive_1" and "drive_1\" give an empty rest, which
// names the volume's root.
std::string BrowseHandlerBase::restOf(const std::string& browsePath)
{
    const size_t separator = browsePath.find('\\');
    return separator == std::string::npos ? std::string() : browsePath.substr(separator + 1);
}

// Works on the text alone and touches no file. For "drive_1\\x" the rest is "\x" and its leading
// separator is enough to answer true. Links inside the volume are left to checkFolder.
bool BrowseHandlerBase::restLeavesVolume(const std::string& rest)
{
    if (!rest.empty() && flr_paths::isSeparator(static_cast<wchar_t>(rest[0])))
        return true;
    return rest.find(':') != std::string::npos || flr_paths::climbsOut(platform::fromUtf8(rest));
}

std::string BrowseHandlerBase::mapToActualPath(const std::string& browsePath) const
{
    const std::string drive = driveNameOf(browsePath);
    const std::map<std::string, std::string>& drives = service_.getMountPointMap();
    const auto found = drives.find(drive);
    if (found == drives.end()) {
        LOG_INFO("Failed map %s to actual mount point\n", drive);
        return std::string();
    }
    // Plain joining is enough because buildDriveMap registers mount points with a final "\": "M:\"
    // and "docs" make "M:\docs".
    return found->second + restOf(browsePath);
}

BrowseHandlerBase::Mapping BrowseHandlerBase::mapToVolumePath(const std::string& browsePath, VolumePath& mapped) const
{
    // Checked on the raw rest, before normalising could fold a ".." element away.
    if (restLeavesVolume(restOf(browsePath))) {
        LOG_INFO("%s: Browse path %s could leave its volume; the command is refused\n", kHandler, browsePath);
        return Mapping::Refused;
    }
    const std::string actual = mapToActualPath(browsePath);
    if (actual.empty())
        return Mapping::UnknownDrive;
    // at() finds its key, since mapToActualPath has just looked up the same drive name; an unknown
    // drive has returned above.
    mapped.root = flr_paths::normalised(platform::fromUtf8(service_.getMountPointMap().at(driveNameOf(browsePath))));
    mapped.path = flr_paths::normalised(platform::fromUtf8(actual));
    if (!isFullPath(mapped.root)) {
        LOG_INFO("%s: Browse path %s is on a volume without a full mount point (%s); the command is refused\n",
                 kHandler, browsePath, platform::toUtf8(mapped.root));
        return Mapping::Refused;
    }
    return Mapping::Mapped;
}

int BrowseHandlerBase::checkFolder(const std::string& browsePath, const VolumePath& mapped) const
{
    const std::string path = platform::toUtf8(mapped.path);
    platform::FileStatus status;
    // The status follows links, so a link to a folder passes the folder check below;
    // folderOnVolume then decides whether its target is acceptable.
    if (!platform::files().getStatus(path, status, true)) {
        LOG_INFO("failed to find directory=%s\n", path);
        return -1;
    }
    if (!status.isDirectory) {
        LOG_WARN("Error when enumerating directory %s: %s\n", path, SystemError(platform::ERROR_DIRECTORY));
        return -1;
    }
    // The text check in mapToVolumePath cannot see a link halfway along the path, so containment
    // is tested again on the resolved folders.
    if (!flr_browse::folderOnVolume(mapped.root, mapped.path)) {
        LOG_INFO("%s: Browse path %s names %s, which is not on its volume %s; the command is refused\n", kHandler,
                 browsePath, path, platform::toUtf8(mapped.root));
        return -1;
    }
    return 0;
}

// Sorts a copy, because the map's own order compares the names with their final "\" and cannot be
// changed from here.
std::vector<std::pair<std::string, std::string>> BrowseHandlerBase::drivesInOrder() const
{
    const std::map<std::string, std::string>& drives = service_.getMountPointMap();
    std::vector<std::pair<std::string, std::string>> ordered(drives.begin(), drives.end());
    const auto bare = [](const std::string& name) {
        return !name.empty() && name.back() == '\\' ? name.substr(0, name.size() - 1) : name;
    };
    std::sort(ordered.begin(), ordered.end(),
              [&bare](const auto& a, const auto& b) { return bare(a.first) < bare(b.first); });
    return ordered;
}

int BrowseHandlerBase::buildDriveMap(std::vector<std::string>& mountPoints)
{
    int count = 0;
    for (const std::shared_ptr<RestoreVolumeSet>& set : volumeSets_) {
        if (const int code = set->scanVolumes(ObjectMappings(), false))
            return code;
        if (const int code = set->scanVolumes(ObjectMappings(), true))
            return code;
        std::vector<RestoreVolumeMetadataMap> maps;
        set->getRestoreVolumeMetadataMaps(maps);
        for (const RestoreVolumeMetadataMap& map : maps) {
            // The final "\" is what mapToActualPath relies on when it appends the rest. An empty
            // mount point becomes "\", which is too short for isFullPath.
            std::string mountPoint = map.getCurrentVolumeDetails().getMountPoint();
            if (mountPoint.empty() || mountPoint.back() != '\\')
                mountPoint += '\\';
            mountPoints.push_back(mountPoint);
            service_.addMountPoint("drive_" + std::to_string(++count) + "\\", mountPoint);
        }
    }
    // Tested on what this run found, not on the service's map, which may hold drives from before.
    if (mountPoints.empty()) {
        service_.setErrorMsg(kNoVolumes);
        return 1;
    }
    return 0;
}
