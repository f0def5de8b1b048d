// Disks written on another host (dynamic disks of a foreign pack): telling them apart, and importing their pack into
// the host's own online dynamic pack so their volumes appear.
#include "hostagents/platform/com_values.h"
#include "hostagents/platform/vds_objects.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/core/error_names.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"

#include <mutex>

namespace {

// Any one sign is enough: the offline status by itself, or either of the two flags on a pack that
// reports another status.
bool isForeignPack(const platform::VdsPackProp& prop)
{
    return prop.status == platform::VDS_PS_OFFLINE ||
           (prop.flags & (platform::VDS_PKF_FOREIGN | platform::VDS_PKF_POLICY)) != 0;
}

platform::VdsId toVdsId(const VdsObjectId& id)
{
    platform::VdsId out{};
    // Copies element by element, so VdsId must have room for at least as many elements as
    // VdsObjectId.
    std::copy(id.begin(), id.end(), out.begin());
    return out;
}

} // namespace

// Every failure on the way is answered with false, so false means "not shown to be foreign" rather
// than "known to be the host's own".
bool OsdepVdsManager::isForeignDisk(const std::string& diskName)
{
    if (!isVdsInUse())
        return false;
    const VdsObjectId id = getVdsObjectIdFromName(diskName);
    if (id == VdsObjectId{})
        return false;
    std::shared_ptr<platform::VdsDisk> disk;
    platform::HRESULT hr;
    hr = callVdsService("isForeignDisk",
                        [&] { return platform::vdsGetObject(toVdsId(id), platform::VDS_OT_DISK, &disk, nullptr); });
    // Both are tested because a success code with a null pointer is no usable disk.
    if (hr < 0 || !disk) {
        LOG_WARN("isForeignDisk - getVdsObject VdsDisk failed: %s\n", vdsErrorName(hr));
        return false;
    }
    std::shared_ptr<platform::VdsPack> pack;
    if ((hr = disk->getPack(pack)) < 0 || !pack) {
        // A disk without a partition table has no pack: it is simply not foreign.
        if (hr != platform::VDS_E_DISK_NOT_INITIALIZED)
            LOG_INFO("isForeignDisk - GetPack of Disk failed, the disk may be not be initialized: %s\n",
                     vdsErrorName(hr));
        return false;
    }
    platform::VdsPackProp prop;
    if ((hr = pack->getProperties(prop)) < 0) {
        LOG_WARN("isForeignDisk - GetProperties of Pack failed: %s\n", vdsErrorName(hr));
        return false;
    }
    return isForeignPack(prop);
}

// Goes from the name to the disk, to its pack, to that pack's provider and on to a target pack,
// then migrates. Failures to reach an object end the call with a negative code, while trouble with
// preparing a single disk is only logged.
int OsdepVdsManager::mergeForeignDisk(const std::string& diskName)
{
    const VdsObjectId id = getVdsObjectIdFromName(diskName);
    if (id == VdsObjectId{})
        return platform::E_FAIL;
    std::shared_ptr<platform::VdsDisk> disk;
    platform::HRESULT hr;
    hr = callVdsService("mergeForeignDisk",
                        [&] { return platform::vdsGetObject(toVdsId(id), platform::VDS_OT_DISK, &disk, nullptr); });
    if (hr < 0 || !disk) {
        LOG_WARN("mergeForeignDisk - getVdsObject VdsDisk failed: %s\n", vdsErrorName(hr));
        // A null disk with a success code must not reach the caller as success, so it becomes
        // E_FAIL. The later steps that fetch an object do the same.
        return hr < 0 ? hr : platform::E_FAIL;
    }
    std::shared_ptr<platform::VdsPack> source;
    if ((hr = disk->getPack(source)) < 0 || !source) {
        LOG_WARN("mergeForeignDisk - GetPack of Disk failed: %s\n", vdsErrorName(hr));
        return hr < 0 ? hr : platform::E_FAIL;
    }
    platform::VdsPackProp sourceProp;
    if ((hr = source->getProperties(sourceProp)) < 0) {
        LOG_WARN("mergeForeignDisk - GetProperties of Pack failed: %s\n", vdsErrorName(hr));
        return hr;
    }
    // Nothing to import counts as success, so a caller need not ask isForeignDisk first.
    if (!isForeignPack(sourceProp))
        return platform::S_OK;

    // Every disk of the pack moves together; each is brought online and writable first.
    std::vector<platform::VdsId> migrating;
    std::vector<std::shared_ptr<platform::VdsDisk>> packDisks;
    if ((hr = source->queryDisks(packDisks)) < 0) {
        LOG_WARN("mergeForeignDisk - QueryDisks of pack failed: %s\n", vdsErrorName(hr));
        packDisks.clear();
    }
    for (const auto& packDisk : packDisks) {
        platform::VdsDiskProp prop;
        if ((hr = packDisk->getProperties(prop)) < 0) {
            LOG_WARN("mergeForeignDisk - GetProperties of disk failed: %s\n", vdsErrorName(hr));
            continue;
        }
        // Recorded before the attempt to bring the disk online: a disk that resists is still
        // handed to migrateDisks, which gives a result for it.
        migrating.push_back(prop.id);
        hr = packDisk->queryDiskOnline();
        // The disk object offers no online interface, so the manager's own onlineDisk is used,
        // which goes by device name instead of by object.
        if (hr == platform::E_NOINTERFACE) {
            const std::string name = toDiskDeviceName(platform::toUtf8(prop.name));
            if (onlineDisk(name, true) < 0)
                LOG_WARN("mergeForeignDisk - onlineDisk for %s failed\n", name);
        } else if (hr < 0) {
            LOG_WARN("mergeForeignDisk - QueryInterface VdsDiskOnline failed: %s\n", vdsErrorName(hr));
        } else {
            platform::HRESULT cleared = packDisk->clearFlags(platform::VDS_DF_READ_ONLY);
            if (cleared != 0)
                LOG_WARN("mergeForeignDisk - ClearFlags ReadOnly failed: %s\n", vdsErrorName(cleared));
            platform::HRESULT online = packDisk->online();
            // VDS_E_DISK_NOT_OFFLINE says the disk was online already, which is the state wanted
            // here.
            if (online != platform::S_OK && online != platform::VDS_E_DISK_NOT_OFFLINE)
                LOG_WARN("mergeForeignDisk - Online failed: %s\n", vdsErrorName(online));
        }
    }

    std::shared_ptr<platform::VdsSwProvider> provider;
    // The target is sought, and if need be created, through the source pack's own provider, so
    // both packs belong to the same one.
    if ((hr = source->getProvider(provider)) < 0 || !provider) {
        LOG_WARN("mergeForeignDisk - GetProvider of pack failed: %s\n", vdsErrorName(hr));
        return hr < 0 ? hr : platform::E_FAIL;
    }

    // The target is the host's own online pack. A foreign pack held by policy may report itself online too; it is
    // never a target (the source among them: migrating into itself moves nothing).
    bool haveTarget = false;
    platform::VdsId target{};
    std::vector<std::shared_ptr<platform::VdsPack>> packs;
    if ((hr = provider->queryPacks(packs)) < 0) {
        LOG_WARN("mergeForeignDisk - QueryPacks failed: %s\n", vdsErrorName(hr));
        packs.clear();
    }
    for (const auto& pack : packs) {
        platform::VdsPackProp prop;
        // One unreadable pack is passed over and does not end the search; the first pack that fits
        // is taken.
        if ((hr = pack->getProperties(prop)) < 0) {
            LOG_WARN("mergeForeignDisk - GetProperties of pack failed: %s\n", vdsErrorName(hr));
            continue;
        }
        if (prop.status == platform::VDS_PS_ONLINE && !isForeignPack(prop)) {
            target = prop.id;
            haveTarget = true;
            break;
        }
    }
    // With no fitting pack on the host, a new one is created. Its id is known only through
    // getProperties, so haveTarget is set after that call succeeds and not after createPack.
    if (!haveTarget) {
        std::shared_ptr<platform::VdsPack> created;
        if ((hr = provider->createPack(created)) < 0 || !created) {
            LOG_WARN("mergeForeignDisk - CreatePack failed: %s\n", vdsErrorName(hr));
        } else {
            platform::VdsPackProp prop;
            if ((hr = created->getProperties(prop)) < 0) {
                LOG_WARN("mergeForeignDisk - GetProperties of newly created target pack failed: %s\n",
                         vdsErrorName(hr));
            } else {
                target = prop.id;
                haveTarget = true;
            }
        }
        if (!haveTarget) {
            LOG_WARN("mergeForeignDisk - No online pack found to add\n");
            return platform::E_FAIL;
        }
    }

    // One slot for each disk in the order of migrating, so results[i] belongs to migrating[i].
    std::vector<platform::HRESULT> results(migrating.size(), platform::S_OK);
    bool rebootNeeded = false;
    // The two literals are the force and query-only flags of VDS's MigrateDisks: the move is
    // forced, and really carried out instead of merely tried.
    hr = source->migrateDisks(migrating, target, true, false, results, rebootNeeded);
    if (hr < 0) {
        LOG_WARN("mergeForeignDisk - MigrateDisks failed: %s\n", vdsErrorName(hr));
        return hr;
    }
    // The need for a reboot appears in the log alone; the return value does not carry it.
    if (rebootNeeded)
        LOG_WARN("mergeForeignDisk - Post MigrateDisks, a REBOOT is required\n");
    // The call can succeed as a whole while single disks fail. With results {S_OK, E_FAIL} the
    // method returns E_FAIL although hr is not negative, and nothing here moves the first disk
    // back.
    for (size_t i = 0; i < results.size(); ++i) {
        if (results[i] < 0) {
            LOG_WARN("mergeForeignDisk - MigrateDisks failed hr=%s tempHr[%d]=%s\n", vdsErrorName(hr),
                     static_cast<int>(i), vdsErrorName(results[i]));
            return results[i];
        }
    }
    // Not negative at this point, but not necessarily S_OK either, so callers should test for < 0.
    return hr;
}
