#pragma once
// A host for the disk inventory: controllers with their registry keys, simulated disks of 16 MiB with partitions of
// 2 MiB from 1 MiB on (partition i starts at (1 + 2 i) MiB), each disk's SCSI address as Windows reports it, and
// volumes mounted from them.
#include "hostagents/zurozira/core/testing/temp_platform_root.h"
#include "hostagents/zurozira/flr/scanfs/disk_inventory.h"

#include <cstdint>
#include <string>

namespace scanfs_testing {

// A controller of the host: its device instance under the simulated adapter's bus (or a whole instance id), and
// what its registry key holds: a UINumber, or only a LocationInformation.
struct Controller {
    std::string adapter;
    int64_t uiNumber = -1;
    std::string location;
};

// A disk as Windows reports it.
struct Disk {
    uint32_t number = 0;
    std::string adapter;
    uint16_t target = 0;
    uint16_t lun = 0;
    std::string interface = "SCSI";
    uint16_t port = 0;
    uint32_t bus = 0;
    bool zeroSize = false;
    std::string serialNumber;
};

// An identifier as the command line gives it, e.g. (SCSI, "0", 2, 3) for "SCSI:0:2:3".
DiskIdentifier identifier(int32_t type, const std::string& first, uint16_t lun, uint16_t slot);

uint64_t partitionOffset(int index);

class DiskInventoryHost {
public:
    explicit DiskInventoryHost(const core_testing::TempPlatformRoot& root) : root_(root.path().string()) {}

    void addController(const Controller& controller);
    void addDisk(const Disk& disk, int partitions = 1);
    // The GUID path of the volume on the disk's partition.
    static std::wstring volumeOf(uint32_t disk, int partition);
    static void mount(uint32_t disk, int partition, const std::wstring& mountPoint);

private:
    std::string root_;
    uint32_t devices_ = 0;
};

} // namespace scanfs_testing
