// The progress thread of a copy job: it meets the job only at the job mutex, which the job holds while it copies.
#include "hostagents/platform/clock.h"
#include "hostagents/velmor/src/progress_report.h"
#include "hostagents/velmor/src/velmor_command.h"
#include "hostagents/velmor/src/velmor_options.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

#include <algorithm>
#include <chrono>
#include <exception>

namespace {

int64_t steadySeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(platform::clock().steadyNow().time_since_epoch()).count();
}

} // namespace

void VelmorCommand::startProgressThread()
{
    // A zero interval would print lines without pause for the whole copy.
    if (options_->reportProgress <= 0 || progressThread_.joinable())
        return;
    progressInterrupted_ = false;
    progressThread_ = std::thread(&VelmorCommand::reportProgress, this);
}

void VelmorCommand::stopProgressThread(bool interrupt)
{
    if (!progressThread_.joinable())
        return;
    if (interrupt)
        progressInterrupted_ = true;
    progressThread_.join();
}

bool VelmorCommand::waitForCopyEnd(std::chrono::seconds interval)
{
    // In slices of at most a second, so that an interruption ends the thread soon even with a long interval.
    const auto deadline = std::chrono::steady_clock::now() + interval;
    for (;;) {
        auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero() || progressInterrupted_)
            return false;
        if (jobMutex.try_lock_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::seconds(1)))) {
            jobMutex.unlock();
            return true;
        }
    }
}

void VelmorCommand::reportProgress()
{
    try {
        ProgressReport report(*statistics_, options_->verify, steadySeconds());
        LOG_INFO("%s", report.nextLine(steadySeconds()));
        const std::chrono::seconds interval(options_->reportProgress);
        for (;;) {
            bool copyOver = waitForCopyEnd(interval);
            if (progressInterrupted_)
                return;
            LOG_INFO("%s", report.nextLine(steadySeconds()));
            if (copyOver)
                return;
        }
    } catch (const std::exception& e) {
        LOG_WARN("Progress thread failed: %s\n", e.what());
    } catch (...) {
        LOG_WARN("Progress thread failed: <unknown exception>\n");
    }
}
