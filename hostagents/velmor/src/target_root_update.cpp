/*
 * Compares the metadata of the two root folders and queues one update item when they differ or the
 * caller insists. Both roots go through the same loader, which reduces each kind of failure to a
 * call name and an error. The caller then treats the two sides differently: an unreadable source
 * is logged and counts as success, an unreadable target is reported as a failure.
 */
#include "hostagents/velmor/src/target_root_update.h"

#include "hostagents/platform/win32_errors.h"
#include "hostagents/velmor/src/exit_codes.h"
#include "hostagents/velmor/src/file.h"
#include "hostagents/velmor/src/file_metadata.h"
#include "hostagents/velmor/src/update_metadata_work_item.h"
#include "hostagents/velmor/src/velmor_options.h"
#include "hostagents/velmor/src/work_item_data.h"
#include "hostagents/velmor/src/work_queue.h"
#include "hostagents/velmor/win/vl_exc.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

#include <memory>

namespace {

// Why a root could not be loaded: the call that failed and its error.
struct RootLoadFailure {
    // For a thrown error this holds the exception's message instead of a call name.
    std::string call;
    SystemError error{0};
};

// Opens a root and loads all its metadata; false, with the failure, when either fails or the root is no folder.
bool loadRootMetadata(File& file, uint32_t access, FileMetadata& metadata, OpTimer& openTimer, OpTimer& statTimer,
                      RootLoadFailure& failure)
{
    // A root that is a mount point stands for the volume mounted there.
    if (!file.open(access, File::kOpenExisting, File::kFollowReparsePoints, openTimer)) {
        // The error is captured at once, before another system call can change it.
        failure = RootLoadFailure{"CreateFile", SystemError()};
        return false;
    }
    // Loading can fail by returning false or by throwing; both end in the same failure record, so
    // the caller has one case to handle.
    try {
        if (!metadata.loadAllFromHandle(file, statTimer)) {
            failure = RootLoadFailure{"GetFileInformationByHandle", SystemError()};
            return false;
        }
    } catch (const VL_Exc& e) {
        failure = RootLoadFailure{e.getMessage(), SystemError(e.getErrorCode())};
        return false;
    }
    // No system call failed here, so the error code is supplied by hand and the type found goes
    // into the call text.
    if (metadata.type != FileType::Directory) {
        failure = RootLoadFailure{std::string("FileMetadata(") + fileTypeName(metadata.type) + ")",
                                  SystemError(static_cast<int32_t>(platform::ERROR_DIRECTORY))};
        return false;
    }
    return true;
}

} // namespace

int32_t queueTargetRootUpdate(WorkQueue& queue, const std::wstring& sourceRoot, const std::wstring& targetRoot,
                              const std::vector<uint64_t>& dependencies, bool force, IgnoredErrorRecord& failure)
{
    VelmorStatistics& statistics = VelmorOptions::instance()->statistics;
    RootLoadFailure loadFailure;
    // Shared, because the queued item's data also holds the file and may need it after this
    // function has returned.
    auto sourceFile = std::make_shared<File>(sourceRoot);
    FileMetadata source;
    {
        OpTimer openTimer = statistics.sourceOpens.timer();
        OpTimer statTimer = statistics.sourceStats.timer();
        if (!loadRootMetadata(*sourceFile, File::kRead, source, openTimer, statTimer, loadFailure)) {
            TAL_LOG(LogChannel::VELMOR, LogLevel::WARN,
                    "The metadata of the source root %W cannot be read (%s: %s); the target root %W keeps its own "
                    "owner, permissions, ACL, extended attributes and times",
                    sourceRoot, loadFailure.call, loadFailure.error, targetRoot);
            // The failure argument stays untouched here, since 0 means there is nothing to report.
            return 0;
        }
    }
    auto targetFile = std::make_shared<File>(targetRoot);
    FileMetadata target;
    {
        OpTimer openTimer = statistics.targetOpens.timer();
        OpTimer statTimer = statistics.targetStats.timer();
        // Opened for writing already at this stage, so a root that refuses write access is
        // reported now and not when the item runs.
        if (!loadRootMetadata(*targetFile, File::kWrite, target, openTimer, statTimer, loadFailure)) {
            TAL_LOG(LogChannel::VELMOR, LogLevel::WARN, "The target root %W cannot be updated: %s: %s", targetRoot,
                    loadFailure.call, loadFailure.error);
            failure = makeIgnoredErrorRecord(targetRoot, kExitTargetWrite, loadFailure.call, loadFailure.error);
            return kExitTargetWrite;
        }
    }

    const int32_t change = source.compareMetadata(target);
    // With force an unchanged root goes on, and change stays NoMetadataChange through the log
    // line, the statistics and targetDiffered below.
    if (change == NoMetadataChange && !force)
        return 0;
    TAL_LOG(LogChannel::VELMOR, LogLevel::DEBUG, "Updating the metadata of the target root %W [%s]", targetRoot,
            change == NoMetadataChange ? "its entries changed" : metadataChangeName(change));
    statistics.countMetadataReason(true, change);
    auto data = std::make_shared<WorkItemData>(sourceRoot, targetRoot, sourceFile, targetFile, source, target);
    // The root was just opened as an existing folder, so the item has an entry to update, not one
    // to create.
    data->existed = true;
    data->targetDiffered = change != NoMetadataChange;
    auto update = std::make_shared<UpdateMetadataWorkItem>(data);
    // Last of all: a folder's times move with every entry made in it, and its mode could keep the engine out of
    // what lies below.
    update->addDependencies(dependencies);
    // A refused item gives only the exit code; the failure record is filled solely for an
    // unreadable target root.
    return queue.add(update) ? 0 : kExitInternalError;
}
