#pragma once
// The copy engine child reports its outcome only through its exit status; this turns that status into the shared
// error numbering that reaches the appliance in a reply's errorcode.
#include <cstdint>

// Codes a syncer chooses itself when the child did not run to its end (the runner's status instead of an exit
// status): not started, failed to fork or exec, and any other outcome (time-out, cancellation, log-on failure).
inline constexpr int32_t kVelmorSpawnFailed = 5018;
inline constexpr int32_t kVelmorStartFailed = 5019;
inline constexpr int32_t kVelmorUnclassified = 5000;
// The code of the copy engine's exit for a full target. The error table names the staging disk, the target of a
// backup; a restore's target is the volume or share it copies back to.
inline constexpr int32_t kVelmorTargetFull = 5078;

// The exit status, read as a signed 32-bit value, as an agent code; 0 for success and 5076 for any status the
// copy engine does not define.
int32_t velmorExitCodeToErrorCode(int32_t exitStatus);
