// What the backup of one database consists of: a single staging volume, named after the database, that receives
// all of it, whatever its storage. The components say where the source lies: its ASM disk groups and Oracle home,
// or the volumes of its datafiles.
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "hostagents/zurozira/model/backup_staging_volume.h"
#include "hostagents/zurozira/model/backup_volume_set_factory.h"
#include "hostagents/zurozira/model/fileset_desc.h"
#include "hostagents/zurozira/model/physical_component.h"
#include "hostagents/zurozira/oracle/oracle_backup_mgr.h"
#include "hostagents/zurozira/oracle/oracle_host_probes.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace {

// 50 GiB is itself a multiple of the sector size, so rounding a disk size down after this minimum
// is applied cannot take it below the minimum.
constexpr uint64_t kMinimumStagingDisk = 50ull << 30;
constexpr uint64_t kSector = 512;

const char* movementName(int32_t mode)
{
    if (mode == OracleBackupMgr::kModeOutOfBand)
        return "OUTOFBAND";
    if (mode == OracleBackupMgr::kModeInBand)
        return "INBAND";
    return "UNKNOWN";
}

} // namespace

// Only builds the component; the callers run initialize() themselves and decide what a failure
// means. The name is also what the fileset is made from, so it must be the path, disk group or
// volume uuid itself and not a label.
std::shared_ptr<PhysicalComponent> OracleBackupMgr::makeComponent(const std::string& name,
                                                                  const std::string& displayName,
                                                                  const std::string& type,
                                                                  const std::string& description)
{
    auto fileset = std::make_shared<FilesetDesc>(name, "*", true, true);
    return std::make_shared<PhysicalComponent>(name, displayName, type, description, 0, 0, fileset);
}

// Builds one volume set with one staging volume and adds it to the manager's list, which
// syncStagingVolumes later walks. Components come first, then the size, then the live volume
// group.
int32_t OracleBackupMgr::identifyBackupTargets(ExecutionResult&, ConfigFileTable)
{
    LOG_INFO("OracleBackupMgr.identifyBackupTargets: DATAMOVEMENT=%s", movementName(getDataMovementMode()));
    const std::string name = instance_->getName();
    std::shared_ptr<BackupVolumeSet> volumeSet = makeBackupVolumeSet();
    if (!volumeSet)
        return fail(kErrorProtect, "No backup volume set can be made in this process");
    volumeSet->setUuid(name);
    LOG_INFO("OracleBackupMgr.identifyBackupTargets-getSingleOOBStagingDisk for %s", name);

    auto volume = std::make_shared<BackupStagingVolume>();
    volume->addProtectableEntity(instance_);
    volume->initUuid(instance_);
    volume->setRequestedFsType(getStagingFsType());
    // The disk group path has no failure code, because it can fall back to the Oracle home. The
    // datafile path has no such fallback and can end the step.
    if (instance_->isAsmInstance || isDiskgroupTarget()) {
        addDiskgroupComponents(*volume);
    } else if (const int32_t code = addDatafileVolumeComponents(*volume); code != 0) {
        return code;
    }

    sizeStagingVolume(*volume);
    volumeSet->addStagingVolume(volume);
    volumeSet->setUuid(name);
    if (const int code = volumeSet->initializeLiveVolumeGroup(); code != 0) {
        LOG_INFO("BackupService.Oracle: adding staging volume, failed to initialize volume set %s ", name);
        return fail(code, "Failed to initialize the volume set of " + name);
    }
    // Added last, so a set whose components or volume group failed never reaches the list.
    getVolumeSets().push_back(volumeSet);
    LOG_INFO("OracleBackupMgr.identifyBackupTargets: added staging volume ");
    return 0;
}

// Describes the source by its disk groups, with the Oracle home as the fallback. The home
// component is made even when it is not added to the instance, since the staging volume takes its
// file system properties from it.
void OracleBackupMgr::addDiskgroupComponents(BackupStagingVolume& volume)
{
    std::string home;
    if (readOracleHomeFile(instance_->getName(), home) != 0 || home.empty())
        home = getInstallDir();
    uint64_t size = 0;
    uint64_t freeBytes = 0;
    OsdepVdsManager* disks = getVdsManager();
    // Neither size is used afterwards; the call serves to find out whether the home can be
    // measured. If it cannot, or there is no disk manager, the install directory replaces it.
    if (!disks || disks->computeSize(home, size, &freeBytes) != 0)
        home = getInstallDir();
    const std::shared_ptr<PhysicalComponent> homeComponent = makeComponent(home, "", "", "");
    homeComponent->initialize();
    volume.initFSProp(homeComponent);
    volume.setAsmEnabled(true);

    std::string compatibility;
    if (instance_->getAsmDatabaseCompatibility(compatibility) != 0)
        LOG_INFO("OracleBackupMgr.identifyBackupTargets: Failed to find database version compatibility");
    else
        volume.setDatabaseCompatibility(compatibility);
    volume.setAsmCompatibility(getAsmCompatibility());

    // When the flag is already set, the disk groups are not looked at and the home alone is added
    // below.
    if (!isForceOOB()) {
        instance_->processDiskgroups();
        LOG_INFO("OracleBackupMgr.identifyBackupTargets: asm instance");
        for (const std::string& diskgroup : instance_->diskgroupNames) {
            LOG_INFO("OracleBackupMgr.identifyBackupTargets: asm instance, processing diskgroup details %s", diskgroup);
            const std::shared_ptr<PhysicalComponent> component =
                makeComponent(diskgroup, diskgroup, "Oracle", "Diskgroup");
            if (component->initialize() != 0) {
                // One disk group that cannot be resolved sends the whole database through the Oracle home's copy.
                LOG_INFO("OracleBackupMgr.identifyBackupTargets: error initializing PC %s", diskgroup);
                setForceOOB(true);
                continue;
            }
            instance_->addPhysicalComponent(component);
            volume.addProtectableEntity(component);
            LOG_INFO("OracleBackupMgr.identifyBackupTargets: asm instance.end-- %s", volume.getDetailsUuid());
        }
    }
    // Disk groups that did initialize stay in the list. With two groups of which the second fails,
    // the instance gets the first group and the home; with no group at all, it gets the home if it
    // has no other component.
    if (isForceOOB() || instance_->getPhysicalComponents().empty())
        instance_->addPhysicalComponent(homeComponent);
}

// Tolerates volumes that cannot be initialized as long as the instance ends up with a component.
// Each failure still sets the force flag, even when the method returns 0.
int32_t OracleBackupMgr::addDatafileVolumeComponents(BackupStagingVolume& volume)
{
    // The list is the instance's own: a second identification finds the volumes again rather than twice.
    instance_->getAffectedVolumeUuids().clear();
    instance_->processDevices();
    int32_t firstFailure = 0;
    for (const std::string& uuid : instance_->getAffectedVolumeUuids()) {
        LOG_INFO("OracleBackupMgr.identifyBackupTargets: affectedVolumeUuid : %s", uuid);
        const std::shared_ptr<PhysicalComponent> component = makeComponent(uuid, uuid, "Oracle", "Volume Uuid");
        if (const int code = component->initialize(); code != 0) {
            LOG_INFO("OracleBackupMgr.identifyBackupTargets: error initializing PC %s", uuid);
            setForceOOB(true);
            // The first code is kept for the case where nothing is left: failures of 7 and then 9
            // are reported as 7.
            if (firstFailure == 0)
                firstFailure = code;
            continue;
        }
        volume.addProtectableEntity(component);
        instance_->addPhysicalComponent(component);
    }
    if (instance_->getPhysicalComponents().empty()) {
        LOG_INFO("OracleBackupMgr.identifyBackupTargets: error initializing PCs");
        // A database none of whose volumes is known has nothing to copy: that is no success.
        if (firstFailure == 0)
            return fail(kErrorProtect, "No volume holding the files of " + instance_->getName() + " was found");
        return fail(firstFailure, "The volumes holding the files of " + instance_->getName() + " are not known");
    }
    // The first component supplies the staging volume's file system properties. front() needs a
    // list that is not empty, which the check above ensures.
    if (const int code = volume.initFSProp(instance_->getPhysicalComponents().front()); code != 0) {
        LOG_INFO("BackupService.Oracle: failed to add staging volume %s", volume.getDetailsUuid());
        return fail(code, "Failed to add the staging volume of " + instance_->getName());
    }
    return 0;
}

// Sets two sizes in bytes: the disk to provide and the part of it meant for data. The disk size is
// also kept on the instance, where an in-band sync reads it as the reserved size.
void OracleBackupMgr::sizeStagingVolume(BackupStagingVolume& volume)
{
    const uint64_t databaseSize = instance_->allocatedSize;
    const uint64_t requested = getStagingSize();
    // A request counts only if it is larger than the database. With a database of 200 GiB and a
    // request of 100 GiB, the instance's reserved size is taken instead.
    uint64_t disk = requested > databaseSize ? requested : instance_->reservedSize;
    disk = std::max(disk, kMinimumStagingDisk);
    disk -= disk % kSector;
    instance_->stagingDiskSize = disk;
    if (metadata_)
        metadata_->stagingDiskSize = disk;
    volume.setStagingSize(disk);

    uint64_t data = disk;
    // Without a request, data is the database plus a tenth, at most the disk: 100 GiB with 150 GiB
    // reserved gives 110 GiB, but with 105 GiB reserved it gives 105 GiB. Any other request, even
    // one too small to set the disk size, leaves data equal to the whole disk.
    if (requested == 0) {
        const uint64_t growth = databaseSize / 10;
        // Leaves room for both the growth and the rounding, so the sum cannot wrap; a database too
        // large for that keeps data at the disk size.
        if (databaseSize <= std::numeric_limits<uint64_t>::max() - growth - kSector) {
            data = databaseSize + growth;
            // Rounds up to a whole sector: 1000 has a remainder of 488, so 24 is added to reach
            // 1024. The outer remainder turns a full 512 into 0, so an aligned size does not grow.
            data += (kSector - data % kSector) % kSector;
        }
        data = std::min(data, disk);
    }
    volume.setDataSize(data);
}
