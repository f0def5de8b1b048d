#pragma once
// A host's PCI device tree in the registry for disk-manager tests, with the adapters' instance names as the disks'
// side records give them, so that a PCI path leads to a cached disk:
//   root bus, device 0x15: bridge A, ParentIdPrefix kPrefixA
//       device 0: adapter kAdapterA (indirect LocationInformation)          PCI path 0000:00:15.0|00.0
//   root bus, device 0x1c: bridge B without ParentIdPrefix, slot information for DEV_21&FUN_00
//       device 0x15: adapter kAdapterB (found through the slot only)        PCI path 0000:00:1c.0|15.0
//   root bus, device 0x16: bridge C, ParentIdPrefix kPrefixC
//       device 0: stale adapter, UINumber 7 (kAdapterLive is present with 7) PCI path 0000:00:16.0|00.0
//       device 1: stale adapter, UINumber 9 (no present adapter has 9)       PCI path 0000:00:16.0|01.0
//   elsewhere: kAdapterLive (UINumber 7), an adapter right on the root bus at device 0x10 (kAdapterRoot), a network
//   card (no node).
#include "hostagents/platform/testing/pci_device_tree.h"

namespace disk_testing {

inline constexpr const char* kPrefixA = "4&2AA5A0B6&0";
inline constexpr const char* kAdapterA = "4&2AA5A0B6&0&0000";
inline constexpr const char* kAdapterB = "0123456789ABCDEF&0&A8";
inline constexpr const char* kPrefixC = "4&C0C0C0&0";
inline constexpr const char* kAdapterLive = "5&11E1E1E&0&0008";
inline constexpr const char* kAdapterRoot = "3&61AAA01&0&80";
inline constexpr const char* kBridgeKey = "VEN_8086&DEV_7191&SUBSYS_00000000&REV_01";
inline constexpr const char* kAdapterKey = "VEN_1AF4&DEV_1004&SUBSYS_00081AF4&REV_00";

inline void writePciHost()
{
    using namespace platform::testing;
    writePciBridge({kBridgeKey, "3&61AAA01&0&A8", 0, 0x15, 0, "", kPrefixA});
    writeScsiAdapter({kAdapterKey, kAdapterA, 3, 0, 0, indirectPciLocation(3, 0, 0), ""}, 1, true);

    PciDeviceNode bridgeB{kBridgeKey, "3&61AAA01&0&E0", 0, 0x1c, 0, "", ""};
    writePciBridge(bridgeB);
    writeSlotPersistentInfo(bridgeB, 21, 0, {0xAA, 0xBB, 0xCC, 0xDD, 0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01});
    writeScsiAdapter({kAdapterKey, kAdapterB, 4, 21, 0, "", ""}, 2, true);

    writePciBridge({kBridgeKey, "3&61AAA01&0&B0", 0, 0x16, 0, "", kPrefixC});
    writeScsiAdapter({kAdapterKey, std::string(kPrefixC) + "&0000", 5, 0, 0, "", ""}, 7, false);
    writeScsiAdapter({kAdapterKey, std::string(kPrefixC) + "&0008", 5, 1, 0, "", ""}, 9, false);
    writeScsiAdapter({kAdapterKey, kAdapterLive, 6, 1, 0, "", ""}, 7, true);

    writeScsiAdapter({kAdapterKey, kAdapterRoot, 0, 0x10, 0, "", ""}, 3, true);
    writeOtherPciDevice({"VEN_8086&DEV_100F&SUBSYS_075015AD&REV_01", "3&61AAA01&0&88", 0, 0x11, 0, "", ""});
}

} // namespace disk_testing
