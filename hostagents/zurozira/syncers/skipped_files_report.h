#pragma once
// The text of the event that tells the job which files the copy skipped and why: per reason (in ascending order) a
// header and at most five of its paths, sorted without case; the rest only in the log.
#include "hostagents/zurozira/syncers/velmor_std_out.h"

#include <cstdint>
#include <string>

// The event's type and id.
inline constexpr int32_t kSkippedFilesEventType = 2;
inline constexpr int32_t kSkippedFilesEventId = 43963;

// Empty when nothing was skipped.
std::string buildSkippedFilesReport(const SkippedFiles& skippedFiles);
