#pragma once
// The appliance names the LUNs it presented to the host by bus type and numbers ("--disk" identifiers); the disk
// inventory finds the Windows disk behind each one through WMI (the Storage and CIM namespaces) and the controllers'
// registry keys, and lists the volumes that lie wholly on the matched disks.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace DiskBusType {
constexpr int32_t SCSI = 1;
constexpr int32_t SATA = 2;
constexpr int32_t IDE = 3;
constexpr int32_t NVME = 4;
} // namespace DiskBusType

// One "--disk" identifier: "<TYPE>:<bus or {controller GUID}>:<lun>:<slot>".
struct DiskIdentifier {
    int32_t busType = 0;               // DiskBusType
    int32_t bus = 0;                   // the first number (modulo 65,536); 0 when the first field is a controller GUID
    uint16_t lun = 0;                  // the second number
    uint16_t slot = 0;                 // the third number: the controller's slot
    std::string controllerGuid;        // the first field when it is a GUID in braces (a Hyper-V synthetic controller)
    int16_t nvmeOrdinal = 0;           // set by getVolumes: the number of earlier NVME identifiers of the same slot
    std::string text;                  // the identifier as given
    uint32_t matchedDisk = UINT32_MAX; // the Windows disk number matched to it; all bits set while unmatched
};

// Matches each identifier, in list order, to a Windows disk (setting nvmeOrdinal and matchedDisk in the list) and
// lists the first mount path (C:, D:\mnt\data) of every fixed volume whose extents all lie on matched disks. False
// after any failure, logged at WARN; identifiers left unmatched fail the call, unless Storage Spaces explains them,
// after the unmatched disks and the trace of the matching are logged. The volume list is complete only on true.
bool getVolumes(std::vector<DiskIdentifier>& identifiers, std::vector<std::wstring>& volumes);

// The LUN less the number of zero-size LUNs recorded below it on the same controller (UINumber).
uint16_t adjustLunForZeroSizeDisks(const std::map<uint32_t, std::set<uint16_t>>& zeroSizeLuns, uint32_t uiNumber,
                                   uint16_t lun);
