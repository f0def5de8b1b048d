/*
 * Makes one directory on the target, then opens it again by handle to hand over the source's short
 * name. The paths and metadata come from the shared record in data, and a failure leaves as an
 * exception from throwItemFailure. The order matters: the open asks for an existing entry, so the
 * directory has to be made first, and the counter rises only after every step has succeeded.
 */
#include "hostagents/velmor/src/create_dir_work_item.h"

#include "hostagents/platform/clock.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/velmor/src/file.h"
#include "hostagents/velmor/src/producer_operations.h"
#include "hostagents/velmor/src/velmor_statistics.h"
#include "hostagents/velmor/src/work_item_data.h"
#include "hostagents/velmor/src/work_item_failure.h"
#include "hostagents/zurozira/core/file_utils.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

namespace {
constexpr const char* kCreateDirWorkItemSource = "src\\CreateDirWorkItem";
}

void CreateDirWorkItem::execute()
{
    const std::wstring& path = data->targetPath;
    TAL_LOG(LogChannel::VELMOR, LogLevel::DEBUG, "Creating directory %s", path);
    for (int retries = 0;; ++retries) {
        // createDirectoryW answers ERROR_ALREADY_EXISTS for a drive root that is there.
        if (createDirectoryW(path))
            break;
        // Captured straight after the failed call, before another call can replace the thread's
        // last error.
        SystemError error;
        bool taken = error.code() == static_cast<int32_t>(platform::ERROR_FILE_EXISTS) ||
                     error.code() == static_cast<int32_t>(platform::ERROR_ALREADY_EXISTS);
        // Errors other than a taken name fail at once. With 30 retries of 500 ms, the 31st failed
        // attempt throws after about 15 s of sleeping.
        if (!taken || retries >= kNameTakenRetries)
            throwItemFailure(kCreateDirWorkItemSource, __LINE__, static_cast<uint32_t>(error.code()), "MakeDirectory",
                             path);
        platform::sleepMs(kRetryDelayMs);
    }
    FileLease target = data->leaseTargetFile();
    OpTimer timer = targetOpenTimer();
    if (!target->open(File::kCreateDirectory, File::kOpenExisting, 0, timer))
        throwItemFailure(kCreateDirWorkItemSource, __LINE__, "open(ReadWrite, OpenExisting)", path);
    // The folder this item has just made holds no short name: clearing one would be a call that fails for every
    // folder copied.
    if (!data->sourceMetadata.shortName.empty())
        data->sourceMetadata.save(*target, SaveMode::SaveShortName);
    statistics->createdDirectories.fetch_add(1);
    TAL_LOG(LogChannel::VELMOR, LogLevel::DEBUG, "Created directory %s", path);
}
