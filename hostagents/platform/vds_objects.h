#pragma once
// The objects of the Virtual Disk Service behind the service (vds_service.h): software providers, their packs, the
// packs' disks and volumes, as IVdsSwProvider, IVdsPack, IVdsDisk (with IVdsDiskOnline) and IVdsVolume give them.
// The stand-in's objects are simstore's disks (sim_store.h), read afresh on every query: the basic provider keeps
// one pack per present basic disk (online when the disk is, else offline) holding the disk and the volumes of its
// data partitions; a disk with a logical-disk-manager partition is in the dynamic provider's pack; a disk without a
// partition table is unallocated. Object ids are stable: made from the disk's number or the volume's GUID. A
// volume's name is its GUID path without the trailing backslash. Every call is a fault point of its method's name
// ("QueryProviders", "QueryPacks", "QueryDisks", "QueryVolumes", "QueryUnallocatedDisks", "GetObject",
// "Refresh", "GetProperties", "GetIdentificationData", "GetPack", "GetProvider", "ClearFlags", "Online",
// "Offline", "MigrateDisks", "CreatePack", "QueryInterface(IVdsDiskOnline)", "QueryInterface(IVdsVolumeMF)"); an
// object whose disk has gone answers VDS_E_OBJECT_DELETED. A volume's flags are its volumes.xml attributes
// hidden="true", readonly="true" and dismounted="permanent" (vds_volume_mf.h), and every volume supports a
// permanent dismount. The dynamic provider also keeps the foreign packs of vds_foreign_packs.h.
// The host's dynamic pack holds the volumes of its disks' data partitions (the stand-in's dynamic volumes). A dynamic
// disk that is taken away (its side record's present=false) stays in that pack as a missing disk (VDS_DS_MISSING),
// and its volumes as failed ones (VDS_VS_FAILED), until RemoveMissingDisk takes the disk out of the pack (the side
// record's "dynamicpack=removed") and Delete with force deletes a failed volume (its volumes.xml element goes); fault
// points "RemoveMissingDisk" and "Delete".
#include "hostagents/platform/com_values.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

using VdsId = std::array<uint8_t, 16>;

constexpr HRESULT VDS_E_OBJECT_DELETED = static_cast<HRESULT>(0x8004240B);
constexpr HRESULT VDS_E_OBJECT_NOT_FOUND = static_cast<HRESULT>(0x80042405);
constexpr HRESULT VDS_E_DISK_NOT_ONLINE = static_cast<HRESULT>(0x8004244B);
constexpr HRESULT VDS_E_NOT_SUPPORTED = static_cast<HRESULT>(0x80042400);
constexpr HRESULT VDS_E_DISK_NOT_INITIALIZED = static_cast<HRESULT>(0x80042417);
constexpr HRESULT VDS_E_DISK_NOT_OFFLINE = static_cast<HRESULT>(0x80042595);
constexpr HRESULT VDS_E_DEVICE_IN_USE = static_cast<HRESULT>(0x80042413);

constexpr uint32_t VDS_OT_PROVIDER = 1;
constexpr uint32_t VDS_OT_PACK = 10;
constexpr uint32_t VDS_OT_VOLUME = 11;
constexpr uint32_t VDS_OT_DISK = 13;

constexpr uint32_t VDS_PF_DYNAMIC = 0x1;
constexpr uint32_t VDS_PS_ONLINE = 1;
constexpr uint32_t VDS_PS_OFFLINE = 4;
constexpr uint32_t VDS_PKF_FOREIGN = 0x1;
constexpr uint32_t VDS_PKF_POLICY = 0x4;
constexpr uint32_t VDS_DS_ONLINE = 1;
constexpr uint32_t VDS_DS_OFFLINE = 4;
constexpr uint32_t VDS_DS_MISSING = 6;
constexpr uint32_t VDS_VS_ONLINE = 1;
constexpr uint32_t VDS_VS_FAILED = 5;
constexpr uint32_t VDS_DF_READ_ONLY = 0x40;
constexpr uint32_t VDS_VF_SYSTEM_VOLUME = 0x1;
constexpr uint32_t VDS_VF_BOOT_VOLUME = 0x2;
constexpr uint32_t VDS_VF_READONLY = 0x8;
constexpr uint32_t VDS_VF_HIDDEN = 0x10;
constexpr uint32_t VDS_VF_PERMANENTLY_DISMOUNTED = 0x40000;
constexpr uint32_t VDS_VF_PERMANENT_DISMOUNT_SUPPORTED = 0x80000;
constexpr uint32_t FILE_DEVICE_DISK = 7;
constexpr uint32_t VDS_STORAGE_ID_TYPE_FCPH_NAME = 3;

struct VdsProviderProp {
    VdsId id{};
    std::wstring name;
    uint32_t flags = 0;
};

struct VdsPackProp {
    VdsId id{};
    std::wstring name;
    uint32_t status = 0;
    uint32_t flags = 0;
};

struct VdsDiskProp {
    VdsId id{};
    uint32_t status = 0;
    uint32_t deviceType = FILE_DEVICE_DISK;
    uint64_t size = 0;
    uint32_t bytesPerSector = 512;
    uint32_t partitionStyle = 0; // 0 unknown, 1 MBR, 2 GPT
    uint32_t signature = 0;
    VdsId diskGuid{};
    uint32_t flags = 0;
    std::wstring name; // «\\?\PhysicalDrive<n>»
};

struct VdsStorageIdentifier {
    uint32_t codeSet = 1;
    uint32_t type = 0;
    std::vector<uint8_t> bytes;
};

struct VdsVolumeProp {
    VdsId id{};
    uint32_t status = 0;
    uint64_t size = 0;
    uint32_t flags = 0;
    std::wstring name;
};

class VdsPack;
class VdsSwProvider;
class VdsVolumeMF;

class VdsDisk {
public:
    virtual ~VdsDisk() = default;
    virtual HRESULT getProperties(VdsDiskProp& prop) = 0;
    // The LUN information's storage identifiers (page 0x83 of the disk).
    virtual HRESULT getIdentificationData(std::vector<VdsStorageIdentifier>& identifiers) = 0;
    virtual HRESULT getPack(std::shared_ptr<VdsPack>& pack) = 0;
    virtual HRESULT clearFlags(uint32_t flags) = 0;
    // QueryInterface for IVdsDiskOnline: E_NOINTERFACE before Windows 6.1, where the disk has no such interface.
    virtual HRESULT queryDiskOnline() = 0;
    // IVdsDiskOnline; Online of a disk already online answers VDS_E_DISK_NOT_OFFLINE.
    virtual HRESULT online() = 0;
    virtual HRESULT offline() = 0;
};

class VdsVolume {
public:
    virtual ~VdsVolume() = default;
    // The flags of volumeFlags (vds_volume_mf.h) with VDS_VF_PERMANENT_DISMOUNT_SUPPORTED.
    virtual HRESULT getProperties(VdsVolumeProp& prop) = 0;
    virtual HRESULT getPack(std::shared_ptr<VdsPack>& pack) = 0;
    // Clears VDS_VF_HIDDEN and VDS_VF_READONLY; VDS_E_NOT_SUPPORTED for any other flag.
    virtual HRESULT clearFlags(uint32_t flags) = 0;
    // QueryInterface for IVdsVolumeMF (vds_volume_mf.h).
    virtual HRESULT queryVolumeMF(std::shared_ptr<VdsVolumeMF>& volumeMF) = 0;
    // IVdsVolume::Delete. The stand-in deletes failed volumes only, and only with force; a volume still in use
    // answers VDS_E_NOT_SUPPORTED.
    virtual HRESULT deleteVolume(bool force) = 0;
};

class VdsPack {
public:
    virtual ~VdsPack() = default;
    virtual HRESULT getProperties(VdsPackProp& prop) = 0;
    virtual HRESULT getProvider(std::shared_ptr<VdsSwProvider>& provider) = 0;
    virtual HRESULT queryDisks(std::vector<std::shared_ptr<VdsDisk>>& disks) = 0;
    virtual HRESULT queryVolumes(std::vector<std::shared_ptr<VdsVolume>>& volumes) = 0;
    // Moves the disks (by id) of this pack into the target pack; one result per disk in `results` (as many as ids)
    // and the reboot flag set when a disk needs one. A query only moves nothing.
    virtual HRESULT migrateDisks(const std::vector<VdsId>& disks, const VdsId& target, bool force, bool queryOnly,
                                 std::vector<HRESULT>& results, bool& rebootNeeded) = 0;
    // IVdsPack::RemoveMissingDisk: the host's dynamic pack forgets a missing disk; VDS_E_OBJECT_NOT_FOUND for a disk
    // that is not a missing one of the pack, VDS_E_NOT_SUPPORTED on other packs.
    virtual HRESULT removeMissingDisk(const VdsId& disk) = 0;
};

class VdsSwProvider {
public:
    virtual ~VdsSwProvider() = default;
    virtual HRESULT getProperties(VdsProviderProp& prop) = 0;
    virtual HRESULT queryPacks(std::vector<std::shared_ptr<VdsPack>>& packs) = 0;
    // A new empty online pack (the dynamic provider's only).
    virtual HRESULT createPack(std::shared_ptr<VdsPack>& pack) = 0;
};

// The object tree of the service: what IVdsService's QueryProviders (software providers), QueryUnallocatedDisks,
// GetObject (disks, volumes and packs by id) and Refresh give.
HRESULT vdsQueryProviders(std::vector<std::shared_ptr<VdsSwProvider>>& providers);
HRESULT vdsQueryUnallocatedDisks(std::vector<std::shared_ptr<VdsDisk>>& disks);
HRESULT vdsGetObject(const VdsId& id, uint32_t type, std::shared_ptr<VdsDisk>* disk, std::shared_ptr<VdsVolume>* volume,
                     std::shared_ptr<VdsPack>* pack = nullptr);
HRESULT vdsRefresh();

} // namespace platform
