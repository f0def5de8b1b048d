/*
 * Builds a simulated machine for tests: device entries for controllers, image files and address
 * records for disks, and mount points for their volumes. The methods write through the platform's
 * simulation helpers, with the disks under the root path the host was given. A disk has to be
 * added before volumeOf or mount can find its volumes. partitionOffset ties the two sides
 * together, as it both places partitions and finds them again.
 */
#include "hostagents/zurozira/flr/scanfs/testing/disk_inventory_host.h"

#include "hostagents/platform/path_mapping.h"
#include "hostagents/platform/sim_store.h"
#include "hostagents/platform/testing/pci_device_tree.h"
#include "hostagents/platform/testing/sim_disk_images.h"
#include "hostagents/platform/volume_mount_points.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

namespace fs = std::filesystem;

namespace scanfs_testing {

using platform::testing::kMiB;

DiskIdentifier identifier(int32_t type, const std::string& first, uint16_t lun, uint16_t slot)
{
    // Indexed by the bus type, so the order has to follow the values of DiskBusType.
    static const char* const names[] = {"", "SCSI", "SATA", "IDE", "NVME"};
    DiskIdentifier id;
    id.busType = type;
    if (first.front() == '{')
        id.controllerGuid = first;
    else
        id.bus = std::stoi(first);
    id.lun = lun;
    id.slot = slot;
    id.text = std::string(names[type]) + ":" + first + ":" + std::to_string(lun) + ":" + std::to_string(slot);
    return id;
}

// Partitions of 2 MiB lie end to end: number 0 covers 1 to 3 MiB and number 1 starts at 3 MiB.
uint64_t partitionOffset(int index) { return (1 + 2 * static_cast<uint64_t>(index)) * kMiB; }

void DiskInventoryHost::addController(const Controller& controller)
{
    if (controller.adapter.find('\\') != std::string::npos)
        return; // a Hyper-V synthetic controller has no key of its own here
    // The counter is raised first, so each controller written gets its own number, starting at 1.
    platform::testing::PciDeviceNode node{"VEN_1AF4&DEV_1004", controller.adapter, 0, ++devices_, 0,
                                          controller.location};
    if (controller.uiNumber >= 0)
        platform::testing::writeScsiAdapter(node, static_cast<uint32_t>(controller.uiNumber), true);
    else
        platform::testing::writeOtherPciDevice(node);
}

void DiskInventoryHost::addDisk(const Disk& disk, int partitions)
{
    // An empty image file stands for a disk without a size; the partition count is ignored.
    if (disk.zeroSize) {
        fs::create_directories(fs::path(root_) / "disks");
        std::ofstream(fs::path(root_) / "disks" / (std::to_string(disk.number) + ".img"));
    } else {
        // The table counts in sectors of 512 bytes: partition 0 starts at sector 2048 and is 4096
        // long.
        std::vector<platform::testing::MbrPartition> table;
        for (int i = 0; i < partitions; ++i)
            table.push_back({0x07, partitionOffset(i) / 512, 2 * kMiB / 512});
        platform::testing::writeMbrDisk(root_, disk.number, 16 * kMiB, 0x1000 + disk.number, table);
    }
    // Adapter and serial number are added only when set, so a test can leave them unreported.
    std::string record = "scsiport=" + std::to_string(disk.port) + "\nscsibus=" + std::to_string(disk.bus) +
                         "\nscsitarget=" + std::to_string(disk.target) + "\nscsilun=" + std::to_string(disk.lun) +
                         "\ninterface=" + disk.interface + "\n";
    if (!disk.adapter.empty())
        record += "scsiadapter=" + disk.adapter + "\n";
    if (!disk.serialNumber.empty())
        record += "serialnumber=" + disk.serialNumber + "\n";
    platform::testing::writeSideRecord(root_, disk.number, record);
}

std::wstring DiskInventoryHost::volumeOf(uint32_t disk, int partition)
{
    // Both disk number and exact offset must match. Otherwise the test is marked as failed but
    // goes on with an empty path.
    for (const platform::SimVolume& volume : platform::listSimVolumes())
        if (volume.disk == disk && volume.offset == partitionOffset(partition))
            return volume.guidPath;
    ADD_FAILURE() << "no volume on disk " << disk << " partition " << partition;
    return L"";
}

void DiskInventoryHost::mount(uint32_t disk, int partition, const std::wstring& mountPoint)
{
    if (mountPoint.size() > 3)
        fs::create_directories(platform::hostPath(mountPoint));
    ASSERT_TRUE(platform::setVolumeMountPointW(mountPoint, volumeOf(disk, partition)))
        << "mounting at " << mountPoint.size();
}

} // namespace scanfs_testing
