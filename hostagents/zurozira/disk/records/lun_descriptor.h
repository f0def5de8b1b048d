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
    // The LUN holds the boot disk of the image that the appliance mapped.
    bool bootDisk = false;
    std::set<std::string> scsiAddrs;

    // Whether two descriptors name the same LUN: by their SCSI addresses when both are host-local forms with
    // addresses, by their local ids when their types are equal, else by their LUN ids (letter case ignored). An empty
    // id, or the placeholder of a disk without page-0x83 data, names no LUN and never matches.
    static bool isSameLun(const LunDescriptor& a, const LunDescriptor& b);
};
