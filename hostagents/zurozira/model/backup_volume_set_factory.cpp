/*
 * Guards one installed maker function with a mutex and runs a copy of it after unlocking, so that
 * a maker may itself call these functions without deadlock.
 */
#include "hostagents/zurozira/model/backup_volume_set_factory.h"

#include <mutex>

namespace {

std::mutex makerMutex;
BackupVolumeSetMaker installedMaker;

} // namespace

std::shared_ptr<BackupVolumeSet> makeBackupVolumeSet()
{
    BackupVolumeSetMaker maker;
    {
        std::lock_guard<std::mutex> lock(makerMutex);
        maker = installedMaker;
    }
    return maker ? maker() : nullptr;
}

void setBackupVolumeSetMaker(BackupVolumeSetMaker maker)
{
    std::lock_guard<std::mutex> lock(makerMutex);
    installedMaker = std::move(maker);
}
