#pragma once
// One PCI device of the registry's device tree that a PCI path can lead through: a PCI-to-PCI bridge or a SCSI
// adapter, with where it sits on its parent bus and the text its children's instance names begin with.
#include <cstdint>
#include <string>

struct RegDevNode {
    static constexpr int32_t kPciBridge = 1;
    static constexpr int32_t kScsiAdapter = 2;

    std::string instanceName;   // the device-instance key's name
    std::string regPath;        // that key below HKLM
    std::string parentIdPrefix; // empty when the device has none
    int32_t type = 0;
    int32_t bus = -1;
    int32_t device = -1;
    int32_t function = -1;
    uint32_t UINumber = 0; // adapters only
    bool stale = false;    // an adapter that is not present
};
