// The LUN scan: a LUN the appliance just presented shows up as a disk only after the buses were rescanned, and its
// volume later still. The scan rescans and looks again until the disk (and, when asked, the volume on a given
// partition of it) is there or its budget is spent: a number of attempts when VDS is used (its refresh inside each
// rescan is slow enough), else whole seconds of the clock with a pause of 500 ms between attempts.
#include "hostagents/platform/clock.h"
#include "hostagents/platform/com_values.h"
#include "hostagents/zurozira/constants/config_key_ids.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/core/error_names.h"
#include "hostagents/zurozira/core/job_hooks.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"

namespace {

// Waits for a LUN's disk or volume by alternating a re-enumeration with a lookup in the cache.
// scanLun and scanMappedLun both convert the descriptor, find the disk, bring it online and, if it
// is foreign, merge it and look again; scanLun can then pass the disk to scanLunPartition, which
// searches for the volume on a budget of its own. The two share a mark on the thread that lets
// later scans begin with a lookup instead of a rescan. Each attempt starts by checking whether the
// job was told to quit.
constexpr int kVdsPartitionAttempts = 50;
constexpr int kVdsMappedAttempts = 50;
constexpr int64_t kLunScanPauseMs = 500;
// Without VDS the partition search says how it goes at most this often.
constexpr int64_t kLunScanReportSeconds = 10;

// Type 0 is looked up by lunId and every other type accepted here by lunLocalId.
bool lunIdTypeSupported(int32_t type) { return type == 0 || type == 1 || type == 3 || type == 5; }

// In seconds, as it is added to unixSeconds.
int64_t diskScanTimeout() { return ConnectorConfig::instance()->getInt(kConfigDiskScanTimeout); }

} // namespace

// On success name holds the disk, or the volume when a partition was asked for; a partition is
// considered only with bringOnline set. Callers must go by the result and not by name, which can
// already be filled when the final volume refresh fails.
int OsdepVdsManager::scanLun(LunDescriptor& lun, std::string& name, bool& skipRescan, std::vector<std::string>*,
                             std::vector<std::string>*, const PartitionRequest* partition, bool bringOnline,
                             bool refreshVolumes, int32_t retries)
{
    const int64_t entered = platform::unixSeconds();
    name.clear();
    // A thread that rescanned once already looks first: the disk may be there from that rescan.
    if (!skipRescan) {
        // skipRescan belongs to the caller and is changed here: the first scan on a thread sets
        // the mark and rescans at once, later ones start by looking.
        if (rescanDoneOnThread())
            skipRescan = true;
        else
            setRescanDoneOnThread();
    }
    std::shared_ptr<PartitionObject> wanted =
        partition ? PartitionObject::wanted(partition->start, partition->length) : nullptr;
    if (!lunIdTypeSupported(lun.lunIdType))
        return -1;
    int converted = convertLunDesc(lun, skipRescan);
    if (converted != 0) {
        LOG_INFO("scanLun: cannot convert lun id %s to local format\n", lun.lunId);
        return converted;
    }

    int32_t last = platform::E_FAIL;
    bool didRescan = false;
    for (int attempt = 0;; ++attempt) {
        if (job_hooks::currentJobQuit()) {
            LOG_WARN("scanLun - Detected quit event, aborting scanLun\n");
            return -1;
        }
        // With retries at 20 this means 20 attempts with VDS, and 60 seconds counted from entry
        // without it. The widening to 64 bits keeps the product from overflowing.
        if (isVdsInUse() ? attempt >= retries : platform::unixSeconds() > entered + 3 * int64_t{retries})
            break;
        LOG_INFO("scanLun - Searching scsi device with lunid %s, retries %d\n",
                 lun.lunIdType != 0 ? lun.lunLocalId : lun.lunId, attempt);
        bool rescan = true;
        // Only attempt 0 may go without a rescan. The flag is then cleared, for the caller as
        // well, so all later attempts rescan.
        if (skipRescan) {
            if (attempt == 0)
                rescan = false;
            else
                skipRescan = false;
        }
        if (rescan) {
            if (!isVdsInUse() && attempt > 0)
                platform::sleepMs(kLunScanPauseMs);
            int result = reenumerate(true, false, true, true);
            // Not fatal: the disk may be in the cache anyway, so the lookup still runs and its
            // result replaces this one.
            if (result < 0) {
                last = result;
                LOG_WARN("scanLun - reenumerate Disk failed: %s\n", vdsErrorName(result));
            }
            didRescan = true;
        }

        std::string diskName;
        last = lun.lunIdType == 0 ? findDiskFromLunId(lun.lunId, diskName, bringOnline, refreshVolumes)
                                  : findDiskFromLunDesc(lun.lunLocalId, diskName);
        if (last < 0)
            continue;
        if (!bringOnline) {
            name = diskName;
            LOG_INFO("scanLun - found the Disk %s\n", diskName);
            return 0;
        }
        // For type 0 the lookup has already tried to bring the disk online; this call covers the
        // other types and supplies the result that is checked.
        int result = onlineDisk(diskName, refreshVolumes);
        if (result < 0) {
            last = result;
            LOG_WARN("scanLun - onlineDisk %s failed: %s\n", diskName, vdsErrorName(result));
            continue;
        }
        if (isForeignDisk(diskName)) {
            // A failed merge ends the scan at once, whereas a failure to bring the disk online is
            // retried.
            result = mergeForeignDisk(diskName);
            if (result < 0) {
                LOG_WARN("scanLun - mergeForeignDisk %s failed: %s\n", diskName, vdsErrorName(result));
                return -1;
            }
            // The imported disk is found and checked again in the next attempt.
            continue;
        }
        if (wanted)
            return scanLunPartition(lun, diskName, wanted, didRescan, name);
        name = diskName;
        LOG_INFO("scanLun - found the Disk %s\n", diskName);
        // Without a rescan there can be no new volumes to pick up, so the slow refresh is left
        // out.
        if (didRescan && refreshVolumes) {
            result = reenumerate(false, true, true, true);
            if (result < 0) {
                last = result;
                LOG_WARN("scanLun - reenumerate Volume failed: %s\n", vdsErrorName(result));
                continue;
            }
        }
        return 0;
    }
    LOG_WARN("scanLun - for lunid %s failed even after retries: %s\n", lun.lunId, vdsErrorName(last));
    return -1;
}

// The budget starts afresh here, whatever scanLun has used: 50 attempts with VDS, else the
// configured scan timeout. name is written only on success.
int OsdepVdsManager::scanLunPartition(const LunDescriptor& lun, const std::string& diskName,
                                      const std::shared_ptr<PartitionObject>& wanted, bool didRescan, std::string& name)
{
    const int64_t deadline = platform::unixSeconds() + diskScanTimeout();
    // Zero makes the first attempt report; after that, without VDS, ten seconds must pass, which
    // is up to about twenty attempts at 500 ms each.
    int64_t lastReport = 0;
    int32_t last = platform::E_FAIL;
    for (int attempt = 0;; ++attempt) {
        const int64_t now = platform::unixSeconds();
        const bool vds = isVdsInUse();
        const bool report = vds || now >= lastReport + kLunScanReportSeconds;
        if (job_hooks::currentJobQuit()) {
            LOG_WARN("scanLun - Detected quit event, aborting scanLun\n");
            return -1;
        }
        if (vds ? attempt >= kVdsPartitionAttempts : now > deadline)
            break;
        // When scanLun found the disk without a rescan, the first attempt searches the cache as it
        // is. After a rescan the volumes are refreshed first, since the new disk's volumes may not
        // be cached yet.
        if (didRescan || attempt > 0) {
            if (!vds)
                platform::sleepMs(kLunScanPauseMs);
            int result = reenumerate(false, true, true, report);
            if (result < 0)
                LOG_WARN("scanLun - reenumerate Volume failed: %s\n", vdsErrorName(result));
        }
        if (vds) {
            LOG_INFO("scanLun - Searching partition of lunid %s, retries %d\n", lun.lunId, attempt);
        } else if (report) {
            LOG_INFO("scanLun - Searching partition of lun %s, retrying for %d more seconds\n", lun.lunId,
                     deadline - now);
            lastReport = now;
        }
        std::string volumeName;
        last = getVolumeFromPartitionInfo(diskName, wanted, volumeName);
        if (last == 0) {
            name = volumeName;
            LOG_INFO("scanLun - found the Volume %s\n", volumeName);
            return 0;
        }
        if (report)
            LOG_WARN("scanLun - getVolumeFromPartitionInfo failed for lunid %s: %s\n", lun.lunId, vdsErrorName(last));
    }
    LOG_WARN("scanLun - for partition of lunid %s failed even after retries: %s\n", lun.lunId, vdsErrorName(last));
    return -1;
}

// Differs from scanLun in that it brings the disk online in every case, gives up at once when that
// fails, and without VDS is bounded by the configured timeout instead of a retry count. diskName
// is written only on success.
int OsdepVdsManager::scanMappedLun(LunDescriptor& lun, std::string& diskName)
{
    const int64_t entered = platform::unixSeconds();
    const bool lookFirst = rescanDoneOnThread();
    if (!lookFirst)
        setRescanDoneOnThread();
    if (!lunIdTypeSupported(lun.lunIdType)) {
        LOG_INFO("scanMappedLun: lunIdTypeSupported failed for %s %d\n", lun.lunId, lun.lunIdType);
        return -1;
    }
    int converted = convertLunDesc(lun, false);
    if (converted != 0) {
        LOG_INFO("scanMappedLun: cannot convert lun id %s to local format\n", lun.lunId);
        return converted;
    }

    // Counted from entry, so time spent converting the descriptor uses up part of the budget.
    const int64_t deadline = entered + diskScanTimeout();
    int32_t last = platform::E_FAIL;
    bool didRescan = false;
    std::string found;
    // The disk found is done with: its volumes re-enumerated when a rescan may have brought new ones.
    auto finish = [&]() {
        if (didRescan) {
            int result = reenumerate(false, true, true, true);
            if (result < 0) {
                LOG_WARN("scanMappedLun - reenumerate Volume failed with error 0x%x\n", static_cast<uint32_t>(result));
                return -1;
            }
        }
        diskName = found;
        return 0;
    };
    for (int attempt = 0;; ++attempt) {
        if (job_hooks::currentJobQuit()) {
            LOG_WARN("scanMappedLun - Detected quit event, aborting scanMappedLun\n");
            return -1;
        }
        if (isVdsInUse() ? attempt >= kVdsMappedAttempts : platform::unixSeconds() > deadline)
            break;
        LOG_INFO("scanMappedLun - Searching scsi device with lunid %s, retries %d\n",
                 lun.lunIdType != 0 ? lun.lunLocalId : lun.lunId, attempt);
        // Skips the rescan only in attempt 0, and only when this thread has rescanned before.
        if (attempt > 0 || !lookFirst) {
            if (!isVdsInUse() && attempt > 0)
                platform::sleepMs(kLunScanPauseMs);
            int result = reenumerate(true, false, true, true);
            if (result < 0) {
                last = result;
                LOG_WARN("scanMappedLun - reenumerate failed with error 0x%x\n", static_cast<uint32_t>(result));
            }
            didRescan = true;
        }
        // findDiskFromLunId would take a name left from the previous attempt for a matching disk.
        found.clear();
        last = lun.lunIdType == 0 ? findDiskFromLunId(lun.lunId, found, true, true)
                                  : findDiskFromLunDesc(lun.lunLocalId, found);
        if (last < 0)
            continue;
        int result = onlineDisk(found, true);
        if (result < 0) {
            LOG_WARN("scanMappedLun - onlineDisk %s failed with error 0x%x\n", found, static_cast<uint32_t>(result));
            return -1;
        }
        LOG_INFO("scanMappedLun - findDiskFromLunDesc found the Disk %s\n", found);
        if (!isForeignDisk(found))
            return finish();
        // After a merge the loop goes round again, so the disk is found, brought online and
        // checked anew.
        last = mergeForeignDisk(found);
        if (last < 0) {
            LOG_WARN("scanMappedLun - mergeForeignDisk %s failed with error 0x%x\n", found,
                     static_cast<uint32_t>(last));
            return -1;
        }
    }
    // Reached only when the budget is spent. last is then negative unless the final attempt ended
    // in a successful merge, because every other outcome either returned or left an error in it.
    if (last < 0) {
        LOG_WARN("scanMappedLun - failed with error 0x%x\n", static_cast<uint32_t>(last));
        return -1;
    }
    // The last attempt imported the disk's foreign pack: the disk is there.
    return finish();
}
