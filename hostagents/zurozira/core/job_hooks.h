#pragma once
// What code below the session layer asks of the job its thread serves: where its job-status lines go, whether it
// was cancelled and whether it was told to quit. The session layer answers (its job-status logger takes the lines, a session marks its thread);
// until it does, a line goes to the agent log alone and nothing is cancelled.
#include <string>

// The job-status levels.
namespace RuxLogLevel {
constexpr int DEBUG3 = 1;
constexpr int DEBUG2 = 2;
constexpr int DEBUG1 = 4;
constexpr int DEBUG = 4;
constexpr int CONFIG = 8;
constexpr int INFO = 9;
constexpr int WARN = 10;
constexpr int WARNING = 10;
constexpr int SEVERE = 11;
constexpr int PANIC = 12;
} // namespace RuxLogLevel

namespace job_hooks {

using StatusSink = void (*)(int level, const std::string& message);
using CancelCheck = bool (*)();

// A job-status line at a job-status level.
void statusLine(int level, const std::string& message);
void setStatusSink(StatusSink sink);

// Whether the job that the calling thread serves was cancelled.
bool currentJobCancelled();
void setCancelCheck(CancelCheck check);

// Whether the job that the calling thread serves was told to quit (its session's quit mark is 1); long disk and
// volume waits ask before each attempt.
bool currentJobQuitting();
void setQuitCheck(CancelCheck check);

} // namespace job_hooks
