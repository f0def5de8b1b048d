#pragma once
// One shadow-copy set of the volumes the scanner is about to read, so that every volume is scanned as it was at one
// instant. A requestor of its own: a full backup in the backup context, whose snapshots end when the caller lets go
// of the backup-components object it is handed.
#include "hostagents/platform/vss_service.h"

#include <memory>
#include <string>
#include <vector>

// Snapshots every volume (C:, D:\, \\?\Volume{...}\, a mount folder), in order. True when each has one: the device
// list is replaced by the snapshots' device names, in volume order, and the caller holds the set until it resets
// the object. False, after one WARN line naming the failed call, with neither output changed and no snapshot left.
bool createFsSnapshots(const std::vector<std::wstring>& volumes, std::vector<std::wstring>& snapshotDevices,
                       std::shared_ptr<platform::VssBackupComponents>& backupComponents);
