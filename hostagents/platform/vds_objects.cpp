/*
 * Answers Virtual Disk Service calls from the simulated disk records and the volume elements. A
 * provider lists packs, a pack lists its disks and volumes, and both of those lead back to their
 * pack. The objects hold little more than a disk number, a pack name or a volume's description,
 * and look up the current records when called, so two objects for one disk agree after a change.
 * Each service call first asks fault() under its own name and returns any non-zero result before
 * it touches records or output arguments.
 */
#include "hostagents/platform/vds_objects.h"

#include "hostagents/platform/byte_order.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/os_version.h"
#include "hostagents/platform/sim_store.h"
#include "hostagents/platform/vds_volume_mf.h"
#include "hostagents/platform/volumes_file.h"
#include "hostagents/platform/vds_foreign_packs.h"
#include "hostagents/platform/wide_text.h"

#include <cctype>
#include <cstring>
#include <optional>
#include <set>
#include <utility>

namespace platform {

namespace {

// The first byte of an id tells the kinds of object apart, so disk 3 and the basic pack of disk 3
// have different ids though both carry the number 3.
constexpr uint8_t kDiskTag = 0xD1;
constexpr uint8_t kPackTag = 0xB1;
constexpr uint8_t kDynamicPackTag = 0xB2;
constexpr uint8_t kForeignPackTag = 0xB3;
constexpr uint8_t kBasicProviderTag = 0xA1;
constexpr uint8_t kDynamicProviderTag = 0xA2;

// Builds an id that can be taken apart again: the tag in byte 0, the mark in byte 1, the number
// little-endian in bytes 12 to 15 and zeros between. Disk 258 gives D1 5D, ten zero bytes, then 02
// 01 00 00. migrateDisks and vdsGetObject read the number back from the same place, so the layout
// must change in all of them together.
VdsId taggedId(uint8_t tag, uint32_t number)
{
    VdsId id{};
    id[0] = tag;
    id[1] = 0x5D; // the stand-in's mark
    storeLe(&id[12], number, 4);
    return id;
}

// The GUID text «{...}» of a volume GUID path as the 16 bytes of a GUID (first three groups little-endian).
VdsId volumeId(const std::wstring& guidPath)
{
    VdsId id{};
    std::string text = toUtf8(guidPath);
    std::vector<uint8_t> plain;
    for (size_t i = 0; i + 1 < text.size();) {
        if (!std::isxdigit(static_cast<unsigned char>(text[i]))) {
            ++i;
            continue;
        }
        plain.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    // Text with too few hex digits yields the all-zero id.
    if (plain.size() < 16)
        return id;
    const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    for (int i = 0; i < 16; ++i)
        id[static_cast<size_t>(i)] = plain[static_cast<size_t>(order[i])];
    return id;
}

// One logical-disk-manager partition is enough, whatever else the disk holds. A disk without
// partitions counts as basic.
bool isDynamic(const SimDisk& disk)
{
    for (const PartitionEntry& entry : disk.layout.partitions)
        if ((entry.style == PARTITION_STYLE_MBR && entry.mbrType == PARTITION_LDM) ||
            (entry.style == PARTITION_STYLE_GPT && std::memcmp(entry.gptType, kLdmDataPartitionGuid, 16) == 0))
            return true;
    return false;
}

// A raw disk has no partition table, so it belongs to no basic or host pack and is listed by
// vdsQueryUnallocatedDisks instead.
bool isUnallocated(const SimDisk& disk) { return disk.layout.style == PARTITION_STYLE_RAW; }

// A disk of the host's own dynamic pack: dynamic, and in no other host's pack.
bool isHostDynamic(const SimDisk& disk) { return isDynamic(disk) && simForeignPack(disk.record).empty(); }

// A foreign pack's id, from its name (FNV-1a), so it stays the same while disks leave it.
VdsId foreignPackId(const std::string& name)
{
    // The name's hash fills the number field of the id. For a pack named "a" it is 0xE40C292C, so
    // the id ends in 2C 29 0C E4.
    uint32_t hash = 2166136261u;
    for (char c : name)
        hash = (hash ^ static_cast<uint8_t>(c)) * 16777619u;
    return taggedId(kForeignPackTag, hash);
}

// Record key that removeMissingDisk sets to "removed" and isMissingMember checks; both must use
// the same name and value.
constexpr const char* kDynamicPackKey = "dynamicpack";

// A dynamic disk of the host's pack that was taken away and that the pack has not forgotten yet.
bool isMissingMember(const SimDisk& disk)
{
    // The recorded layout outlives the disk, which is how an absent disk can still be recognised
    // as dynamic. Basic disks and disks of foreign packs simply vanish when they are taken away.
    if (disk.record.present || !isHostDynamic(disk))
        return false;
    auto mark = disk.record.otherKeys.find(kDynamicPackKey);
    return mark == disk.record.otherKeys.end() || mark->second != "removed";
}

// A present disk, or with missingToo also a missing one of the dynamic pack.
bool findDisk(uint32_t number, SimDisk& found, bool missingToo = false)
{
    // On failure `found` is left as it was. Calls that only read may ask for missing disks too;
    // change() does not, so an absent disk cannot be altered through a disk object.
    for (SimDisk& disk : listSimDisks())
        if (disk.number == number && (disk.record.present || (missingToo && isMissingMember(disk)))) {
            found = std::move(disk);
            return true;
        }
    return false;
}

// The volumes that volumes.xml knows on the data partitions of a missing disk: failed ones now.
std::vector<SimVolume> failedVolumesOf(const SimDisk& disk)
{
    // An element belongs to a partition when its disk number and starting offset both match as
    // decimal text: a partition at 1048576 on disk 2 needs disk "2" and offset "1048576". The
    // length comes from the partition, not from the element.
    std::vector<SimVolume> volumes;
    std::vector<std::string> elements = readVolumeElements();
    for (const PartitionEntry& entry : disk.layout.partitions) {
        if (!isDataPartition(entry))
            continue;
        for (const std::string& element : elements) {
            std::string guid = volumeAttribute(element, "guid");
            if (guid.empty() || volumeAttribute(element, "disk") != std::to_string(disk.number) ||
                volumeAttribute(element, "offset") != std::to_string(entry.startingOffset))
                continue;
            // The path needs the braces, while the attribute may be stored with or without them.
            if (guid.front() != '{')
                guid = "{" + guid + "}";
            volumes.push_back(
                SimVolume{L"\\\\?\\Volume" + fromUtf8(guid) + L"\\", disk.number, entry.startingOffset, entry.length});
        }
    }
    return volumes;
}

// These come from missing dynamic disks only. Once a disk is marked removed, its volumes drop out
// of this list as well.
std::vector<SimVolume> failedVolumes()
{
    std::vector<SimVolume> volumes;
    for (const SimDisk& disk : listSimDisks())
        if (isMissingMember(disk))
            for (SimVolume& volume : failedVolumesOf(disk))
                volumes.push_back(std::move(volume));
    return volumes;
}

// Declared ahead because disks and volumes hand out packs, while the pack class below creates
// disks and volumes.
std::shared_ptr<VdsPack> packOf(const SimDisk& disk);

// Keeps just the disk's number. Each method fetches the record again, so an object that outlives
// its disk reports VDS_E_OBJECT_DELETED instead of old data.
class StandInDisk : public VdsDisk {
public:
    explicit StandInDisk(uint32_t number) : number_(number) {}

    HRESULT getProperties(VdsDiskProp& prop) override
    {
        SimDisk disk;
        if (HRESULT hr = fault("GetProperties"))
            return hr;
        // A missing member of the dynamic pack can still be described, as the pack goes on listing
        // it; any other absent disk is gone.
        if (!findDisk(number_, disk, true))
            return VDS_E_OBJECT_DELETED;
        prop = VdsDiskProp{};
        prop.id = taggedId(kDiskTag, number_);
        // Absence is tested first, because the record's online flag may still be set for a disk
        // that was taken away.
        prop.status = !disk.record.present ? VDS_DS_MISSING : disk.record.online ? VDS_DS_ONLINE : VDS_DS_OFFLINE;
        prop.size = disk.size;
        prop.flags = disk.record.readOnly ? VDS_DF_READ_ONLY : 0;
        prop.name = L"\\\\?\\PhysicalDrive" + std::to_wstring(number_);
        // A raw disk matches neither branch and keeps the style, signature and GUID that the reset
        // above gave it.
        if (disk.layout.style == PARTITION_STYLE_MBR) {
            prop.partitionStyle = 1;
            prop.signature = static_cast<uint32_t>(loadLe(disk.layout.mbrSignature, 4));
        } else if (disk.layout.style == PARTITION_STYLE_GPT) {
            prop.partitionStyle = 2;
            std::memcpy(prop.diskGuid.data(), disk.layout.gptDiskId, 16);
        }
        return S_OK;
    }
    HRESULT getIdentificationData(std::vector<VdsStorageIdentifier>& identifiers) override
    {
        SimDisk disk;
        if (HRESULT hr = fault("GetIdentificationData"))
            return hr;
        if (!findDisk(number_, disk))
            return VDS_E_OBJECT_DELETED;
        std::vector<SimStorageIdentifier> ids = simDiskIdentifiers(disk.record);
        // A disk without identifiers is unsupported, but one whose identifiers all describe
        // something other than the LUN succeeds with an empty list.
        if (ids.empty())
            return VDS_E_NOT_SUPPORTED;
        identifiers.clear();
        // The LUN's own identifiers; those of the port it is reached through describe no LUN.
        for (const SimStorageIdentifier& id : ids)
            if (id.association == 0)
                identifiers.push_back({id.codeSet, id.type, id.bytes});
        return S_OK;
    }
    HRESULT getPack(std::shared_ptr<VdsPack>& pack) override
    {
        SimDisk disk;
        if (HRESULT hr = fault("GetPack"))
            return hr;
        if (!findDisk(number_, disk, true))
            return VDS_E_OBJECT_DELETED;
        // A raw disk has no pack until it gets a partition table, so callers must expect this
        // result and not treat the disk as deleted.
        if (isUnallocated(disk))
            return VDS_E_DISK_NOT_INITIALIZED;
        pack = packOf(disk);
        return S_OK;
    }
    HRESULT clearFlags(uint32_t flags) override
    {
        if (HRESULT hr = fault("ClearFlags"))
            return hr;
        // The value must be exactly the read-only flag; 0 or a combination with other flags is
        // refused.
        if (flags != VDS_DF_READ_ONLY)
            return VDS_E_NOT_SUPPORTED;
        return change([](SimDiskRecord& record) { record.readOnly = false; });
    }
    HRESULT queryDiskOnline() override
    {
        if (HRESULT hr = fault("QueryInterface(IVdsDiskOnline)"))
            return hr;
        OsVersion version = osVersion();
        // The online interface exists from version 6.1 on: 6.0 gives E_NOINTERFACE, while 6.1 and
        // 10.0 give S_OK.
        return version.major > 6 || (version.major == 6 && version.minor >= 1) ? S_OK : E_NOINTERFACE;
    }
    HRESULT online() override
    {
        if (HRESULT hr = fault("Online"))
            return hr;
        SimDisk disk;
        // Bringing an online disk online is an error, not a no-op. A disk that is not found passes
        // this test and gets its VDS_E_OBJECT_DELETED from change().
        if (findDisk(number_, disk) && disk.record.online)
            return VDS_E_DISK_NOT_OFFLINE;
        return change([](SimDiskRecord& record) { record.online = true; });
    }
    HRESULT offline() override
    {
        if (HRESULT hr = fault("Offline"))
            return hr;
        SimDisk disk;
        // The mirror of online(): a disk already offline is refused, and an absent one is left for
        // change() to report.
        if (findDisk(number_, disk) && !disk.record.online)
            return VDS_E_DISK_NOT_ONLINE;
        return change([](SimDiskRecord& record) { record.online = false; });
    }

private:
    // Applies one edit to a freshly read record and writes the whole record back, so settings the
    // edit does not touch keep their current values.
    template <typename Change>
    HRESULT change(Change apply)
    {
        SimDisk disk;
        if (!findDisk(number_, disk))
            return VDS_E_OBJECT_DELETED;
        apply(disk.record);
        return writeSimDiskRecord(number_, disk.record) ? S_OK : E_FAIL;
    }

    uint32_t number_;
};

// Holds a copy of the volume's description and recognises the volume by its GUID path. Whether it
// is online, failed or gone is worked out on each call from the two volume lists.
class StandInVolume : public VdsVolume {
public:
    explicit StandInVolume(SimVolume volume) : volume_(std::move(volume)) {}

    HRESULT getProperties(VdsVolumeProp& prop) override
    {
        if (HRESULT hr = fault("GetProperties"))
            return hr;
        // The live list is asked first, so a volume found in both lists counts as online. In
        // neither list, it has been deleted.
        bool online = present();
        if (!online && !failed())
            return VDS_E_OBJECT_DELETED;
        prop = VdsVolumeProp{};
        prop.id = volumeId(volume_.guidPath);
        prop.status = online ? VDS_VS_ONLINE : VDS_VS_FAILED;
        prop.size = volume_.length;
        // The name is the GUID path without its closing backslash, so the path held here must not
        // be empty.
        prop.name = volume_.guidPath.substr(0, volume_.guidPath.size() - 1);
        prop.flags = volumeFlags(volume_.guidPath) | VDS_VF_PERMANENT_DISMOUNT_SUPPORTED;
        return S_OK;
    }
    HRESULT getPack(std::shared_ptr<VdsPack>& pack) override
    {
        SimDisk disk;
        if (HRESULT hr = fault("GetPack"))
            return hr;
        // Missing disks are accepted so that a failed volume still leads to the dynamic pack.
        if (!findDisk(volume_.disk, disk, true))
            return VDS_E_OBJECT_DELETED;
        pack = packOf(disk);
        return S_OK;
    }
    // Hidden and read-only are the flags a volume of the stand-in carries (volumes.xml's hidden and readonly).
    HRESULT clearFlags(uint32_t flags) override
    {
        if (HRESULT hr = fault("ClearFlags"))
            return hr;
        // Any flag besides these two refuses the whole call before anything is changed. A value of
        // 0 passes and changes nothing.
        if (flags & ~(VDS_VF_HIDDEN | VDS_VF_READONLY))
            return VDS_E_NOT_SUPPORTED;
        if (!present())
            return VDS_E_OBJECT_DELETED;
        // An attribute that is already empty is skipped, which saves a write: with both flags
        // asked for and only "readonly" set, one element update is made. Clearing means storing an
        // empty value, not removing the attribute.
        for (const auto& [flag, name] : {std::pair<uint32_t, const char*>{VDS_VF_HIDDEN, "hidden"},
                                         std::pair<uint32_t, const char*>{VDS_VF_READONLY, "readonly"}})
            if ((flags & flag) && !attribute(name).empty() && !setVolumeAttribute(guid(), name, ""))
                return E_FAIL;
        return S_OK;
    }
    HRESULT queryVolumeMF(std::shared_ptr<VdsVolumeMF>& volumeMF) override
    {
        if (HRESULT hr = fault("QueryInterface(IVdsVolumeMF)"))
            return hr;
        volumeMF = makeVdsVolumeMF(volume_.guidPath);
        return S_OK;
    }
    HRESULT deleteVolume(bool force) override
    {
        if (HRESULT hr = fault("Delete"))
            return hr;
        // Only a failed volume can be deleted, and only with force. The order decides the answer:
        // a live volume is unsupported even with force, an unknown one is deleted, and a failed
        // one without force is unsupported.
        if (present())
            return VDS_E_NOT_SUPPORTED;
        if (!failed())
            return VDS_E_OBJECT_DELETED;
        if (!force)
            return VDS_E_NOT_SUPPORTED;
        return removeVolumeElements("guid", guid()) ? S_OK : E_FAIL;
    }

private:
    std::string guid() const { return guidOfVolumePath(volume_.guidPath); }
    std::string attribute(const std::string& name) const
    {
        // A volume without an element and one without the attribute both read as empty.
        std::optional<std::string> element = volumeElementOfGuid(guid());
        return element ? volumeAttribute(*element, name) : std::string();
    }

    bool present() const
    {
        for (const SimVolume& volume : listSimVolumes())
            if (volume.guidPath == volume_.guidPath)
                return true;
        return false;
    }
    bool failed() const
    {
        for (const SimVolume& volume : failedVolumes())
            if (volume.guidPath == volume_.guidPath)
                return true;
        return false;
    }

    SimVolume volume_;
};

// Holds no list of disks. Membership is computed by holds() on each call, so migrating or removing
// a disk shows at once in packs already handed out. The number counts only for a basic pack and
// the name only for a foreign one.
class StandInPack : public VdsPack {
public:
    enum class Kind { Basic, HostDynamic, Foreign };
    // A basic disk's own pack (by the disk's number), the host's one dynamic pack, or another host's pack (by name).
    StandInPack(Kind kind, uint32_t number, std::string foreignName = {})
        : kind_(kind), number_(number), foreignName_(std::move(foreignName))
    {}

    HRESULT getProperties(VdsPackProp& prop) override
    {
        if (HRESULT hr = fault("GetProperties"))
            return hr;
        prop = VdsPackProp{};
        // The host's pack answers with a fixed identity and looks at no disk, so one that was just
        // created can be described while still empty.
        if (kind_ == Kind::HostDynamic) {
            prop.id = taggedId(kDynamicPackTag, 0);
            prop.name = L"Dynamic pack";
            prop.status = VDS_PS_ONLINE;
            return S_OK;
        }
        if (kind_ == Kind::Foreign) {
            // A foreign pack lasts as long as it has a present disk; when the last one has
            // migrated, the pack is reported as deleted.
            std::vector<SimDisk> disks = members();
            if (disks.empty())
                return VDS_E_OBJECT_DELETED;
            prop.id = foreignPackId(foreignName_);
            prop.name = fromUtf8(foreignName_);
            simForeignPackState(disks.front().record, prop.status, prop.flags);
            return S_OK;
        }
        SimDisk disk;
        // Missing disks are not asked for here, so a basic pack goes away together with its one
        // disk.
        if (!findDisk(number_, disk))
            return VDS_E_OBJECT_DELETED;
        prop.id = taggedId(kPackTag, number_);
        prop.name = L"Basic pack " + std::to_wstring(number_);
        prop.status = disk.record.online ? VDS_PS_ONLINE : VDS_PS_OFFLINE;
        return S_OK;
    }
    HRESULT getProvider(std::shared_ptr<VdsSwProvider>& provider) override;
    HRESULT queryDisks(std::vector<std::shared_ptr<VdsDisk>>& disks) override
    {
        if (HRESULT hr = fault("QueryDisks"))
            return hr;
        disks.clear();
        for (const SimDisk& disk : members())
            disks.push_back(std::make_shared<StandInDisk>(disk.number));
        return S_OK;
    }
    // The volumes of the data partitions of the pack's disks (failed ones on its missing disks). A foreign pack's
    // volumes live in its logical-disk-manager database, which the stand-in does not read.
    HRESULT queryVolumes(std::vector<std::shared_ptr<VdsVolume>>& volumes) override
    {
        if (HRESULT hr = fault("QueryVolumes"))
            return hr;
        volumes.clear();
        if (kind_ == Kind::Foreign)
            return S_OK;
        // Collects the member disks' numbers first, as volumes refer to their disk by number only.
        std::set<uint32_t> numbers;
        for (const SimDisk& disk : members())
            numbers.insert(disk.number);
        for (const SimVolume& volume : listSimVolumes())
            if (numbers.count(volume.disk))
                volumes.push_back(std::make_shared<StandInVolume>(volume));
        // Missing disks are members of the host's dynamic pack alone, so no other kind of pack has
        // failed volumes to add.
        if (kind_ == Kind::HostDynamic)
            for (const SimVolume& volume : failedVolumes())
                volumes.push_back(std::make_shared<StandInVolume>(volume));
        return S_OK;
    }
    HRESULT removeMissingDisk(const VdsId& id) override
    {
        if (HRESULT hr = fault("RemoveMissingDisk"))
            return hr;
        if (kind_ != Kind::HostDynamic)
            return VDS_E_NOT_SUPPORTED;
        for (SimDisk& disk : listSimDisks()) {
            // The id is compared with the one built for each disk. The id of a present disk falls
            // through to VDS_E_OBJECT_NOT_FOUND, so this call cannot drop a working disk.
            if (taggedId(kDiskTag, disk.number) != id || !isMissingMember(disk))
                continue;
            // The record itself stays; the mark only stops isMissingMember from counting the disk,
            // which also hides its failed volumes.
            disk.record.otherKeys[kDynamicPackKey] = "removed";
            return writeSimDiskRecord(disk.number, disk.record) ? S_OK : E_FAIL;
        }
        return VDS_E_OBJECT_NOT_FOUND;
    }
    HRESULT migrateDisks(const std::vector<VdsId>& ids, const VdsId& target, bool /*force*/, bool queryOnly,
                         std::vector<HRESULT>& results, bool& rebootNeeded) override
    {
        if (HRESULT hr = fault("MigrateDisks"))
            return hr;
        // Only another host's disks move, and only into the host's own dynamic pack.
        if (kind_ != Kind::Foreign)
            return VDS_E_NOT_SUPPORTED;
        // The target pack must exist before the move, either through createPack or because the
        // host already has a dynamic disk.
        if (target != taggedId(kDynamicPackTag, 0) || !hostDynamicPackExists())
            return VDS_E_OBJECT_NOT_FOUND;
        // Outcomes are given per disk, in the order of the ids. The call itself returns S_OK even
        // when single disks fail, so callers must look at each result.
        results.assign(ids.size(), S_OK);
        // Membership is taken once, before any disk moves, so each id is judged against the pack
        // as it stood when the call began.
        std::vector<SimDisk> disks = members();
        for (size_t i = 0; i < ids.size(); ++i) {
            bool member = false;
            for (const SimDisk& disk : disks)
                member = member || taggedId(kDiskTag, disk.number) == ids[i];
            // An id outside this pack fails alone and the others go on. With queryOnly a member
            // keeps S_OK: its record is not touched, its scripted result is not consulted and the
            // reboot flag is not set.
            if (!member)
                results[i] = VDS_E_OBJECT_NOT_FOUND;
            else if (!queryOnly)
                results[i] = migrateSimDisk(static_cast<uint32_t>(loadLe(&ids[i][12], 4)), rebootNeeded);
        }
        return S_OK;
    }

    // True after createPack, even without disks, or while a dynamic disk of the host is present or
    // missing but not yet removed. Removing the last missing disk therefore ends a pack that was
    // never explicitly created.
    static bool hostDynamicPackExists()
    {
        if (simDynamicPackCreated())
            return true;
        for (const SimDisk& disk : listSimDisks())
            if ((disk.record.present && !isUnallocated(disk) && isHostDynamic(disk)) || isMissingMember(disk))
                return true;
        return false;
    }

private:
    // The single rule for which disks belong to a pack. The order of the tests matters: missing
    // members must be accepted before absent disks are dropped, and foreign disks must be settled
    // before the tests for the host's own packs, since a foreign disk can be dynamic too.
    bool holds(const SimDisk& disk) const
    {
        if (kind_ == Kind::HostDynamic && isMissingMember(disk))
            return true;
        if (!disk.record.present)
            return false;
        const std::string foreign = simForeignPack(disk.record);
        if (kind_ == Kind::Foreign)
            return foreign == foreignName_;
        if (!foreign.empty() || isUnallocated(disk))
            return false;
        if (kind_ == Kind::HostDynamic)
            return isDynamic(disk);
        // A basic pack has exactly one disk, the one whose number it was made with.
        return !isDynamic(disk) && disk.number == number_;
    }
    // Keeps the order of listSimDisks, and getProperties takes a foreign pack's state from the
    // first entry.
    std::vector<SimDisk> members() const
    {
        std::vector<SimDisk> found;
        for (SimDisk& disk : listSimDisks())
            if (holds(disk))
                found.push_back(std::move(disk));
        return found;
    }

    Kind kind_;
    uint32_t number_;
    std::string foreignName_;
};

// One class serves both providers: the basic one offers a pack per basic disk, the dynamic one the
// host's dynamic pack and the foreign packs.
class StandInProvider : public VdsSwProvider {
public:
    explicit StandInProvider(bool dynamic) : dynamic_(dynamic) {}

    HRESULT getProperties(VdsProviderProp& prop) override
    {
        if (HRESULT hr = fault("GetProperties"))
            return hr;
        prop = VdsProviderProp{};
        prop.id = taggedId(dynamic_ ? kDynamicProviderTag : kBasicProviderTag, 0);
        prop.name = dynamic_ ? L"Dynamic provider" : L"Basic provider";
        prop.flags = dynamic_ ? VDS_PF_DYNAMIC : 0;
        return S_OK;
    }
    // The dynamic provider's own pack comes first, then the foreign packs by name.
    HRESULT queryPacks(std::vector<std::shared_ptr<VdsPack>>& packs) override
    {
        if (HRESULT hr = fault("QueryPacks"))
            return hr;
        packs.clear();
        // The set gives each foreign pack once, however many disks it has, and yields the names in
        // sorted order.
        std::set<std::string> foreign;
        for (const SimDisk& disk : listSimDisks()) {
            if (!disk.record.present)
                continue;
            std::string name = simForeignPack(disk.record);
            if (!name.empty())
                foreign.insert(name);
            else if (!dynamic_ && !isUnallocated(disk) && !isDynamic(disk))
                packs.push_back(std::make_shared<StandInPack>(StandInPack::Kind::Basic, disk.number));
        }
        // Basic packs were already added in the loop, in disk order; the names gathered there
        // matter to the dynamic provider only.
        if (!dynamic_)
            return S_OK;
        if (StandInPack::hostDynamicPackExists())
            packs.push_back(std::make_shared<StandInPack>(StandInPack::Kind::HostDynamic, 0));
        for (const std::string& name : foreign)
            packs.push_back(std::make_shared<StandInPack>(StandInPack::Kind::Foreign, 0, name));
        return S_OK;
    }
    // The created pack is a mark in a file, so it persists beyond this object. A second call
    // writes the same mark and returns the same pack, as the host has only one.
    HRESULT createPack(std::shared_ptr<VdsPack>& pack) override
    {
        if (HRESULT hr = fault("CreatePack"))
            return hr;
        if (!dynamic_)
            return VDS_E_NOT_SUPPORTED;
        if (!createSimDynamicPack())
            return E_FAIL;
        pack = std::make_shared<StandInPack>(StandInPack::Kind::HostDynamic, 0);
        return S_OK;
    }

private:
    bool dynamic_;
};

// Defined down here because it needs the complete provider class. Foreign packs belong to the
// dynamic provider, just like the host's own.
HRESULT StandInPack::getProvider(std::shared_ptr<VdsSwProvider>& provider)
{
    if (HRESULT hr = fault("GetProvider"))
        return hr;
    provider = std::make_shared<StandInProvider>(kind_ != Kind::Basic);
    return S_OK;
}

// The foreign name is tested first, because a disk from another host may hold dynamic partitions
// and would otherwise be placed in the host's pack. Callers deal with raw disks beforehand, as one
// without a foreign name would end up as a basic pack.
std::shared_ptr<VdsPack> packOf(const SimDisk& disk)
{
    std::string foreign = simForeignPack(disk.record);
    if (!foreign.empty())
        return std::make_shared<StandInPack>(StandInPack::Kind::Foreign, disk.number, foreign);
    if (isDynamic(disk))
        return std::make_shared<StandInPack>(StandInPack::Kind::HostDynamic, disk.number);
    return std::make_shared<StandInPack>(StandInPack::Kind::Basic, disk.number);
}

} // namespace

HRESULT vdsQueryProviders(std::vector<std::shared_ptr<VdsSwProvider>>& providers)
{
    if (HRESULT hr = fault("QueryProviders"))
        return hr;
    // Two providers are given whatever disks exist, the basic one first.
    providers = {std::make_shared<StandInProvider>(false), std::make_shared<StandInProvider>(true)};
    return S_OK;
}

// Lists the present disks that getPack refuses with VDS_E_DISK_NOT_INITIALIZED.
HRESULT vdsQueryUnallocatedDisks(std::vector<std::shared_ptr<VdsDisk>>& disks)
{
    if (HRESULT hr = fault("QueryUnallocatedDisks"))
        return hr;
    disks.clear();
    for (const SimDisk& disk : listSimDisks())
        if (disk.record.present && isUnallocated(disk))
            disks.push_back(std::make_shared<StandInDisk>(disk.number));
    return S_OK;
}

// Turns an id back into an object. The caller passes the pointer that fits the type; with a null
// pointer there, the lookup ends in VDS_E_OBJECT_NOT_FOUND.
HRESULT vdsGetObject(const VdsId& id, uint32_t type, std::shared_ptr<VdsDisk>* disk, std::shared_ptr<VdsVolume>* volume,
                     std::shared_ptr<VdsPack>* pack)
{
    if (HRESULT hr = fault("GetObject"))
        return hr;
    if (type == VDS_OT_DISK && disk && id[0] == kDiskTag && id[1] == 0x5D) {
        SimDisk found;
        uint32_t number = static_cast<uint32_t>(loadLe(&id[12], 4));
        // Missing members are found too, so the id of any disk that the dynamic pack lists can be
        // opened.
        if (!findDisk(number, found, true))
            return VDS_E_OBJECT_NOT_FOUND;
        *disk = std::make_shared<StandInDisk>(number);
        return S_OK;
    }
    if (type == VDS_OT_VOLUME && volume) {
        // Volume ids carry no disk number, so each known volume's id is computed and compared, the
        // live ones before the failed ones.
        for (const std::vector<SimVolume>& list : {listSimVolumes(), failedVolumes()})
            for (const SimVolume& candidate : list)
                if (volumeId(candidate.guidPath) == id) {
                    *volume = std::make_shared<StandInVolume>(candidate);
                    return S_OK;
                }
    }
    if (type == VDS_OT_PACK && pack && id[1] == 0x5D) {
        // The whole id is compared, as the host's dynamic pack has the fixed number 0.
        if (id == taggedId(kDynamicPackTag, 0) && StandInPack::hostDynamicPackExists()) {
            *pack = std::make_shared<StandInPack>(StandInPack::Kind::HostDynamic, 0);
            return S_OK;
        }
        SimDisk found;
        uint32_t number = static_cast<uint32_t>(loadLe(&id[12], 4));
        // The number alone is not enough: the disk must still qualify for a basic pack, so an id
        // kept from before it became dynamic, foreign or raw no longer resolves.
        if (id[0] == kPackTag && findDisk(number, found) && !isDynamic(found) && !isUnallocated(found) &&
            simForeignPack(found.record).empty()) {
            *pack = std::make_shared<StandInPack>(StandInPack::Kind::Basic, number);
            return S_OK;
        }
    }
    return VDS_E_OBJECT_NOT_FOUND;
}

// Records are read on each call, so there is no disk state here to reload; only a scripted fault
// can make this fail.
HRESULT vdsRefresh() { return fault("Refresh"); }

} // namespace platform
