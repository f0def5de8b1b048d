// Where the image's volumes are mounted on this host, by database: the RMAN restore reads below these places,
// the clone is made from them and the configuration files are rewritten from backed-up to mounted names.
#include "hostagents/zurozira/oracle/oracle_restore_service.h"

#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/records/volume_details.h"
#include "hostagents/zurozira/jobs/backup/records/restore_volume_metadata_map.h"
#include "hostagents/zurozira/model/restore_volume_set.h"
#include "hostagents/zurozira/oracle/oracle_util.h"
#include "rux/common/utils/string_utils.h"

namespace {

constexpr const char* kAsmVolumeType = "asm";

// A mounted volume's place, and the backed-up place it stands for: for an ASM volume the diskgroup names.
std::pair<std::string, std::string> placesOf(const RestoreVolumeMetadataMap& entry)
{
    const VolumeDetails mounted = entry.getCurrentVolumeDetails();
    const VolumeDetails backedUp = entry.getVolumeDetails();
    if (mounted.getVolumeType() == kAsmVolumeType)
        return {mounted.getVolumeGroup(), backedUp.getVolumeGroup()};
    return {mounted.getMountPoint(), backedUp.getMountPoint()};
}

} // namespace

int OracleRestoreService::gatherRestoredMountpoints()
{
    LOG_INFO("RestoreService.Oracle: gatherRestoredMountpoints.start\n");
    restoredMountPoints_.clear();
    appMountPoints_.clear();
    // A reprovisioning ASM mount keeps only the file-system places that hold archive logs.
    const bool archiveLogPlacesOnly = asmMount_ && equalsNoCase(multiRestoreOpName_, "reprovision");
    const bool logMount = equalsNoCase(getMountType(), "log");
    int result = -1;
    for (const std::shared_ptr<RestoreVolumeSet>& set : getVolumeSets()) {
        std::vector<RestoreVolumeMetadataMap> entries;
        result = set->getRestoreVolumeMetadataMaps(entries);
        if (result != 0)
            continue;
        std::string key = set->getUuid();
        // A log mount's sets are named <SID>_<suffix>; the places belong to the SID.
        if (logMount && key.rfind('_') != std::string::npos)
            key = key.substr(0, key.rfind('_'));
        for (const RestoreVolumeMetadataMap& entry : entries) {
            const auto [place, backedUpPlace] = placesOf(entry);
            LOG_INFO("RestoreService.Oracle: gatherRestoredMountpoints.get mountpoint %s\n", place);
            if (archiveLogPlacesOnly && place.find('/') != std::string::npos &&
                !OracleUtil::fileExists(place + "/archivelog"))
                continue;
            restoredMountPoints_.push_back(place);
            mountPointMap_.emplace(backedUpPlace, place);
            appMountPoints_[key].push_back(place);
            LOG_INFO("RestoreService.Oracle: gatherRestoredMountpoints.add mountpoint %s for app %s\n", place, key);
        }
    }
    LOG_INFO("RestoreService.Oracle: gatherRestoredMountpoints.complete\n");
    return result;
}

void OracleRestoreService::getRestoredMountpoints(const std::string& key, std::vector<std::string>& mountPoints) const
{
    mountPoints.clear();
    auto found = appMountPoints_.find(key);
    if (found != appMountPoints_.end())
        mountPoints = found->second;
}
