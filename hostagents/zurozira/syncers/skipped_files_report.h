#pragma once
// The text of the event that tells the job which files the copy skipped and why: per reason (in ascending order) a
// header and at most five of its paths, sorted without case; the rest only in the log.
#include "hostagents/zurozira/syncers/velmor_std_out.h"

#include <cstdint>
#include <string>

// The event's type and id.
inline constexpr int32_t kSkippedFilesEventType = 2;
inline constexpr int32_t kSkippedFilesEventId = 43963;

// The warning of a copy that skipped files, whatever their number: the job's result says so beside the event.
inline constexpr const char* kSkippedFilesWarning = "Files were skipped by the copy; the job's events name them";

// Empty when nothing was skipped.
std::string buildSkippedFilesReport(const SkippedFiles& skippedFiles);
