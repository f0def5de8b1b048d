#pragma once
// Where the job services get new, empty backup volume sets. The model installs its maker; until one is installed
// no set can be made and the answer is null, so a caller fails its step instead of backing up nothing.
#include <functional>
#include <memory>

class BackupVolumeSet;

using BackupVolumeSetMaker = std::function<std::shared_ptr<BackupVolumeSet>()>;

std::shared_ptr<BackupVolumeSet> makeBackupVolumeSet();
// Installs the maker (an empty function removes it); process-wide.
void setBackupVolumeSetMaker(BackupVolumeSetMaker maker);
