// The staging volume's work on the host's disks: finding its LUNs, giving it a usable file system, recording its
// free space before it is unmounted, exporting it and taking its LUNs off the host. The disk manager does the work;
// this file decides what to ask and turns the answers into the agent's codes.
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "hostagents/zurozira/jobs/backup/records/nas_mount_req.h"
#include "hostagents/zurozira/jobs/backup/records/nfs_mount_req.h"
#include "hostagents/zurozira/model/application.h"
#include "hostagents/zurozira/model/backup_staging_volume.h"
#include "hostagents/zurozira/model/model_results.h"

#include <memory>

namespace {

using model_results::kInvalidArgument;
// removeVolume folds its failures into this one code: a volume that was not removed, a device
// manager lock that was not had and LUNs that stayed.
constexpr int kLunRemovalFailed = 5045;
// scanVolume answers this for each failed discovery; the manager's own code goes to the log only.
constexpr int kStagingDiskNotVisible = 5046;
constexpr int kFormatFailed = 5047;
constexpr int kMultidiskNotSupported = 5238;
// The disk manager's own formatting failure that the appliance tells apart; passed on unchanged.
constexpr int kFormatRefused = 5617;
constexpr int kScanRetries = 50;

const char kKvmType[] = "KVM based Virtual Machine";
const char kZfsType[] = "zfs";
const char kFileSystemApplication[] = "FileSystem";
const char kHyperVWriter[] = "Microsoft Hyper-V VSS Writer";
// This prefix and the next are four characters long, the length lunDescriptorOf compares. A prefix
// of another length needs that 4 and the substr offsets changed with it.
const char kPciPrefix[] = "pci ";
const char kHctlPrefix[] = "hctl";

// The LUN the staging disk stands for, as the disk manager searches for it. Only PCI and host-controller-target-LUN
// addresses are local ids the manager can search by; any other form leaves the local id empty and the type as
// the appliance gave it.
LunDescriptor lunDescriptorOf(const StagingDiskDetails& disk)
{
    LunDescriptor lun;
    lun.lunId = disk.getStagingLun();
    lun.lunIdType = disk.getLunIdType();
    lun.objectScsiId = disk.getObjectScsiId();
    lun.pciSlotNumber = disk.getPciSlotNumber();
    const std::string localId = disk.getLocalId();
    // The compare stops at the end of a short string, so an id of fewer than four characters, or
    // an empty one, matches neither prefix and does not throw.
    if (localId.compare(0, 4, kPciPrefix) == 0) {
        // The id "pci 0000:03:00.0" gives the local id "0000:03:00.0" and type 3, which replaces
        // the type copied above.
        lun.lunLocalId = localId.substr(4);
        lun.lunIdType = 3;
    } else if (localId.compare(0, 4, kHctlPrefix) == 0) {
        // The character after the prefix is dropped as well, whatever it is: "hctl 2:0:1:5" gives
        // "2:0:1:5". The size test covers a bare "hctl", whose length of 4 would make substr(5)
        // throw.
        lun.lunLocalId = localId.size() > 5 ? localId.substr(5) : std::string();
        lun.lunIdType = 1;
    }
    return lun;
}

// The display name wins; the plain name is used only when the display name is empty.
std::string nameOrDisplayName(const Application& application)
{
    return application.getDisplayName().empty() ? application.getName() : application.getDisplayName();
}

// The label a file system gets when it is extended: the first application's, unless a file-system application
// names the volume better.
std::string extensionLabel(const std::vector<std::shared_ptr<ProtectableEntity>>& entities)
{
    std::string label;
    bool first = true;
    for (const std::shared_ptr<ProtectableEntity>& entity : entities) {
        auto application = std::dynamic_pointer_cast<Application>(entity);
        if (!application)
            continue;
        bool fileSystem = application->getType() == kFileSystemApplication;
        // The first application's label stands until a file-system application replaces it, and
        // the break below then ends the search. For applications of types A, FileSystem and B the
        // label goes from A's to FileSystem's, and B is not looked at.
        if (first || fileSystem)
            label = nameOrDisplayName(*application);
        first = false;
        if (fileSystem)
            break;
    }
    return label;
}

// The label a new file system gets: the first application's; a Hyper-V writer's display name says nothing of the
// machine, so its name is used.
std::string formatLabel(const std::vector<std::shared_ptr<ProtectableEntity>>& entities)
{
    for (const std::shared_ptr<ProtectableEntity>& entity : entities) {
        auto application = std::dynamic_pointer_cast<Application>(entity);
        if (!application)
            continue;
        if (application->getName() == kHyperVWriter)
            return application->getName();
        return nameOrDisplayName(*application);
    }
    return {};
}

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty: an empty string is found at each
// position and the loop would not end.
void replaceAll(std::string& text, const std::string& from, const std::string& to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

} // namespace

// Works in three passes: it sorts the disks' LUNs into those to remove and those to unmount,
// clears the host of them, then has the manager discover them afresh and writes the device names
// back into the disks. The clean-up has to come before the discovery, or the LUNs just found would
// be taken away again.
int BackupStagingVolume::scanVolume(bool removeStale, bool mapped)
{
    // Emptied before the early returns, so a scan without disks does not leave the LUNs of an
    // earlier scan behind.
    lunDescriptors_.clear();
    std::vector<StagingDiskDetails>& disks = details_.getStagingDisks();
    if (disks.empty()) {
        LOG_INFO("BackupStagingVolume::scanVolume staging disks are not initialized, scan volume is a N/A\n");
        return 0;
    }
    // The flag that chooses between the two lists is the same for the whole call, so at most one
    // of them is filled.
    std::vector<LunDescriptor> toRemove;
    std::vector<LunDescriptor> toUnmount;
    for (const StagingDiskDetails& disk : disks) {
        // A disk reached through a NAS share has no device to discover, so it gets no descriptor
        // and its disk name stays as it was.
        if (!disk.getNasSharePath().empty()) {
            LOG_INFO("Using NAS mountpoint %s for %s", disk.getNasSharePath(), disk.getStagingLun());
            continue;
        }
        if (disk.getStagingLun().empty()) {
            LOG_WARN("BackupStagingVolume::scanVolume Skipping scanning empty lun for staging disk with uuid %s\n",
                     disk.getCompUuid());
            continue;
        }
        LOG_INFO("BackupStagingVolume::scanVolume scanning devices for the staging lun %s\n", disk.getStagingLun());
        LunDescriptor lun = lunDescriptorOf(disk);
        if (removeStale) {
            LOG_INFO("BackupStagingVolume::scanVolume removing stale devices for the staging lun %s\n", lun.lunId);
            toRemove.push_back(lun);
        } else {
            LOG_INFO("BackupStagingVolume::Avoid removing stale devices for the staging lun %s, as mapped flags are "
                     "set\n",
                     lun.lunId);
            toUnmount.push_back(lun);
        }
        lunDescriptors_.push_back(lun);
    }

    OsdepVdsManager* manager = getVdsManager();
    if (!toUnmount.empty())
        manager->unmountLun(toUnmount);
    if (!toRemove.empty()) {
        // Stale devices go only while no other job rescans or removes devices.
        if (manager->lockDeviceManager() != 0) {
            LOG_WARN("%s: Skip removing stale devices due to failures in locking device manager\n",
                     "BackupStagingVolume::scanVolume");
        } else {
            // The code is not used here: what counts for a scan is whether the LUNs are found
            // afterwards. No return may come between the lock and the unlock.
            manager->removeLun(toRemove, &getMevSanPorts(), true, mapped, false);
            manager->unlockDeviceManager();
        }
    }
    manager->removeUnmountedEmptyDirectories();

    // Reached with nothing to discover when each disk was skipped above for its NAS share or its
    // empty LUN; that is a success, not a missing disk.
    if (lunDescriptors_.empty())
        return 0;
    std::vector<LunScanRecord> scans;
    for (const LunDescriptor& lun : lunDescriptors_) {
        LOG_INFO("BackupStagingVolume::scanVolume Discovering the staging lun %s\n", lun.lunId);
        LunScanRecord scan;
        scan.lun = lun;
        scans.push_back(scan);
    }
    bool mappedFlag = mapped;
    if (int code = manager->scanLuns(scans, mappedFlag, nullptr, nullptr, true, true, kScanRetries); code != 0) {
        LOG_WARN("BackupStagingVolume::scanVolume Failed discovering the staging luns, err %d\n", code);
        return kStagingDiskNotVisible;
    }
    for (const LunScanRecord& scan : scans) {
        LOG_INFO("lunDesc.lunIdType %d", scan.lun.lunIdType);
        LOG_INFO("lunDesc.lunLocalId %s", scan.lun.lunLocalId);
        LOG_INFO("lunDesc.lunId %s", scan.lun.lunId);
        for (const std::string& address : scan.lun.scsiAddrs)
            LOG_INFO("lunDesc.scsiAddrs %s", address);
    }
    // Results are matched to disks by LUN id and not by position, because skipped disks have no
    // scan record. With disks A, NAS and B there are two records, and B's is the second. For a KVM
    // volume prepareVolume later takes the first disk's name as the volume's id.
    for (StagingDiskDetails& disk : disks) {
        for (const LunScanRecord& scan : scans) {
            if (disk.getStagingLun().empty() || scan.lun.lunId != disk.getStagingLun())
                continue;
            disk.setDiskName(scan.name);
            LOG_INFO("BackupStagingVolume::scanVolume Found staging lun %s, disk %s\n", scan.lun.lunId, scan.name);
            break;
        }
    }
    return 0;
}

// Prepares a share instead of a disk: it checks that the host can reach the share and writes the
// volume's metadata itself. Needs at least one staging disk, which prepareVolume has checked
// before the call; only the first disk is read.
int BackupStagingVolume::prepareNfsVolume()
{
    StagingDiskDetails& disk = details_.getStagingDisks().front();
    std::shared_ptr<NasMountReq> request = disk.getNasMountReq();
    if (!request) {
        // The appliance named an NFS staging volume without its share: nothing to mount, nothing to stage on.
        LOG_WARN("BackupStagingVolume::prepareVolume NFS staging volume %s has no NAS share, returning EINVAL\n",
                 details_.getUuid());
        return kInvalidArgument;
    }
    // For a share the volume's id is its share specification, the same text that goes into the
    // metadata as volName.
    uuid_ = request->getShareSpec();
    LOG_INFO("BackupStagingVolume::prepareVolume Using NAS mountpoint %s for %s, volUuid_ %s\n", disk.getNasSharePath(),
             details_.getUuid(), uuid_);
    // With this flag set, exportVolume leaves the volume alone.
    setNasStaging(true);
    setNasMountReq(request.get());

    // Both checks come before the metadata is built, so a host without a usable client or server
    // leaves metadata_ as it was. Their codes go to the caller unchanged.
    OsdepVdsManager* manager = getVdsManager();
    if (int answer = manager->checkNasClient(); answer != 0)
        return answer;
    if (int code = manager->checkNasMountPoint(request->getServerName()); code != 0)
        return code;
    NFSMountReq nfs;
    nfs.readMountProps(*request);
    std::string options = nfs.getMountOptionsStr();
    if (details_.getOracleStaging()) {
        // Database files on NFS need the attribute cache off.
        replaceAll(options, ",ac,", ",");
        options += ",noac";
    }
    XmlCommand element("logicalVolume");
    element.setBoolAttribute("nasStaging", true);
    element.setAttribute("volName", request->getShareSpec());
    element.setAttribute("mountOptions", options);
    element.setAttribute("fsType", "nfs");
    element.addChild(request->writeXml());
    metadata_ = element.toDocument();
    return 0;
}

// Keeps the stored file system properties and the volume's metadata in step. prepareVolume calls
// it only after the manager has succeeded, so a failed step does not record a file system that is
// not there.
void BackupStagingVolume::adoptFsProp(const FsProp& prop)
{
    setFsProp(prop);
    updateCurrentVolMetadata(prop);
}

// Gets a partition for the volume, settles which file system it should have, then converts,
// extends or formats as needed. A failed conversion or extension falls back to formatting, so of
// these three only a failed format fails the call. A volume without staging disks succeeds
// untouched.
int BackupStagingVolume::prepareVolume(bool fixUnaligned)
{
    std::vector<StagingDiskDetails>& disks = details_.getStagingDisks();
    if (disks.empty()) {
        LOG_INFO("BackupStagingVolume::prepareVolume staging disks are not initialized, prepare volume is a N/A\n");
        return 0;
    }
    if (details_.getNfsStaging())
        return prepareNfsVolume();

    const std::string detailsUuid = details_.getUuid();
    LOG_INFO("BackupStagingVolume::prepareVolume: preparing volume %s\n", detailsUuid);
    LOG_INFO("BackupStagingVolume::prepareVolume: Fetching volume partition for volume uuid %s, size %Q\n", detailsUuid,
             details_.getDataSize());
    // The manager answers the partition request through these three flags; the steps below can
    // still raise format.
    bool format = false;
    bool extend = false;
    bool convert = false;
    // A working copy: fsProp_ keeps describing the present file system until adoptFsProp replaces
    // it, and the comparison and log lines below rely on that.
    FsProp target = fsProp_;

    // Has to be set before the partition is fetched, because the manager is handed details_ in
    // that call.
    if (disks.size() == 1 && target.fsType == kZfsType)
        details_.setZpoolEnabled(true);
    // A KVM volume is used as a whole disk: it leaves here before any partition or file system is
    // made, and its id is the disk's name. One id can name only one disk, hence the refusal of
    // several.
    if (target.fsType == kKvmType) {
        if (disks.size() != 1) {
            LOG_WARN("BackupStagingVolume::prepareVolume: Found %u disks in staging volume while expecting 1 disk",
                     static_cast<unsigned>(disks.size()));
            return kMultidiskNotSupported;
        }
        uuid_ = disks.front().getDiskName();
        LOG_INFO("BackupStagingVolume::prepareVolume: volume %s is a KVM volume\n", uuid_);
        return 0;
    }

    OsdepVdsManager* manager = getVdsManager();
    int code = 0;
    if (isMarked()) {
        code = manager->fetchPartitionBootableVolume(details_, PartitionRequest(), uuid_, additionalEntities_,
                                                     fixUnaligned, format, extend, convert, 0, std::string());
    } else {
        code = manager->fetchPartition(details_, PartitionRequest(), uuid_, fixUnaligned, format, extend, convert, 0,
                                       std::string());
    }
    // On failure nothing has been formatted by this method yet, and the manager's code goes out as
    // it is.
    if (code != 0) {
        LOG_WARN("BackupStagingVolume::prepareVolume: Failed to fetch partition for staging volume %s\n", detailsUuid);
        return code;
    }

    // The first branch wins over a requested type, since the next test leaves out a chosen zpool.
    // In the second branch the type is cleared: with ext4 present and xfs requested, the next test
    // then sets xfs and formats; with ext4 present and nothing requested, the type stays empty and
    // format is not raised here.
    if (details_.getZpoolChosen()) {
        target.fsType = "nas";
    } else if (details_.getOracleStaging() && !details_.getAsmEnabled() && fsProp_.fsType != requestedFsType_) {
        target.fsType.clear();
    }
    // A requested type other than the target's cannot be had by extending, so it forces a new file
    // system: ext3 present and ext4 requested gives target ext4 and format true. With no requested
    // type the target stays as settled above.
    if (!requestedFsType_.empty() && !details_.getAsmEnabled() && !details_.getZpoolChosen() &&
        target.fsType != requestedFsType_) {
        target.fsType = requestedFsType_;
        format = true;
    }

    // A failure here is not returned. It raises format, which also keeps the extension below from
    // running on a file system about to be replaced.
    if (convert) {
        if (int converted = manager->convertFS(uuid_, detailsUuid, details_); converted != 0) {
            LOG_WARN("BackupStagingVolume::prepareVolume: Failed to convert filesystem on staging volume %s, err %d\n",
                     detailsUuid, converted);
            LOG_WARN("BackupStagingVolume::prepareVolume: Continuing with mkfs on the the extended volume\n");
            format = true;
        } else {
            LOG_INFO("BackupStagingVolume::prepareVolume: Successfully converted filesystem for volume uuid %s (old "
                     "%s new %s)\n",
                     uuid_, fsProp_.fsType, target.fsType);
            adoptFsProp(target);
        }
    }
    // Extending a file system that is to be made anew would be wasted work, so a pending format
    // skips this step.
    if (extend && !format) {
        LOG_INFO("BackupStagingVolume::prepareVolume: Extending filesystem for volume uuid %s, fstype %s\n", uuid_,
                 target.fsType);
        if (int extended = manager->extendFS(uuid_, extensionLabel(protectableEntities_), detailsUuid, target);
            extended != 0) {
            LOG_WARN("BackupStagingVolume::prepareVolume: Failed to extend filesystem on staging volume %s, err %d\n",
                     detailsUuid, extended);
            LOG_WARN("BackupStagingVolume::prepareVolume: Continuing with mkfs on the the extended volume\n");
            format = true;
        } else {
            LOG_INFO("BackupStagingVolume::prepareVolume: Successfully extended filesystem %s for volume uuid %s\n",
                     target.fsType, uuid_);
            adoptFsProp(target);
        }
    }

    // On a raw block device format can be raised too, for instance by a failed extension; still no
    // file system is made and the call goes on to succeed.
    if (format && !details_.getRawBlockDevice()) {
        LOG_INFO("BackupStagingVolume::prepareVolume: Creating filesystem for volume uuid %s, fstype %s\n", uuid_,
                 target.fsType);
        // Receives the properties of the file system as the manager made it; these, and not the
        // wanted ones in target, are adopted below.
        FsProp made;
        if (int formatCode = manager->makeFS(uuid_, formatLabel(protectableEntities_), target, made); formatCode != 0) {
            LOG_WARN("BackupStagingVolume::prepareVolume: Failed make %s filesystem on staging volume %s, err %d\n",
                     target.fsType, detailsUuid, formatCode);
            // The code 5617 stays 5617, while another failure, say 12, becomes 5047; the original
            // number is in the log line above.
            int result = formatCode == kFormatRefused ? kFormatRefused : kFormatFailed;
            LOG_WARN("BackupStagingVolume::prepareVolume: Failed preparing staging volume %s, err %d\n", detailsUuid,
                     result);
            return result;
        }
        LOG_INFO("BackupStagingVolume::prepareVolume: Successfully Created filesystem %s for volume uuid %s\n",
                 made.fsType, uuid_);
        adoptFsProp(made);
    } else if (details_.getRawBlockDevice()) {
        LOG_INFO("BackupStagingVolume::prepareVolume: Skipping FS creation, because use of raw block device is "
                 "specified in staging volume details for volume %s",
                 uuid_);
    }
    // The flags are recorded only on this path; the returns above leave the earlier values. When
    // an extension failed and formatting took its place, both the mkfs and the extend flag are
    // true.
    details_.setMkfs(format);
    details_.setExtendFs(extend);
    details_.setConvertFs(false);
    return 0;
}

// Must run while the volume is still mounted and after uuid_ has been set. If the query fails, the
// free space recorded earlier stays and the manager's code is returned.
int BackupStagingVolume::prepareUnmountVolume()
{
    LOG_WARN("BackupStagingVolume::prepareUnmountVolume: Enter for %s\n", uuid_);
    uint64_t freeBytes = 0;
    if (int code = getVdsManager()->queryVolumeFreeSpace(uuid_, freeBytes); code != 0)
        return code;
    details_.setFreeSpace(freeBytes);
    return 0;
}

// A share, or a volume that was never given an id, has nothing to export and answers 0, so it does
// not stop a group export that ends at the first failure.
int BackupStagingVolume::exportVolume()
{
    if (isNasStaging())
        return 0;
    if (uuid_.empty()) {
        LOG_INFO("BackupStagingVolume::exportVolume LUN uuid is not initialized, prepare volume is a N/A\n");
        return 0;
    }
    LOG_INFO("BackupStagingVolume::exportVolume: preparing volume %s\n", uuid_);
    int code = getVdsManager()->exportVolume(uuid_);
    if (code != 0)
        LOG_INFO("%s: exportVolume failed for %s, err %d", "BackupStagingVolume::exportVolume", uuid_, code);
    return code;
}

// Carries on after a failure so that as much as possible is taken off the host, and reports at the
// end. The volume goes first and its LUNs after it, since the volume lies on them.
int BackupStagingVolume::removeVolume()
{
    OsdepVdsManager* manager = getVdsManager();
    bool failed = false;
    if (manager->removeVolume(getCurrentVolMetadata()) != 0) {
        LOG_WARN("BackupStagingVolume::removeVolume Failed removing staging volume with uuid %s\n", uuid_);
        failed = true;
    }
    std::vector<StagingDiskDetails>& disks = details_.getStagingDisks();
    if (disks.empty()) {
        LOG_INFO("BackupStagingVolume::removeVolume staging disks are not initialized, remove volume is a N/A\n");
        // A volume that could not be removed is still there, LUNs or not.
        return failed ? kLunRemovalFailed : 0;
    }
    std::vector<LunDescriptor> luns;
    for (const StagingDiskDetails& disk : disks) {
        if (disk.getStagingLun().empty()) {
            LOG_INFO("BackupStagingVolume::removeVolume Skipping removing empty lun for staging disk with uuid %s\n",
                     disk.getCompUuid());
            continue;
        }
        LOG_INFO("BackupStagingVolume::removeVolume removing stale devices for the staging lun %s\n",
                 disk.getStagingLun());
        luns.push_back(lunDescriptorOf(disk));
    }
    // Without the lock the LUNs stay on the host, so this counts as a failed removal and not as a
    // skipped step.
    if (manager->lockDeviceManager() != 0) {
        failed = true;
    } else {
        // The list can be empty when each disk had an empty LUN; the manager is called all the
        // same. The unlock below has to run whether or not the removal succeeded, so the failure
        // is only noted.
        if (manager->removeLun(luns, &getMevSanPorts(), true, false, false) != 0)
            failed = true;
        manager->unlockDeviceManager();
    }
    return failed ? kLunRemovalFailed : 0;
}
