// The auxiliary system volumes of a bootable host's volume sets (the system-reserved volume of an MBR disk, the EFI
// system partition of a GPT disk), copied after the staging volumes, all at once and polled as they are.
#include "hostagents/zurozira/vss/backup/vss_oob_app_backup_handler.h"

#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/model/backup_volume_set.h"
#include "hostagents/zurozira/model/records/aux_volume_details.h"
#include "hostagents/zurozira/syncers/aux_volume_syncer.h"
#include "hostagents/zurozira/syncers/system_volume_gpt_aux_volume_syncer.h"
#include "hostagents/zurozira/vss/backup/vss_backup_service.h"

namespace {

constexpr int32_t kMbrSystemVolume = 1;
constexpr int32_t kEfiSystemPartition = 2;

} // namespace

std::unique_ptr<AuxVolumeSyncer> VssOOBAppBackupHandler::makeAuxSyncer(const AuxVolumeDetails& record)
{
    // The record holds the live volume as its disk and, as its volume, where it goes.
    if (record.getKind() == kMbrSystemVolume)
        return std::make_unique<SystemVolumeMBRAuxVolumeSyncer>(record.getDisk(), record.getVolume(), requestor,
                                                                service->getSession(),
                                                                service->getStagingDiskMountPoint());
    if (record.getKind() == kEfiSystemPartition)
        return std::make_unique<SystemVolumeGPTAuxVolumeSyncer>(record.getDisk(), record.getVolume(), requestor,
                                                                service->getSession(),
                                                                service->getStagingDiskMountPoint());
    return nullptr;
}

int VssOOBAppBackupHandler::syncAuxVolume(ExecutionResult& result)
{
    int code = 0;
    std::vector<std::unique_ptr<AuxVolumeSyncer>> tasks;
    for (const std::shared_ptr<BackupVolumeSet>& volumeSet : service->getVolumeSets()) {
        if (code != 0)
            break;
        if (!volumeSet)
            continue;
        LOG_DEBUG("Syncing aux volumes of volume set with uuid %s ", volumeSet->getUuid());
        for (const std::shared_ptr<AuxVolumeDetails>& record : volumeSet->getAdditionalEntities()) {
            if (!record)
                continue;
            LOG_DEBUG("syncAuxVolume: Need to sysn %s of type %d to %s", record->getDisk(), record->getKind(),
                      record->getVolume());
            std::unique_ptr<AuxVolumeSyncer> task = makeAuxSyncer(*record);
            // A system volume that cannot be copied fails the job rather than leave a backup that does not boot.
            if (!task) {
                LOG_WARN("syncAuxVolume: %s is an auxiliary volume of unknown type %d and cannot be copied",
                         record->getDisk(), record->getKind());
                code = kStepNotAvailable;
                break;
            }
            if (int started = task->open()) {
                LOG_WARN("Failed syncing volumes, err %d ", started);
                code = started;
                break;
            }
            tasks.push_back(std::move(task));
        }
    }
    if (code == 0) {
        std::vector<PolledCopy> copies;
        for (const std::unique_ptr<AuxVolumeSyncer>& task : tasks)
            copies.push_back({[&task] { return task->getExecutionResult(); }, "auxiliary volume " + task->getSourceVolume()});
        code = pollCopies(result, copies, "VssOOBAppBackupHandler::syncAuxVolume", "syncAuxVolume");
    }
    if (code != 0)
        for (const std::unique_ptr<AuxVolumeSyncer>& task : tasks)
            task->requestStop();
    for (const std::unique_ptr<AuxVolumeSyncer>& task : tasks)
        task->wait();
    for (std::unique_ptr<AuxVolumeSyncer>& task : tasks) {
        addCopyFigures(task->getBytesCopied(), task->getFileList(), task->getApplicationSize(),
                       task->getApplicationReservedSize());
        task.reset();
    }
    return code;
}
