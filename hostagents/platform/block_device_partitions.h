#pragma once
// The partitions the kernel knows of a block device that stands for a disk (a loop device named by the
// physical-drive table): /sys/block/<device>/<partition>/ with its "partition" number and its "start" and "size" in
// 512-byte sectors, and the partition's own device /dev/<partition>. A loop device shows them when it was attached
// with its partitions scanned (losetup -P).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct BlockDevicePartition {
    uint32_t number = 0;
    uint64_t offset = 0; // bytes
    uint64_t length = 0; // bytes
    std::string device;  // /dev/<partition>
};

// Whether the Linux path names a block device (links followed).
bool isBlockDevicePath(const std::string& linuxPath);

// The size of the block device in bytes (/sys/block/<device>/size); none when it is no whole block device.
std::optional<uint64_t> blockDeviceSize(const std::string& linuxPath);

// The partitions of the whole block device, by starting offset; empty for a device without any (or none at all).
std::vector<BlockDevicePartition> listBlockDevicePartitions(const std::string& linuxPath);

// Opens the partition's device with O_EXCL, which the kernel refuses (EBUSY) while a file system is mounted on it
// or another holder has it open exclusively: the descriptor, or -1 with the last error set (ERROR_ACCESS_DENIED
// for a partition in use). The caller closes the descriptor to let the partition go.
int claimBlockDevicePartition(const std::string& device);

} // namespace platform
