#pragma once
// The PCI device tree as Windows records it in the registry, for tests: device-instance keys under HKLM
// "System\CurrentControlSet\Enum\PCI\<device key>\<instance>" with the values the disk manager reads
// (LocationInformation, ClassGUID, Service, UINumber, ParentIdPrefix), a "Control" sub-key for present adapters,
// and a bridge's "Device Parameters\SlotPersistentInfo" values. Written through platform::registry(), so into the
// current platform root's hive.
#include <cstdint>
#include <string>
#include <vector>

namespace platform::testing {

inline constexpr const char* kPciEnumKey = "System\\CurrentControlSet\\Enum\\PCI";

struct PciDeviceNode {
    std::string deviceKey; // "VEN_8086&DEV_7191&SUBSYS_00000000&REV_01"
    std::string instance;  // the device-instance key's name; for an adapter, the disks' "scsiadapter"
    uint32_t bus = 0;
    uint32_t device = 0;
    uint32_t function = 0;
    // LocationInformation as written; empty gives the plain form "PCI bus b, device d, function f".
    std::string location;
    // Written when not empty.
    std::string parentIdPrefix;
};

// The indirect form of LocationInformation, ending in ";(bus,device,function)".
std::string indirectPciLocation(uint32_t bus, uint32_t device, uint32_t function);

// A PCI-to-PCI bridge (system device class, service "pci").
void writePciBridge(const PciDeviceNode& node);
// A SCSI adapter (SCSI adapter class) with its UINumber; present adapters have a "Control" sub-key.
void writeScsiAdapter(const PciDeviceNode& node, uint32_t uiNumber, bool present);
// Any other PCI device (a network adapter).
void writeOtherPciDevice(const PciDeviceNode& node);
// The bridge's slot information for device and function: the value DEV_dd&FUN_ff (decimal) of those bytes.
void writeSlotPersistentInfo(const PciDeviceNode& bridge, uint32_t device, uint32_t function,
                             const std::vector<uint8_t>& bytes);

} // namespace platform::testing
