/*
 * Holds four replaceable function pointers through which code asks or tells whoever registered
 * them. Each is atomic, so a setter may run while other threads call, and each reader copies the
 * pointer once, so that the null test and the call use the same function.
 */
#include "hostagents/zurozira/core/job_hooks.h"

#include "hostagents/zurozira/core/talvoro_logger.h"

#include <atomic>

namespace job_hooks {
namespace {

std::atomic<StatusSink> gStatusSink{nullptr};
std::atomic<CancelCheck> gCancelCheck{nullptr};
std::atomic<QuitCheck> gQuitCheck{nullptr};
std::atomic<JobNameSource> gJobNameSource{nullptr};

} // namespace

void statusLine(int level, const std::string& message)
{
    // Without a sink the level picks the log call: 11 and above go to LOG_ERROR, 10 to LOG_WARN,
    // anything lower to LOG_INFO.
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

bool currentJobQuit()
{
    QuitCheck check = gQuitCheck.load();
    return check != nullptr && check();
}

void setQuitCheck(QuitCheck check) { gQuitCheck.store(check); }

std::string currentJobName()
{
    JobNameSource source = gJobNameSource.load();
    return source != nullptr ? source() : std::string();
}

void setJobNameSource(JobNameSource source) { gJobNameSource.store(source); }

} // namespace job_hooks
