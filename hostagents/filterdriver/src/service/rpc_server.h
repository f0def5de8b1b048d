#pragma once
// The service's side of its RPC interface: the procedures over the bitmap store, the tracked-file list and the
// driver port, and the server that serves them on the interface's local socket while the service runs.
#include "hostagents/platform/activity_monitor_procedures.h"
#include "hostagents/platform/guid.h"

#include <cstdint>
#include <string>

namespace ebr {

// The service's procedures (one object for the life of the process).
platform::ActivityMonitorProcedures& ServiceProcedures();

// What StartTracking and StartTracking2 share once the file's identity and size are known: 0, 122 for a file under
// 4096 bytes, 87 for a block size that makes no bitmap, 170 (ERROR_BUSY) while another start or stop of the file is
// in progress, 1627 while the tracked-file list did not load, 1 when the bitmap cannot be made, or the verification's
// error.
uint32_t StartTrackingCommon(const std::wstring& path, const GUID& volumeGuid, uint64_t fileId, uint64_t fileSize,
                             uint32_t blockSize, platform::activity_monitor_wire::BitmapInfo& info);

// Sets the server up, reporting each step to the service control manager, listens and returns only once
// StopRpcServer has stopped it, or when the set-up gave up (the socket closed again). A stop that came during the
// set-up ends it before listening.
void StartRpcServer();
// Marks the server stopped without waiting: a set-up in progress ends before it listens, and StartRpcServer returns.
void RequestRpcServerStop();
// Stops listening and waits for the calls in progress to end: once it returns no procedure runs any more.
void StopRpcServer();
// Whether StopRpcServer ran since the last ResetRpcServer.
bool RpcServerStopRequested();
// Forgets an earlier stop, so that the next StartRpcServer serves. A process starts the service once: a stop
// requested before or during its start holds; tests call this between runs.
void ResetRpcServer();
// Enumeration cursors that clients hold now, for tests.
size_t OpenRpcCursors();

} // namespace ebr
