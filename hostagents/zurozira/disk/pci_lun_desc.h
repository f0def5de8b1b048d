#pragma once
// A LUN's PCI path, parsed: the (device, function) hops from the root bus down to the SCSI controller, and the
// SCSI bus, target and LUN behind it as they were written.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct PciLunDesc {
    std::vector<std::pair<uint32_t, uint32_t>> hops;
    std::string bus;
    std::string target;
    std::string lun;
};
