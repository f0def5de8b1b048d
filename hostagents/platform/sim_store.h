#pragma once
// The host's disks as the disk manager finds them (simstore). Disk n is the sparse image disks/<n>.img with its
// side record disks/<n>.conf (key=value lines, written atomically); it is named \\.\PHYSICALDRIVE<n> in any case.
// A disk without a side record is an online, writable, present disk that answers no page-0x83 identifier. Its
// partitions are always those of the image's own MBR or GPT bytes, read afresh; each data partition is a volume
// whose GUID, once given, is kept in volumes.xml (an element with the disk's number and the partition's offset),
// so the same partition is the same volume on every enumeration and in the volume calls of volumes.h.
#include "hostagents/platform/disk_layout.h"
#include "hostagents/platform/handle.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// The side record. Keys: present, online, readonly (true/false), page83 (one binary NAA identifier of the device, in
// hexadecimal), page83descriptors (the designation descriptors of inquiry page 0x83 as a SCSI target sends them,
// in hexadecimal; when given, they stand instead of page83), pendingrescans (a disk that is not present yet
// arrives after that many bus rescans), pendingvolumescans (the volumes of a present disk show after that many
// volume enumerations), scsiadapter (the controller's device instance under the simulated adapter's bus, or a whole
// instance id such as VMBUS\{...}\{...}), scsiport, scsibus, scsitarget, scsilun, caption. Further keys that WMI
// shows: interface (Win32_DiskDrive's InterfaceType, SCSI when none; IDE and SATA disks hang on an IDE controller),
// serialnumber, vendor and product. Keys it does not know are kept as they stand, so a later writer of the record
// never drops what another wrote.
struct SimDiskRecord {
    bool present = true;
    bool online = true;
    bool readOnly = false;
    std::string page83;
    std::string page83Descriptors;
    uint32_t pendingRescans = 0;
    uint32_t pendingVolumeScans = 0;
    std::string scsiAdapter;
    uint16_t scsiPort = 0;
    uint32_t scsiBus = 0;
    uint16_t scsiTarget = 0;
    uint16_t scsiLun = 0;
    std::string caption;
    std::map<std::string, std::string> otherKeys;
};

struct SimDisk {
    uint32_t number = 0;
    uint64_t size = 0;
    SimDiskRecord record;
    // The partition table; when it cannot be trusted, layoutError says why and the layout is RAW without partitions.
    DriveLayout layout;
    std::string layoutError;
};

struct SimVolume {
    std::wstring guidPath; // «\\?\Volume{...}\»
    uint32_t disk = 0;
    uint64_t offset = 0;
    uint64_t length = 0;
};

// The disk's number for a name of the form \\.\PHYSICALDRIVE<n> (any case), else none.
std::optional<uint32_t> simDiskNumber(const std::wstring& name);

// The Linux path of disk n's image (for the tool stand-ins that hand a partition to a Linux checker).
std::string simDiskImagePath(uint32_t number);

// The disk's name, "\\.\PHYSICALDRIVE<n>".
std::wstring simDiskName(uint32_t number);

// The device instance id of the disk's drive node, "SCSI\DISK&VEN_<vendor>&PROD_<product>\1&0&0&<n>": vendor and
// product from the side record's keys vendor and product (default ZUROZIRA and SIMDISK), upper case, blanks as "_".
std::wstring simDiskInstanceId(uint32_t number, const SimDiskRecord& record);

// The side record of disk n: false when the disk has no image; a missing record gives the defaults. A value that
// does not read as its type fails the whole record (ERROR_INVALID_DATA), rather than standing as a guess.
bool readSimDiskRecord(uint32_t number, SimDiskRecord& record);

// Writes the side record of an existing disk atomically; false with the last error set.
bool writeSimDiskRecord(uint32_t number, const SimDiskRecord& record);

// Every disk with an image and a readable record, present or not, in number order. Fault point "SimStoreDisks".
std::vector<SimDisk> listSimDisks();

// Reads length bytes at offset of disk n's image; false (last error set) when they cannot all be read.
bool readSimDiskBytes(uint32_t number, uint64_t offset, void* buffer, size_t length);

// One identification descriptor of inquiry page 0x83 (code set 1 binary, 2 ASCII; association 0 the device,
// 1 the port; type 3 NAA ...), from the side record's page83descriptors, else its page83 as one binary NAA of the
// device; none when the record has neither.
struct SimStorageIdentifier {
    uint32_t codeSet = 0;
    uint32_t type = 0;
    uint32_t association = 0;
    std::vector<uint8_t> bytes;
};
std::vector<SimStorageIdentifier> simDiskIdentifiers(const SimDiskRecord& record);

// The number of the disk whose image the handle has open; none for another handle.
std::optional<uint32_t> simDiskNumberOfHandle(HANDLE handle);

// A Plug and Play bus rescan: every disk that waits for rescans counts this one, and a disk whose count runs out
// is present from now on. False (last error set) when a side record cannot be written.
bool rescanSimDiskBus();

// A volume enumeration (of Win32_Volume): every present disk whose volumes wait for enumerations counts this one,
// and a disk whose count runs out shows its volumes from now on. False (last error set) when a side record cannot
// be written.
bool countSimVolumeEnumeration();

// Whether a partition entry holds data that Windows shows as a volume: not an extended container, not the
// reserved or logical-disk-manager partitions.
bool isDataPartition(const PartitionEntry& entry);

// The volumes of the present disks' data partitions (a disk still waiting for volume enumerations has none yet), disk by disk in table order, each with its GUID from
// volumes.xml; a partition without one is given a new GUID there first. A partition whose GUID cannot be written
// is left out (the volume cannot be named).
std::vector<SimVolume> listSimVolumes();

} // namespace platform
