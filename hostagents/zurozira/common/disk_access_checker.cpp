/*
 * Tests whether a disk path can be listed, trying up to three times; the entries found are
 * discarded, as only success counts.
 */
#include "hostagents/zurozira/common/disk_access_checker.h"

#include "hostagents/platform/clock.h"
#include "hostagents/platform/files.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "rux/common/utils/encoding.h"

#include <vector>

namespace {

constexpr int kAttempts = 3;
constexpr int64_t kPauseMs = 5000;

} // namespace

bool DiskAccessChecker::check()
{
    const std::string path = wideToUtf8(toWString(path_));
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        std::vector<platform::FolderEntry> entries;
        if (platform::files().listFolder(path, entries))
            return true;
        // Saved at once and set again after the pause, because logging and sleeping may change the
        // last error; after false the caller can read the listing's own error.
        const uint32_t error = platform::getLastError();
        LOG_WARN("Error when enumerating files on %s: %s\n", path_, SystemError(static_cast<int32_t>(error)));
        platform::sleepMs(kPauseMs);
        platform::setLastError(error);
    }
    return false;
}
