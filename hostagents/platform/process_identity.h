#pragma once
// Which process a record belongs to, told apart from a later process that got the same id: "<pid>:<start time>",
// the start time being field 22 of the process's stat line (clock ticks since boot).
#include <string>
#include <sys/types.h>

namespace platform {

// Whether the process has ended: it is gone, or a zombie nobody has reaped yet whose every thread has ended. Killed,
// a process's first thread turns zombie while its other threads still end, holding its files, locks and ports.
bool processEnded(pid_t pid);
// The identity of a running process; empty for one that is gone or has ended unreaped.
std::string processIdentity(pid_t pid);
// This process's identity, read once.
std::string ownProcessIdentity();
// Whether the process an identity names has ended; a text that names no process counts as ended.
bool processIdentityIsGone(const std::string& identity);

} // namespace platform
