#pragma once
// What code below the session layer asks of the job its thread serves: where its job-status lines go, whether it
// was cancelled, whether it was told to quit and its name. The session layer answers (its job-status logger takes
// the lines, a session marks its thread); until it does, a line goes to the agent log alone, nothing is cancelled
// and no thread serves a job.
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
using QuitCheck = bool (*)();
using JobNameSource = std::string (*)();

// A job-status line at a job-status level.
void statusLine(int level, const std::string& message);
void setStatusSink(StatusSink sink);

// Whether the job that the calling thread serves was cancelled.
bool currentJobCancelled();
void setCancelCheck(CancelCheck check);

// Whether the calling thread's current session was told to quit (its controller quit with an error); false on a
// thread that serves no session. Long disk waits read it before each attempt.
bool currentJobQuit();
void setQuitCheck(QuitCheck check);

// The name of the job that the calling thread serves; empty on a thread that serves none. The disk manager tells by
// it whose mount points an unmount may take.
std::string currentJobName();
void setJobNameSource(JobNameSource source);

} // namespace job_hooks
