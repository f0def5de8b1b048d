#include "hostagents/velmor/src/work_item_execution.h"

#include "hostagents/platform/wide_text.h"
#include "hostagents/velmor/src/chain_work_item.h"
#include "hostagents/velmor/src/ignored_error_exception.h"
#include "hostagents/velmor/src/ignored_error_record.h"
#include "hostagents/velmor/src/log_ignore_errors.h"
#include "hostagents/velmor/src/shutdown_exception.h"
#include "hostagents/velmor/src/velmor_options.h"
#include "hostagents/velmor/src/work_item.h"
#include "hostagents/velmor/src/work_item_data.h"
#include "hostagents/velmor/src/work_item_failure.h"
#include "hostagents/velmor/win/vl_exc.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "rux/common/utils/string_utils.h"

#include <exception>
#include <memory>
#include <string>

namespace {

constexpr int32_t kExitDiskFull = 20;
constexpr int32_t kExitWriteFailed = 29;
constexpr int32_t kExitReadFailed = 49;
constexpr int32_t kExitUnclassified = -1;
constexpr int32_t kErrorFilenameTooLong = 206;
constexpr int32_t kErrorLockViolation = 33;

bool isFirstFailure(const std::atomic<int32_t>& workerFailure) { return workerFailure.load() == 0; }

void markFileFailed(const WorkItem& item)
{
    if (std::shared_ptr<WorkItemData> data = item.getData())
        data->failed.store(true);
}

void reportFailure(const WorkItem& item, const std::atomic<int32_t>& workerFailure, const char* message)
{
    if (!isFirstFailure(workerFailure))
        return;
    LOG_WARN("Error: %t: Worker thread failed: %s\n", message);
    logFailedWorkItem(item);
}

// The delete item is known by its class name, namespace left aside, so that this policy does not depend on the
// item's own code.
bool isDeleteItem(const WorkItem& item)
{
    std::string kind = item.kindName();
    size_t separator = kind.rfind("::");
    std::string name = separator == std::string::npos ? kind.substr(6) : kind.substr(separator + 2);
    return name == "DeleteWorkItem";
}

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// Restores go on past failures that leave the file incomplete (the file is marked, so its later items are skipped)
// and past a few that leave it usable. False when no rule applies.
bool ignoreRestoreFailure(const WorkItem& item, const VL_Exc& e, int32_t code, const std::string& path)
{
    const char* format = nullptr;
    bool marks = false;
    if (isDeleteItem(item)) {
        format = "Ignoring failure to delete %s: %s";
        marks = true;
    } else if (e.isSetSizeError()) {
        format = "Ignoring failure to set the size of %s: %s";
        marks = true;
    } else if (e.isOpenError()) {
        format = "Ignoring failure to open %s: %s";
        marks = true;
    } else if (e.isWriteError() && code == kErrorLockViolation) {
        format = "Ignoring failure to write to %s: %s";
    } else if (e.isChownError()) {
        format = "Ignoring failure to update metadata on %s: %s";
    } else {
        return false;
    }
    SystemError error(code);
    TAL_LOG(LogChannel::VELMOR, LogLevel::WARN, format, path, error);
    if (marks) {
        // The entry stays as the failure left it, not as the backup holds it: the job names it, by the path it has
        // on the volume restored to, as a backup names what it skipped.
        std::shared_ptr<WorkItemData> data = item.getData();
        logSkippedFile(data ? data->targetPath : platform::fromUtf8(path), code);
        markFileFailed(item);
    }
    return true;
}

WorkItemResult handleEngineFailure(WorkItem& item, const VL_Exc& e, const std::atomic<int32_t>& workerFailure)
{
    if (e.isDiskFull()) {
        if (isFirstFailure(workerFailure)) {
            LOG_ERROR("Error: %s (%s,%d)\n", e.getMessage(), e.getFile(), e.getLine());
            LOG_ERROR("Disk full detected, failing Velmor job\n");
        }
        return {WorkItemOutcome::Fatal, kExitDiskFull};
    }
    const VelmorOptions* options = VelmorOptions::instance();
    int32_t code = SystemError::normalizeErrorCode(e.getErrorCode());
    std::string path = e.getObject();
    std::string message = firstLine(e.getMessage());

    bool onSourceSide = options->isPathInVolumeMap(platform::fromUtf8(path)) &&
                        !startsWithNoCase(path, platform::toUtf8(options->targetPath));
    if (options->snapshotPath.empty() && (onSourceSide || code == kErrorFilenameTooLong)) {
        bool ignored = true;
        try {
            IgnoredErrorRecord record;
            captureExceptionDetails(record, e);
            // A file whose earlier item failed was named then: its other items only add to the record.
            std::shared_ptr<WorkItemData> data = item.getData();
            if (data && data->failed.load())
                LogIgnoreErrors::instance()->logError(record);
            else
                LogIgnoreErrors::instance()->skipEntry(record, data ? data->sourcePath : platform::fromUtf8(path));
        } catch (const ShutdownException& shutdown) {
            if (shutdown.exitCode() != 0) {
                reportFailure(item, workerFailure, shutdown.what());
                return {WorkItemOutcome::Fatal, shutdown.exitCode()};
            }
        } catch (const IgnoredErrorException&) {
            LOG_WARN("Fatal failure on %W : %s\n", platform::fromUtf8(path), message);
            ignored = false;
        }
        if (ignored) {
            // Whatever the code, the file was left as the failure left it: its later items (the metadata update
            // above all) must not run, or the half-copied file would look unchanged to the next backup.
            markFileFailed(item);
            LOG_WARN("Ignoring failure on %s: %s", path, message);
            if (code == kErrorFilenameTooLong)
                VelmorOptions::instance()->statistics.entriesPastPathLimit.fetch_add(1);
            return {WorkItemOutcome::Ignored, 0};
        }
    }
    if (options->restore && ignoreRestoreFailure(item, e, code, path))
        return {WorkItemOutcome::Ignored, 0};

    reportFailure(item, workerFailure, e.getMessage().c_str());
    int32_t exitCode = e.getErrorKind();
    if (exitCode == 0)
        exitCode = e.isReadError() ? kExitReadFailed : e.isWriteError() ? kExitWriteFailed : kExitUnclassified;
    return {WorkItemOutcome::Fatal, exitCode};
}

} // namespace

WorkItemResult runWorkItem(WorkItem& item, const std::atomic<int32_t>& workerFailure)
{
    if (auto* chain = dynamic_cast<ChainWorkItem*>(&item))
        return chain->runParts(workerFailure);
    std::shared_ptr<WorkItemData> data = item.getData();
    if (data && data->failed.load()) {
        if (TalvoroLogger::instance()->isEnabled(LogChannel::VELMOR, LogLevel::TRACE)) {
            const std::wstring& path = VelmorOptions::instance()->restore ? data->targetPath : data->sourcePath;
            TAL_LOG(LogChannel::VELMOR, LogLevel::TRACE, "Skipping a %s on %s due to an earlier failure on this file",
                    item.kindName(), platform::toUtf8(path));
        }
        return {WorkItemOutcome::Skipped, 0};
    }
    data.reset();
    try {
        item.execute();
        item.finish();
        return {WorkItemOutcome::Done, 0};
    } catch (const ShutdownException& e) {
        reportFailure(item, workerFailure, e.what());
        return {e.exitCode() != 0 ? WorkItemOutcome::Fatal : WorkItemOutcome::Ignored, e.exitCode()};
    } catch (const VL_Exc& e) {
        return handleEngineFailure(item, e, workerFailure);
    } catch (const std::exception& e) {
        reportFailure(item, workerFailure, e.what());
        return {WorkItemOutcome::Fatal, kExitUnclassified};
    } catch (...) {
        if (isFirstFailure(workerFailure)) {
            LOG_WARN("Error: %t: Worker thread failed with an unknown exception\n");
            logFailedWorkItem(item);
        }
        return {WorkItemOutcome::Fatal, kExitUnclassified};
    }
}

void logFailedWorkItem(const WorkItem& item)
{
    TalvoroLogger* logger = TalvoroLogger::instance();
    std::shared_ptr<WorkItemData> data = item.getData();
    if (data && logger->isEnabled(LogChannel::VELMOR, LogLevel::WARN))
        TAL_LOG(LogChannel::VELMOR, LogLevel::WARN, "%s", data->dump());
    if (!logger->isEnabled(LogChannel::VELMOR, LogLevel::DEBUG)) {
        TAL_LOG(LogChannel::VELMOR, LogLevel::WARN, "  WorkItemId %q is a %s", item.getId(), item.kindName());
        return;
    }
    TAL_LOG(LogChannel::VELMOR, LogLevel::DEBUG, "  WorkItem %q (%s) depended on:", item.getId(), item.kindName());
    std::string line;
    for (uint64_t id : item.dependencies()) {
        if (!line.empty())
            line += ", ";
        line += std::to_string(id);
        if (line.size() > 80) {
            TAL_LOG(LogChannel::VELMOR, LogLevel::DEBUG, "    %s", line);
            line.clear();
        }
    }
    if (!line.empty())
        TAL_LOG(LogChannel::VELMOR, LogLevel::DEBUG, "    %s", line);
}
