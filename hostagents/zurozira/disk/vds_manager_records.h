#pragma once
// Small records that the disk manager's operations take and fill beside the shared job records.
#include "hostagents/zurozira/disk/records/lun_descriptor.h"

#include <cstdint>
#include <string>

// One iSCSI initiator of the host.
struct IscsiAdapterInfo {
    std::string initiatorName;
    std::string portalAddress;
    uint32_t portalPort = 0;
};

// One Fibre Channel port of the host; world-wide names as sixteen upper-case hexadecimal digits.
struct HbaPortInfo {
    std::string nodeName;
    std::string portName;
    std::string vendor;
    std::string model;
    std::string firmware;
    // 2 online, 0 offline, 1 any other state.
    int32_t portState = 0;
};

// A wanted partition: its start key and its length in bytes; a start of 0 accepts any partition.
struct PartitionRequest {
    uint64_t start = 0;
    int64_t length = 0;
};

// One LUN of a scan over several: the LUN, the name found for it, and the partition wanted on it (none: the disk).
struct LunScanRecord {
    LunDescriptor lun;
    std::string name;
    const PartitionRequest* partition = nullptr;
};
