/*
 * Stops, verifies and flushes the driver's tracking by opening tracked files through
 * SendFileControl and then watching what the driver reports. VerifyFileTracking and
 * SynchronizeWithDriver send their request first and then poll time stamps, resting in pause
 * between looks. Their limits come from SyncTimeout, in seconds, and are measured on FILETIME
 * values. The waits hold no lock of the tracked-file list.
 */
#include "hostagents/filterdriver/src/service/tracking_control.h"

#include "hostagents/filterdriver/src/service/bitmap_store.h"
#include "hostagents/filterdriver/src/service/driver_port.h"
#include "hostagents/filterdriver/src/service/service_config.h"
#include "hostagents/filterdriver/src/service/service_log.h"
#include "hostagents/filterdriver/src/service/tracked_file_list.h"
#include "hostagents/platform/clock.h"
#include "hostagents/platform/handle.h"
#include "hostagents/platform/system_time.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/zurozira/core/system_error.h"

#include <algorithm>
#include <chrono>

namespace ebr {

namespace {

// A FILETIME counts steps of 100 nanoseconds.
constexpr uint64_t kFileTimeTicksPerSecond = 10000000;
constexpr std::chrono::milliseconds kFirstInterval{50};
constexpr std::chrono::milliseconds kLongestInterval{5000};

// The open's result means the file or its volume is no longer there: nothing is left to tell the driver.
bool isGone(uint32_t openResult)
{
    return openResult == platform::ERROR_FILE_NOT_FOUND || openResult == platform::ERROR_PATH_NOT_FOUND ||
           openResult == platform::ERROR_NOT_READY;
}

// Whole seconds from one FILETIME to a later one; 0 when it is not later.
uint64_t secondsBetween(uint64_t from, uint64_t to) { return to > from ? (to - from) / kFileTimeTicksPerSecond : 0; }

// One pause of a wait: true when it ran out, false when the service is stopping (or cannot be waited for).
bool pause(std::chrono::milliseconds& interval)
{
    const int shutdown = platform::fdFromHandle(ServiceThreadShutdownEvent());
    const int woken = platform::clock().waitReadable(&shutdown, 1, interval);
    // Doubled for the next call: 50, 100, 200, 400, 800, 1600, 3200 ms, then 5000 from there on.
    interval = std::min(interval * 2, kLongestInterval);
    return woken == platform::Clock::kWaitTimedOut;
}

} // namespace

uint32_t StopTrackingFile(const std::wstring& path, const GUID& volumeGuid, uint64_t fileId)
{
    // A removal that cannot be saved leaves the file tracked, by the driver and the next start alike: its bitmaps
    // stay with it.
    if (const uint32_t removed = RemoveTrackedFile(path, volumeGuid)) {
        LogMessage(kGeneralError,
                   "StopTracking: %s stays tracked: the tracked file list cannot be saved without it (%u)\n", path,
                   removed);
        return removed;
    }
    // The file is off the saved list from here on, so its bitmaps go whatever the open below
    // returns.
    NotifyTrackingChanged();
    DeleteBitmapsForFile(volumeGuid, fileId);
    const uint32_t opened = SendFileControl(path, 0);
    if (opened == 0 || isGone(opened))
        return 0;
    LogMessage(kDriverCommError, "Failed to open FileId 0x%016I64x to force tracking to stop\n", fileId);
    return opened;
}

uint32_t VerifyFileTracking(const std::wstring& path, const GUID& volumeGuid, uint64_t fileId)
{
    // Taken before the control is sent, so that a stamp caused by the driver's answer is not older
    // than this.
    const uint64_t start = platform::getSystemTimeAsFileTime();
    const uint32_t sent = SendFileControl(path, kVerifyControlCode);
    if (isGone(sent))
        return 0;
    if (sent != 0)
        return sent;
    std::chrono::milliseconds interval = kFirstInterval;
    while (!AreBitmapsVerifiedSince(volumeGuid, fileId, start)) {
        // A negative timeout counts as 0; cast as it is, it would become a huge unsigned number.
        const uint64_t timeout = static_cast<uint64_t>(std::max<int64_t>(SyncTimeout(), 0));
        // Whole seconds are compared: with a timeout of 30, a wait of 30.9 seconds counts as 30
        // and goes on, and one of 31 ends.
        if (secondsBetween(start, platform::getSystemTimeAsFileTime()) > timeout) {
            LogMessage(kDriverCommError, "Verifying file tracking didn't receive any events after %I64u seconds\n",
                       timeout);
            return kErrorTimeout;
        }
        if (!pause(interval)) {
            LogMessage(kDriverCommInfo, "Verify file is tracked aborting due to service shutdown\n");
            return kErrorShutdownInProgress;
        }
    }
    return 0;
}

uint32_t SynchronizeWithDriver(uint64_t targetTime)
{
    // The list is a copy, so files may be added or removed during the opens. A failed open is
    // logged and the others still follow.
    for (const TrackedFile& file : ListTrackedFiles()) {
        const uint32_t opened = SendFileControl(file.Path, 0);
        if (opened != 0 && !isGone(opened)) {
            SystemError error(static_cast<int32_t>(opened));
            LogMessage(kDriverCommError, "Failed to open %s to flush filter driver state: %hs\n", file.Path, error);
        }
    }
    const uint64_t sendTime = platform::getSystemTimeAsFileTime();
    const int32_t sent = RequestMessageQueueSync();
    if (sent != 0) {
        LogMessage(kDriverCommError, "Failed to send sync message to driver: 0x%08x\n", static_cast<uint32_t>(sent));
        return static_cast<uint32_t>(sent);
    }
    const uint64_t timeout = static_cast<uint64_t>(std::max<int64_t>(SyncTimeout(), 0));
    uint64_t seen = LastMessageTime();
    uint64_t progress = platform::getSystemTimeAsFileTime();
    std::chrono::milliseconds interval = kFirstInterval;
    for (;;) {
        // Looked at before the limits, so a notification that came during the last pause still
        // counts.
        if (LastSyncNotificationTime() >= targetTime)
            return 0;
        const uint64_t latest = LastMessageTime();
        const uint64_t now = platform::getSystemTimeAsFileTime();
        // Without a new message the limit runs from the last progress, not from the start, so a
        // long queue may take longer than the timeout while messages keep coming.
        if (latest == seen) {
            if (secondsBetween(progress, now) > timeout) {
                LogMessage(kDriverCommError,
                           "Synchronize timed out because no messages arrived from the driver for %I64u seconds\n",
                           timeout);
                return kErrorTimeout;
            }
        } else if (secondsBetween(sendTime, latest) > timeout) {
            // Messages arrive, but this one was stamped too long after the sync was sent. With a
            // timeout of 60, a stamp 61 seconds after sendTime ends the wait; an earlier one, even
            // from before sendTime (counted as 0), is progress.
            LogMessage(kDriverCommError,
                       "Synchronize timed out because messages created %I64u seconds after the sync event was sent "
                       "have arrived\n",
                       timeout);
            return kErrorTimeout;
        } else {
            progress = now;
            seen = latest;
        }
        if (!pause(interval)) {
            LogMessage(kDriverCommInfo, "Synchronize aborting due to service shutdown\n");
            return kErrorShutdownInProgress;
        }
    }
}

} // namespace ebr
