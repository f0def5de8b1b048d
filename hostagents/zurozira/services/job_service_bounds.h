#pragma once
// The bounds a job gives its services: each gets kStartLimitMs to come to run (looked at every kStartPollMs), or the
// job fails with kErrorNotStarted; at the end each gets kCloseLimitMs to close (looked at every kClosePollMs), and one
// still busy then is logged and left to its thread rather than freed under it.

namespace job_services {

inline constexpr int kStartPollMs = 10;
inline constexpr int kStartLimitMs = 60 * 1000;
inline constexpr int kErrorNotStarted = 5042;
inline constexpr int kClosePollMs = 2000;
inline constexpr int kCloseLimitMs = 10 * 60 * 1000;

} // namespace job_services
