#pragma once
// The recording disk manager with the disk and label calls of LUN replacement and disk migration journaled too:
// "getDiskMappings refresh=<0|1> platform=<text>" (then the disk manager's own split of the cached disks, which
// addDisk puts there), "offlineDisk <disk>", "onlineDisk <disk>", "getVolumeLabel <path>" (answered from labels; a
// path without one is no volume, -1) and "setVolumeLabel <root> <label>" (kept in labels). Any call can be made to
// fail through the journal.
#include "hostagents/zurozira/disk/disk_object.h"
#include "hostagents/zurozira/disk/testing/recording_vds_manager.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace storage_testing {

inline constexpr uint64_t kGiB = 1ull << 30;

inline std::string physicalDriveName(int number) { return "\\\\.\\PHYSICALDRIVE" + std::to_string(number); }

class MigrationVdsManager : public disk_testing::RecordingVdsManager {
public:
    explicit MigrationVdsManager(core_testing::CallJournal& journal)
        : disk_testing::RecordingVdsManager(journal), journal_(journal)
    {}

    // Caches \\.\PHYSICALDRIVE<number> of that many bytes, an appliance disk by its caption or a local one.
    std::string addDisk(int number, uint64_t bytes, bool appliance, bool bootable = false)
    {
        const std::string name = physicalDriveName(number);
        auto disk = std::make_shared<DiskObject>(name, "LUN" + std::to_string(number), bytes, 512, 0);
        disk->setCaption(appliance ? "Talvoro RevizerIde SCSI Disk" : "Local SCSI Disk");
        disk->setBootable(bootable);
        std::unique_lock<ReadersWriterLock> held(getCacheLock());
        cacheDisk(disk);
        return name;
    }

    int getDiskMappings(bool refresh, std::string platform, std::map<std::string, std::string>& local,
                        std::map<std::string, std::string>& appliance) override
    {
        if (int code = journal_.record(std::string("getDiskMappings refresh=") + (refresh ? "1" : "0") +
                                       " platform=" + platform);
            code != 0)
            return code;
        return OsdepVdsManager::getDiskMappings(false, platform, local, appliance);
    }
    // The cached disk as the real manager reads it, its partitions standing for its partition table.
    bool diskHoldsData(const std::string& diskName) override
    {
        std::shared_lock<ReadersWriterLock> held(getCacheLock());
        std::shared_ptr<DiskObject> disk = getDiskFromDeviceName(diskName);
        return !disk || disk->getBootable() || disk->getDynamic() || !disk->getPartitions().empty();
    }
    int offlineDisk(std::string diskName, bool) override { return journal_.record("offlineDisk " + diskName); }
    int onlineDisk(std::string diskName, bool) override { return journal_.record("onlineDisk " + diskName); }
    int getVolumeLabel(std::string path, std::string& label) override
    {
        if (int code = journal_.record("getVolumeLabel " + path); code != 0)
            return code;
        std::lock_guard<std::mutex> lock(labelLock_);
        auto found = labels.find(path);
        if (found == labels.end())
            return -1;
        label = found->second;
        return 0;
    }
    int setVolumeLabel(std::string path, std::string label) override
    {
        if (int code = journal_.record("setVolumeLabel " + path + " " + label); code != 0)
            return code;
        std::lock_guard<std::mutex> lock(labelLock_);
        labels[path] = label;
        return 0;
    }

    std::map<std::string, std::string> labels;

private:
    core_testing::CallJournal& journal_;
    std::mutex labelLock_;
};

} // namespace storage_testing
