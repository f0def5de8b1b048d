/*
 * Pairs source disks with free local disks of the host and copies each source whole onto its
 * target, in batches. The constructor splits the local disks into those that may be overwritten
 * and those that hold data; the pairing methods draw targets from the first list, and a drawn disk
 * leaves it. migrateDisks picks the pairing by source type, and both pairings pass their pairs to
 * startCopy, which waits whenever a batch is full. Failures gather in one Migration record, while
 * refusedTarget_ carries a refusal from the choice of a disk back to migrateDisks. Targets are
 * remounted only when nothing failed.
 */
#include "hostagents/zurozira/storage/smart_disk_syncer.h"

#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "hostagents/zurozira/storage/disk_syncer.h"
#include "rux/common/utils/string_utils.h"

#include <cstdlib>
#include <set>
#include <shared_mutex>

namespace {

constexpr const char* kMigrate = "SmartDiskSyncer::migrateDisks";
constexpr const char* kBySize = "SmartDiskSyncer::getDiskBySize";
// More copies at once only slow each other down on the appliance's links.
constexpr int kBatchSize = 5;

// The sizes arrive as decimal text in whole GiB. strtoull stops at the first character that is not
// a digit, so "100.9" becomes 100, and text without a leading number becomes 0 instead of raising
// an error.
std::map<std::string, uint64_t> toSizes(const std::map<std::string, std::string>& texts)
{
    std::map<std::string, uint64_t> sizes;
    for (const auto& [name, gib] : texts)
        sizes[name] = std::strtoull(gib.c_str(), nullptr, 10);
    return sizes;
}

// The disk's size in bytes as the disk manager enumerated it; 0 when it does not know the disk.
uint64_t diskBytes(const std::string& name)
{
    OsdepVdsManager* manager = getVdsManager();
    if (!manager)
        return 0;
    // Held until the return, so both the lookup and getSize run under the shared lock; other
    // readers are not kept out.
    std::shared_lock<ReadersWriterLock> held(manager->getCacheLock());
    std::shared_ptr<DiskObject> disk = manager->getDiskFromDeviceName(name);
    return disk ? disk->getSize() : 0;
}

// Whether a whole-disk copy may overwrite the disk (OsdepVdsManager::diskHoldsData).
bool holdsNothing(const std::string& name)
{
    OsdepVdsManager* manager = getVdsManager();
    // Without a manager nothing is known about the disk, so it counts as holding data.
    return manager && !manager->diskHoldsData(name);
}

} // namespace

SmartDiskSyncer::SmartDiskSyncer(const std::string& targetPlatform, const std::string& sourceType,
                                 const ExecutionResult& result, SessionContext* session)
    : targetPlatform_(targetPlatform), sourceType_(sourceType), result_(result), session_(session)
{
    std::map<std::string, std::string> local;
    std::map<std::string, std::string> appliance;
    // Without a manager both maps stay empty, and then no target can be chosen.
    if (OsdepVdsManager* manager = getVdsManager())
        manager->getDiskMappings(true, targetPlatform_, local, appliance);
    localDisks_ = toSizes(local);
    applianceDisks_ = toSizes(appliance);
    // A local disk that holds data is never a target, whatever pairs with it.
    for (auto disk = localDisks_.begin(); disk != localDisks_.end();) {
        if (holdsNothing(disk->first)) {
            ++disk;
            continue;
        }
        LOG_INFO("SmartDiskSyncer: Local disk %s holds partitions or volumes, or is the boot disk: it takes no copy",
                 disk->first);
        // Recorded before the erase, which destroys the element that disk refers to. The erase
        // returns the next element, so this branch must not advance the iterator itself. The entry
        // in heldDisks_ later lets the pairing tell a refused disk from a missing one.
        heldDisks_.insert(*disk);
        disk = localDisks_.erase(disk);
    }
}

SmartDiskSyncer::~SmartDiskSyncer() = default;

std::unique_ptr<DiskSyncer> SmartDiskSyncer::makeDiskSyncer(const std::string& source, const std::string& target)
{
    return std::make_unique<DiskSyncer>(source, target, session_);
}

// With no byte minimum and no source to leave out, the whole GiB alone decides.
std::string SmartDiskSyncer::getDiskBySize(uint64_t size) { return takeDiskBySize(size, 0, std::string()); }

// Sizes are compared twice, first in whole GiB, then in bytes. With size 100 and minBytes
// 107911053312 (100.5 GiB), a local disk of exactly 100 GiB (107374182400 bytes) is passed over
// and the search goes on to the next name. A disk of unknown size reads as 0 bytes and so fails a
// nonzero minimum.
std::string SmartDiskSyncer::takeDiskBySize(uint64_t size, uint64_t minBytes, const std::string& source)
{
    LOG_INFO("%s: Found Total Local Disks %d iScsi Disks %d", kBySize, static_cast<int>(localDisks_.size()),
             static_cast<int>(applianceDisks_.size()));
    for (auto disk = localDisks_.begin(); disk != localDisks_.end(); ++disk) {
        if (disk->second != size || equalsNoCase(disk->first, source))
            continue;
        // Equal whole GiB may still be up to a GiB apart: a smaller target would lose the end of the source.
        if (minBytes != 0 && diskBytes(disk->first) < minBytes)
            continue;
        // Copied before the erase, which destroys the key. Taking the disk out of the list keeps
        // two sources from sharing one target.
        const std::string name = disk->first;
        LOG_INFO("%s: Using local Disk %s with Size %d for migration", kBySize, name, static_cast<int>(size));
        localDisks_.erase(disk);
        return name;
    }
    // Reached only when no free disk fitted. Say D1 and D2 both have 100 GiB and D1 holds data:
    // the first 100 GiB source takes D2, the second finds nothing free, meets D1 here and sets
    // refusedTarget_, which makes migrateDisks report a failure. With no such held disk the pair
    // is merely skipped.
    for (const auto& [name, gib] : heldDisks_) {
        if (gib == size && !equalsNoCase(name, source)) {
            LOG_WARN("%s: The only local disks of %d GiB hold data, such as %s: nothing is copied over them", kBySize,
                     static_cast<int>(size), name);
            refusedTarget_ = true;
            break;
        }
    }
    return std::string();
}

std::string SmartDiskSyncer::takeNamedDisk(const std::string& name, const std::string& source)
{
    for (auto disk = localDisks_.begin(); disk != localDisks_.end(); ++disk) {
        if (!equalsNoCase(disk->first, name))
            continue;
        // The list's spelling is returned rather than the mapping's, as the two may differ in
        // case.
        const std::string found = disk->first;
        const uint64_t sourceBytes = diskBytes(source);
        // A source size of 0 means unknown and must be refused here, because no target is smaller
        // than 0 bytes and the last test would let them all pass. This refusal leaves the disk in
        // the list for a later pair and does not set refusedTarget_, so the pair is skipped
        // without failing the job.
        if (equalsNoCase(found, source) || sourceBytes == 0 || diskBytes(found) < sourceBytes) {
            LOG_WARN("%s: Local disk %s cannot take a copy of %s (%Q bytes)", kMigrate, found, source, sourceBytes);
            return std::string();
        }
        localDisks_.erase(disk);
        return found;
    }
    for (const auto& [held, gib] : heldDisks_) {
        if (equalsNoCase(held, name)) {
            LOG_WARN("%s: Mapping device %s holds data: nothing is copied over it", kMigrate, name);
            refusedTarget_ = true;
            return std::string();
        }
    }
    // An appliance disk, the boot disk, a disk already chosen or no disk at all.
    LOG_WARN("%s: Mapping device %s is not a free local disk", kMigrate, name);
    return std::string();
}

int SmartDiskSyncer::migrateDisks(XmlCommand* mountMap, XmlCommand* mappingInformation)
{
    Migration migration;
    // These two are members, so what an earlier call left in them must not reach this run. The
    // disk lists are not refilled: a target taken by an earlier call stays taken.
    batch_ = 0;
    refusedTarget_ = false;
    bool goOn = true;
    if (sourceType_ == "vmware") {
        goOn = pairBySize(migration);
    } else if (!mountMap || !mappingInformation) {
        LOG_WARN("%s: No mount map or mapping information to migrate disks by", kMigrate);
        return 1;
    } else {
        goOn = pairByMapping(migration, *mountMap, *mappingInformation);
    }
    // False means that a full batch had a failure. startCopy has already waited for that batch, so
    // no copy is still running here.
    if (!goOn)
        return migration.failures;
    // Collects the last, partly filled batch. With 12 pairs, startCopy waits after the 5th and the
    // 10th, and the remaining 2 are waited for here.
    waitForCopies(migration);
    // A pair whose target would have been a disk that holds data fails the job: its source was not migrated.
    if (refusedTarget_)
        ++migration.failures;
    // Refusals count once: one failed copy and three refused targets give 2. With a nonzero count
    // no target is remounted, not even one whose copy succeeded.
    if (migration.failures != 0)
        return migration.failures;
    for (const std::string& target : migration.targets) {
        LOG_INFO("SmartDiskSyncer::%s: Mounting local disk %s", kMigrate, target);
        getVdsManager()->offlineDisk(target, true);
        getVdsManager()->onlineDisk(target, true);
    }
    return 0;
}

bool SmartDiskSyncer::pairBySize(Migration& migration)
{
    // Copied: the list loses each disk it hands out, but the appliance disks stay as they were.
    const std::map<std::string, uint64_t> sources = applianceDisks_;
    for (const auto& [device, size] : sources) {
        const uint64_t sourceBytes = diskBytes(device);
        // A source of unknown size gets no target, because a minBytes of 0 would switch off the
        // byte check in takeDiskBySize.
        const std::string target = sourceBytes == 0 ? std::string() : takeDiskBySize(size, sourceBytes, device);
        if (target.empty()) {
            LOG_INFO("%s: Skipping Disk Migration for iscsi device %s size %d GB as local disk not found", kMigrate,
                     device, static_cast<int>(size));
            continue;
        }
        LOG_INFO("SmartDiskSyncer::%s: Replacing Iscsi disk %s local disk %s", kMigrate, device, target);
        // Disks change state only once a pair is fixed; a skipped source stays as it was.
        getVdsManager()->offlineDisk(device, true);
        getVdsManager()->onlineDisk(target, true);
        if (!startCopy(migration, device, target))
            return false;
    }
    return true;
}

bool SmartDiskSyncer::pairByMapping(Migration& migration, XmlCommand& mountMap, XmlCommand& mappingInformation)
{
    // Each volume is resolved to a disk and then matched by mount point against the mapping
    // entries. The inner findChild starts again for each volume, so the order of the entries need
    // not follow that of the volumes.
    for (XmlCommand* app = mountMap.findChild("app"); app; app = mountMap.findNextChild()) {
        for (XmlCommand* vol = app->findChild("vol"); vol; vol = app->findNextChild()) {
            const std::string backedUp = vol->getAttribute("backedupmountpoint");
            const std::string volumeId = vol->getAttribute("mountedvolumeid");
            std::set<std::string> disks;
            if (getVdsManager()->findDisksOfVolume(volumeId, disks) != 0 || disks.empty()) {
                LOG_INFO("%s: Skipping Volume %s as no mapping to Physical Disk", kMigrate, volumeId);
                continue;
            }
            // Only the first disk in string order becomes the source, even when the volume lies on
            // several.
            const std::string source = *disks.begin();
            for (XmlCommand* info = mappingInformation.findChild("mappinginformation"); info;
                 info = mappingInformation.findNextChild()) {
                for (XmlCommand* point = info->findChild("mountpoint"); point; point = info->findNextChild()) {
                    if (point->getAttribute("sourcemountpoint") != backedUp)
                        continue;
                    const int64_t capacity = point->getLongAttribute("capacity");
                    std::string target = point->getAttribute("mappingdevice");
                    // On "azure" the size decides even when the mapping names a device. The
                    // capacity is compared with the list's whole GiB; 0 or less is turned away
                    // before the cast, since -1 as uint64_t would become 18446744073709551615.
                    if (target.empty() || targetPlatform_ == "azure") {
                        const uint64_t sourceBytes = diskBytes(source);
                        target = capacity <= 0 || sourceBytes == 0
                                     ? std::string()
                                     : takeDiskBySize(static_cast<uint64_t>(capacity), sourceBytes, source);
                    } else {
                        target = takeNamedDisk(target, source);
                    }
                    if (target.empty()) {
                        LOG_INFO("%s: Skipping Disk Migration for volume %s as matching disk not found with size %d",
                                 kMigrate, point->getAttribute("sourcemountpoint"), static_cast<int>(capacity));
                        continue;
                    }
                    LOG_INFO("SmartDiskSyncer::%s: Replacing volume id from %s to %s", kMigrate, source, target);
                    // The caller's mount map is edited in place as soon as the pair is fixed,
                    // before the outcome of the copy is known.
                    vol->setAttribute("mountedvolumeid", target);
                    std::string lunId;
                    std::string scsiAddress;
                    getVdsManager()->findLunUuidFromDeviceName(source, lunId, scsiAddress);
                    LOG_INFO("Marking lun %s offline\n", lunId);
                    LunDescriptor lun;
                    lun.lunId = lunId;
                    getVdsManager()->unmountLun({lun});
                    getVdsManager()->offlineDisk(source, true);
                    getVdsManager()->onlineDisk(target, true);
                    if (!startCopy(migration, source, target))
                        return false;
                }
            }
        }
    }
    return true;
}

bool SmartDiskSyncer::startCopy(Migration& migration, const std::string& source, const std::string& target)
{
    migration.running.push_back(makeDiskSyncer(source, target));
    // A start error is only logged here. The failure count depends on the status that
    // waitForCopies reads from the syncer, which stays in the running list either way.
    if (int code = migration.running.back()->start(); code != 0)
        LOG_WARN("%s: Failed to start the copy of %s onto %s, error %d", kMigrate, source, target, code);
    migration.targets.push_back(target);
    // Batches do not overlap: the fifth copy of a batch makes this call block until all five are
    // done, and only then can a sixth start.
    if (++batch_ < kBatchSize)
        return true;
    batch_ = 0;
    waitForCopies(migration);
    return migration.failures == 0;
}

void SmartDiskSyncer::waitForCopies(Migration& migration)
{
    for (const std::unique_ptr<DiskSyncer>& syncer : migration.running) {
        syncer->waitForCompletion();
        if (syncer->getResult().getStatus() == ExecutionResult::kStatusFailed) {
            LOG_WARN("SmartDiskSyncer::%s: Failed to Migrate %s Disk", kMigrate, syncer->getSourceDevice());
            ++migration.failures;
        }
    }
    // Emptied so that the next call does not count the same failures again.
    migration.running.clear();
}
