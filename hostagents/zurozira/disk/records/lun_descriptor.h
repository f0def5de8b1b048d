#pragma once
// One LUN as the disk manager searches for it: its identity, host-local address and the SCSI addresses where it
// was seen.
#include <cstdint>
#include <set>
#include <string>

struct LunDescriptor {
    std::string lunId;
    std::string lunLocalId;
    int32_t lunIdType = 0;
    std::string objectScsiId;
    int32_t pciSlotNumber = 0;
    // Set by the disk manager.
    bool mappedFlag = false;
    std::set<std::string> scsiAddrs;
};
