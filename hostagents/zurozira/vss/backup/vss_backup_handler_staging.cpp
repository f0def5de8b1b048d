// The staging volume sets of a VSS application backup: which source volumes go onto staging volumes together and
// how large each staging volume must be. Volumes that one application spans, directly or through a chain of
// applications, fall into one set (disjoint sets, union by rank with path compression), so that the appliance
// snapshots them at one instant.
#include "hostagents/zurozira/vss/backup/vss_backup_handler.h"

#include "hostagents/zurozira/constants/vss_writer_names.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "hostagents/zurozira/model/backup_staging_volume.h"
#include "hostagents/zurozira/model/backup_volume_set.h"
#include "hostagents/zurozira/model/backup_volume_set_factory.h"
#include "hostagents/zurozira/model/fileset_desc.h"
#include "hostagents/zurozira/model/physical_component.h"
#include "hostagents/zurozira/model/vss_application.h"
#include "hostagents/zurozira/vss/backup/vss_backup_service.h"
#include "rux/common/utils/string_utils.h"

#include <boost/pending/disjoint_sets.hpp>
#include <boost/property_map/property_map.hpp>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr const char* kVssBackupHandlerStagingFileSystemType = "FileSystem";
// What a staging volume set answers when none can be made (the model installs the maker at start).
constexpr int kVssBackupHandlerStagingNoVolumeSet = -1;

using ApplicationList = VssBackupHandler::ApplicationList;

std::string joinNames(const ApplicationList& applications)
{
    std::string names;
    for (const std::shared_ptr<Application>& application : applications) {
        if (!names.empty())
            names += ", ";
        names += application->getName();
    }
    return names;
}

std::string joinTexts(const std::vector<std::string>& texts)
{
    std::string joined;
    for (const std::string& text : texts) {
        if (!joined.empty())
            joined += ", ";
        joined += text;
    }
    return joined;
}

// A volume's component: the whole partition below the path, under the name.
std::shared_ptr<PhysicalComponent> volumeComponent(const std::string& name, const std::string& path)
{
    auto fileset = std::make_shared<FilesetDesc>(path, "*", true, true);
    return std::make_shared<PhysicalComponent>(name, name, "vssvolume", "Volume uuid", 0, 0, fileset);
}

// Staging room for Hyper-V machines alone: their disks' bytes plus the overhead, in whole sectors.
uint64_t withOverhead(uint64_t total, int32_t percent)
{
    const uint64_t p = percent == 0 ? 100 : static_cast<uint64_t>(percent);
    return total + (total * p / 100) / 512 * 512;
}

// The machines' volume size the appliance expects: half a per cent more, with bits 0-8, 10 and 11 cleared.
uint64_t hyperVVolumeSize(uint64_t total)
{
    return total + (static_cast<uint64_t>(static_cast<double>(total) * 0.005) & ~static_cast<uint64_t>(0xDFF));
}

} // namespace

std::string VssBackupHandler::getVolumeMountPoint(const std::string& volume, const ApplicationList& applications)
{
    std::vector<std::string> mountPoints;
    OsdepVdsManager* manager = getVdsManager();
    if (!manager || manager->getVolumeMountPoints(volume, mountPoints) != 0 || mountPoints.empty())
        return std::string();
    if (applications.empty())
        return mountPoints.front();
    for (const std::shared_ptr<Application>& application : applications)
        if (application->getType() == kVssBackupHandlerStagingFileSystemType)
            return application->getName();
    for (const std::string& mountPoint : mountPoints) {
        std::vector<std::string> files;
        if (getApplicationFilesOnVolume(mountPoint, applications, files, false) && !files.empty())
            return mountPoint;
    }
    return mountPoints.front();
}

int VssBackupHandler::createStagingVolumeSetForRegularBackup()
{
    LOG_DEBUG("VssBackupHandler::createStagingVolumeSetForRegularBackup\n");
    OsdepVdsManager* manager = getVdsManager();
    const std::string systemVolume = manager ? manager->getSystemVolume() : std::string();
    const std::string bootVolume = manager ? manager->getBootVolume() : std::string();
    const bool systemState = service->isSystemStateRequested();
    const ApplicationList applications = service->getApplications();

    std::set<std::string> volumes;
    std::map<std::string, ApplicationList> volumeApplications;
    std::map<std::string, std::string> parent;
    std::map<std::string, int> rank;
    using ParentMap = boost::associative_property_map<std::map<std::string, std::string>>;
    using RankMap = boost::associative_property_map<std::map<std::string, int>>;
    ParentMap parentMap(parent);
    RankMap rankMap(rank);
    boost::disjoint_sets<RankMap, ParentMap> sets(rankMap, parentMap);

    for (const std::shared_ptr<Application>& application : applications) {
        const std::vector<std::string>& appVolumes = application->getVolumes();
        LOG_DEBUG("VssBackupHandler::createStagingVolumeSetForRegularBackup: found %d affected volumes for "
                  "application %s(type %s): %s",
                  static_cast<int>(appVolumes.size()), application->getName(), application->getType(),
                  joinTexts(appVolumes));
        for (const std::string& volume : appVolumes) {
            // The system state brings the boot volume; a separate system volume (the boot loader's) is not
            // copied as one of the applications' volumes.
            if (systemState && equalsNoCase(volume, systemVolume) && !equalsNoCase(systemVolume, bootVolume)) {
                LOG_DEBUG("VssBackupHandler::createStagingVolumeSetForRegularBackup: skipping system volume %s from "
                          "backup targets",
                          volume);
                continue;
            }
            volumeApplications[volume].push_back(application);
            if (volumes.insert(volume).second)
                sets.make_set(volume);
        }
    }
    // An application's volumes are joined through its first volume that was kept: joined only through its first
    // volume, one whose first volume was the skipped system volume would spread over sets of their own, which the
    // appliance does not snapshot at one instant.
    for (const std::shared_ptr<Application>& application : applications) {
        std::vector<std::string> kept;
        for (const std::string& volume : application->getVolumes())
            if (volumes.count(volume) != 0)
                kept.push_back(volume);
        for (size_t index = 1; index < kept.size(); ++index)
            sets.union_set(kept.front(), kept[index]);
    }
    int representatives = 0;
    for (const std::string& volume : volumes)
        if (sets.find_set(volume) == volume)
            ++representatives;
    LOG_DEBUG("Number of disjoint sets:%d", representatives);

    std::vector<std::string> orderedVolumes;
    for (const std::string& volume : volumes) {
        if (systemState && equalsNoCase(volume, bootVolume))
            orderedVolumes.insert(orderedVolumes.begin(), volume);
        else
            orderedVolumes.push_back(volume);
    }
    if (orderedVolumes.empty())
        return 0;
    for (const std::string& volume : orderedVolumes)
        LOG_DEBUG("disjoint set reprentative for %s is %s", volume, sets.find_set(volume));

    const int32_t overhead = service->getStagingDiskOverhead();
    for (const std::string& representative : orderedVolumes) {
        if (sets.find_set(representative) != representative)
            continue;
        const ApplicationList& setApplications = volumeApplications[representative];
        const std::string names = joinNames(setApplications);
        uint64_t maxSize = 0;
        for (const std::shared_ptr<Application>& application : setApplications)
            maxSize = std::max(maxSize, application->getStagingDiskSize());

        std::shared_ptr<BackupVolumeSet> volumeSet = makeBackupVolumeSet();
        if (!volumeSet) {
            LOG_ERROR("VssBackupHandler::createStagingVolumeSetForRegularBackup: Failed initializing backup staging "
                      "volume set object for %s, err %d ",
                      names, kVssBackupHandlerStagingNoVolumeSet);
            return kVssBackupHandlerStagingNoVolumeSet;
        }
        volumeSet->setUuid(names);
        LOG_DEBUG("VssBackupHandler::createStagingVolumeSetForRegularBackup: Initializing backup stagingvolset uuid "
                  "%s ",
                  names);

        for (const std::string& volume : orderedVolumes) {
            if (sets.find_set(volume) != representative)
                continue;
            const ApplicationList& volumeApps = volumeApplications[volume];
            std::string label = getVolumeMountPoint(volume, volumeApps);
            if (label.empty())
                label = volume;
            LOG_DEBUG("VssBackupHandler::createStagingVolumeSetForRegularBackup: Initializing backup staging volume "
                      "for %s ",
                      label);
            std::shared_ptr<PhysicalComponent> component = volumeComponent(label, label);
            if (int code = component->initialize(); code != 0) {
                LOG_ERROR("VssBackupHandler::createStagingVolumeSetForRegularBackup: Failed initializing physical "
                          "component object for %s, err %d ",
                          label, code);
                return code;
            }
            auto stagingVolume = std::make_shared<BackupStagingVolume>();
            stagingVolume->addProtectableEntity(component);
            if (systemState && !bootVolume.empty() && equalsNoCase(volume, bootVolume)) {
                LOG_INFO("VssBackupService::createStagingVolumeSetForRegularBackup: setting volume %s as boot volume",
                         volume);
                stagingVolume->setMarked();
            }
            uint64_t total = 0;
            bool hyperVOnly = true;
            for (const std::shared_ptr<Application>& application : volumeApps) {
                if (equalsNoCase(application->getType(), VssWriterNames::kHyperVWriter)) {
                    auto machine = std::dynamic_pointer_cast<VssApplication>(application);
                    const uint64_t size =
                        machine ? machine->computeHypervVmSize(volume, application->getBootVolumeSnapshot()) : 0;
                    total += size;
                    LOG_INFO("VssBackupService::identifyBackupTargets_Impl: for volume %s size %Q, total VHD size %Q",
                             volume, size, total);
                } else {
                    hyperVOnly = false;
                }
                stagingVolume->addProtectableEntity(application);
            }
            stagingVolume->setSizeGrowthPercent(overhead);
            int code = 0;
            if (maxSize != 0 || !hyperVOnly) {
                code = stagingVolume->initialize(maxSize);
            } else {
                code = stagingVolume->initialize(withOverhead(total, overhead));
                if (code == 0 && total != 0)
                    stagingVolume->setDataSize(hyperVVolumeSize(total));
            }
            if (code != 0) {
                LOG_ERROR("VssBackupHandler::createStagingVolumeSetForRegularBackup: Failed initializing backup "
                          "staging volume object for %s, err %d ",
                          label, code);
                return code;
            }
            // The source's mount points are not the staging volume's: as its mount targets they would have the
            // copy mount it over the live volume's letter (refused while the volume lives), and its unmount
            // release them from under the live volume. The catalog keeps them with the live volume.
            volumeSet->addStagingVolume(stagingVolume);
            LOG_DEBUG("VssBackupHandler::createStagingVolumeSetForRegularBackup: Successfully initialized backup "
                      "stagingvolume uuid %s size %Q/%Q for stagingvolset %s",
                      stagingVolume->getDetailsUuid(), stagingVolume->getDataSize(), stagingVolume->getStagingSize(),
                      names);
        }
        if (int code = volumeSet->initializeLiveVolumeGroup(); code != 0) {
            LOG_ERROR("VssBackupHandler::createStagingVolumeSetForRegularBackup: Failed initializing backup staging "
                      "volume set object for %s, err %d ",
                      volumeSet->getUuid(), code);
            return code;
        }
        LOG_DEBUG("VssBackupHandler::createStagingVolumeSetForRegularBackup: Successfully initialized backup "
                  "stagingvolset %s ",
                  volumeSet->getUuid());
        service->addVolumeSet(volumeSet);
    }
    return 0;
}

int VssBackupHandler::createStagingVolumeSetForConsolidatedBackup()
{
    LOG_INFO("VssBackupHandler::createStagingVolumeSetForConsolidatedBackup\n");
    const ApplicationList applications = service->getApplications();
    // A job always adds applications before its targets are identified; one without any has nothing to name
    // the consolidated volume after.
    if (applications.empty()) {
        LOG_ERROR("VssBackupHandler::createStagingVolumeSetForConsolidatedBackup: the job has no applications\n");
        return kVssBackupHandlerStagingNoVolumeSet;
    }
    const std::string name = applications.front()->getName() + "_Consolidated";
    // Named after the first application, on the volume of the agent's installation folder.
    std::shared_ptr<PhysicalComponent> component = volumeComponent(name, InstallationPaths::instance()->installDir);
    if (int code = component->initialize(); code != 0) {
        LOG_ERROR("VssBackupHandler::createStagingVolumeSetForConsolidatedBackup: Failed initializing physical "
                  "component object for %s, err %d ",
                  name, code);
        return code;
    }
    auto stagingVolume = std::make_shared<BackupStagingVolume>();
    stagingVolume->addProtectableEntity(component);
    for (const std::shared_ptr<Application>& application : applications)
        stagingVolume->addProtectableEntity(application);
    stagingVolume->setSizeGrowthPercent(service->getStagingDiskOverhead());
    stagingVolume->setDataSize(service->getStagingDiskSize());
    stagingVolume->setDetailsUuid(name);
    stagingVolume->initFSProp(component);
    const int initialized = stagingVolume->initialize(service->getStagingDiskSize());

    std::shared_ptr<BackupVolumeSet> volumeSet = makeBackupVolumeSet();
    if (!volumeSet)
        return kVssBackupHandlerStagingNoVolumeSet;
    volumeSet->addStagingVolume(stagingVolume);
    volumeSet->setUuid(name);
    const int code = volumeSet->initializeLiveVolumeGroup();
    service->addVolumeSet(volumeSet);
    return code != 0 ? code : initialized;
}
