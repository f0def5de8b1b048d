#include "hostagents/zurozira/core/job_hooks.h"

#include "hostagents/zurozira/core/talvoro_logger.h"

#include <atomic>

namespace job_hooks {
namespace {

std::atomic<StatusSink> gStatusSink{nullptr};
std::atomic<CancelCheck> gCancelCheck{nullptr};
std::atomic<CancelCheck> gQuitCheck{nullptr};

} // namespace

void statusLine(int level, const std::string& message)
{
    if (StatusSink sink = gStatusSink.load())
        sink(level, message);
    else if (level >= RuxLogLevel::SEVERE)
        LOG_ERROR("%s", message);
    else if (level == RuxLogLevel::WARN)
        LOG_WARN("%s", message);
    else
        LOG_INFO("%s", message);
}

void setStatusSink(StatusSink sink) { gStatusSink.store(sink); }

bool currentJobCancelled()
{
    CancelCheck check = gCancelCheck.load();
    return check != nullptr && check();
}

void setCancelCheck(CancelCheck check) { gCancelCheck.store(check); }

bool currentJobQuitting()
{
    CancelCheck check = gQuitCheck.load();
    return check != nullptr && check();
}

void setQuitCheck(CancelCheck check) { gQuitCheck.store(check); }

} // namespace job_hooks
