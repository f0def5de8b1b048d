#pragma once
// Coordination of the tracked-file list, the bitmap store and the driver: stopping the tracking of a file, making
// sure the driver tracks a file just added, and waiting until the driver has delivered what it recorded up to a
// time. The waits poll with growing pauses (50 ms doubling to 5 s) on the platform clock, end at once when the
// driver port's shutdown event is set, and give up SyncTimeout seconds after their last progress.
#include "hostagents/platform/guid.h"

#include <cstdint>
#include <string>

namespace ebr {

constexpr uint32_t kErrorTimeout = 1460;
constexpr uint32_t kErrorShutdownInProgress = 1115;

// 0, or the error of opening the file (list entry and bitmaps are gone either way); or the error of saving the list
// without the file, which then stays listed with its bitmaps.
uint32_t StopTrackingFile(const std::wstring& path, const GUID& volumeGuid, uint64_t fileId);
// 0 once the driver's Verify message stamped every bitmap of the file (or the file is gone); 1460; 1115; or the
// error of sending the verify control.
uint32_t VerifyFileTracking(const std::wstring& path, const GUID& volumeGuid, uint64_t fileId);
// 0 once a queue-sync notification stamped at or after the target (a FILETIME) arrived; 1460; 1115; or the HRESULT
// of the failed sync command.
uint32_t SynchronizeWithDriver(uint64_t targetTime);

} // namespace ebr
