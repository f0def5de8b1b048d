#include "hostagents/zurozira/storage/lun_operations.h"

#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"

#include <map>

namespace lun_operations {

namespace {

constexpr int kErrorLunRemovalFailed = 5060;
constexpr int kErrorLunNotVisible = 5062;
constexpr int kErrorStaleCleanupFailed = 5095;
constexpr int kErrorPrepareVolumesFailed = 5163;
// How hard the disk manager looks for a presented LUN's disk before giving up.
constexpr int32_t kLunScanRetryBudget = 50;
// The name the preparation's lines begin with.
constexpr const char* kPrepareVolumesCaller = "StorageMgmtService::prepareVolumes_Impl";

} // namespace

int scanLuns(const LunList& luns, const SanPortList& sanPorts)
{
    // Devices that earlier presentations of these LUNs left behind would be found in place of the new ones. A
    // failure here does not stop the scan: the search below tells whether the LUNs are visible.
    int removed = getVdsManager()->lockLuns();
    if (removed == 0) {
        removed = getVdsManager()->removeLun(luns, &sanPorts, true, true, false);
        getVdsManager()->unlockLuns();
    }
    if (removed != 0)
        LOG_INFO("Failed to remove stale device for luns");

    std::vector<LunScanRecord> records;
    for (const LunDescriptor& lun : luns) {
        LOG_INFO("Scanning for device with lunid %s", lun.lunId);
        records.push_back(LunScanRecord{lun, std::string(), nullptr});
    }
    bool skipRescan = false;
    if (getVdsManager()->scanLuns(records, skipRescan, nullptr, nullptr, true, false, kLunScanRetryBudget) != 0)
        return kErrorLunNotVisible;
    for (const LunScanRecord& record : records)
        LOG_INFO("Found device %s with lunid %s", record.name, record.lun.lunId);
    // The volumes of the new disks become known to VDS; whatever it finds, the LUNs themselves were found.
    getVdsManager()->rescanDisks(true, false, true);
    return 0;
}

int prepareVolumes(const LunList& luns, bool mountVolumes, bool renameDiskGroup, const std::string& diskGroupName)
{
    std::vector<LunScanRecord> records;
    for (const LunDescriptor& lun : luns) {
        LOG_INFO("%s: Scanning for device with lunid %s ", kPrepareVolumesCaller, lun.lunId);
        records.push_back(LunScanRecord{lun, std::string(), nullptr});
    }
    bool skipRescan = true;
    if (int code = getVdsManager()->scanLuns(records, skipRescan, nullptr, nullptr, true, true, kLunScanRetryBudget);
        code != 0) {
        LOG_WARN("%s: Failed to scan luns, err %d\n", kPrepareVolumesCaller, code);
        return kErrorLunNotVisible;
    }

    // A disk may go by several names; the first LUN found under a name keeps it.
    std::map<std::string, LunDescriptor> devices;
    for (const LunScanRecord& record : records) {
        LOG_INFO("%s: Found device %s with lunid %s ", kPrepareVolumesCaller, record.name, record.lun.lunId);
        std::vector<std::string> names;
        if (getVdsManager()->getDevicePaths(record.name, names) != 0 || names.empty()) {
            devices.emplace(record.name, record.lun);
            continue;
        }
        for (const std::string& name : names)
            devices.emplace(name, record.lun);
    }
    if (getVdsManager()->prepareVolumes(devices, mountVolumes, renameDiskGroup, diskGroupName) != 0) {
        LOG_WARN("Failed to prepare volumes");
        return kErrorPrepareVolumesFailed;
    }
    return 0;
}

int removeMappedLuns(const LunList& luns, const SanPortList& sanPorts, bool ignoreDependencies)
{
    if (getVdsManager()->removeLun(luns, &sanPorts, false, true, ignoreDependencies) != 0) {
        LOG_WARN("Failed to remove mapped luns");
        return kErrorLunRemovalFailed;
    }
    // The appliance unmaps the LUNs next; a disk that stays online meanwhile does no harm.
    getVdsManager()->offlineLun(luns);
    return 0;
}

int removeUnmappedLuns(const LunList& luns, const SanPortList& sanPorts, bool ignoreDependencies)
{
    if (getVdsManager()->removeLun(luns, &sanPorts, true, true, ignoreDependencies) != 0) {
        LOG_WARN("Failed to remove unmapped luns");
        return kErrorLunRemovalFailed;
    }
    getVdsManager()->rescanDisks(true, true, true);
    return 0;
}

int cleanupStaleDevices(const LunList& validLuns, LunList& staleLuns, const SanPortList& sanPorts)
{
    // The list answers for this clean-up only, never for an earlier one.
    staleLuns.clear();
    if (getVdsManager()->cleanupStaleDevices(validLuns, staleLuns, sanPorts) != 0) {
        LOG_WARN("Failed to cleanup stale devices");
        return kErrorStaleCleanupFailed;
    }
    return 0;
}

} // namespace lun_operations
