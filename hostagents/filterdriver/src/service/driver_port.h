#pragma once
// The service's side of the minifilter driver's communication port: four service threads receive the driver's file
// events and hand them to the change recording; commands tell the driver of tracked-list changes, ask it to sync its
// message queue, and ask for its information; a private file-system control asks it to verify a tracked file.
// The driver's messages are outside input: each is checked for its length and magic before any field is read.
#include "hostagents/platform/guid.h"
#include "hostagents/platform/handle.h"

#include <cstdint>
#include <string>

namespace ebr {

constexpr uint32_t kDriverMessageMagic = 0x092ABB38;
constexpr uint32_t kDriverMessageMinimumSize = 80;
constexpr uint32_t kDriverReceiveBufferSize = 65536;
constexpr uint32_t kVerifyControlCode = 0x000937CF;
constexpr int kServiceThreadCount = 4;

enum DriverMessageType : uint16_t {
    kWriteMessage = 907,
    kQueueSyncNotificationMessage = 1193,
    kVerifyMessage = 1194,
    kOpenMessage = 1812,
    kCloseMessage = 2587,
    kSizeChangeMessage = 3286,
    kRenameMessage = 3840,
};

enum DriverCommandCode : uint8_t { kTrackingListChanged = 0, kQueueSync = 1, kDriverInfoCommand = 2 };
constexpr uint32_t kDriverCommandSize = 64;
constexpr uint32_t kDriverInfoSize = 48;

// 0; 1247 when already connected; the HRESULT of the failed port connection; or the error of a failed event or
// thread creation (everything made so far undone).
uint32_t ConnectToDriver();
// Ends the service threads and closes everything ConnectToDriver made. Never on a service thread.
void DisconnectFromDriver();
// What DisconnectFromDriver does first, callable on any thread at any time: the service threads end their loops and
// every wait on ServiceThreadShutdownEvent ends, until the next ConnectToDriver.
void InterruptDriverWaits();

// The commands: the HRESULT of sending them, logged when they fail (also while not connected).
int32_t NotifyTrackingChanged();
int32_t RequestMessageQueueSync();
// Writes the driver's information into the log: 0 or the command's HRESULT.
int32_t DumpDriverInfo();

// Opens the file for attributes and, for a code other than 0, sends it that control: 0, the open's error unchanged
// (without a message), or the control's normalised error (logged).
uint32_t SendFileControl(const std::wstring& path, uint32_t controlCode);

// Handles one received message of `size` bytes (the filter manager's header included), as a service thread does.
void HandleDriverMessage(const uint8_t* message, uint64_t size);

// The edges of the driver's gaps, the times when a change to a tracked file reaches no bitmap: odd from the start
// until the first connection and from a lost connection until a new one has been told the list, even in between.
// A bitmap made while it was odd, or while it moved, may have missed changes.
uint64_t DriverGapCount();

// Time stamps of the newest message and of the newest queue-sync notification handled; they only ever rise.
uint64_t LastMessageTime();
uint64_t LastSyncNotificationTime();
// Set by InterruptDriverWaits and DisconnectFromDriver, reset by ConnectToDriver: ends the waits of the tracking
// control. One event for the life of the process (null only when it could not be made), never closed.
platform::HANDLE ServiceThreadShutdownEvent();

// How many service threads run now, and how many messages they have handled in this process.
int RunningServiceThreads();
uint64_t HandledMessageCount();

// The connection state as at program start, for tests (after DisconnectFromDriver).
void ResetDriverPortForTesting();

} // namespace ebr
