#pragma once
// Children that end with the process that started them, however it ends (SIGKILL included), as the children of a
// Windows job object end with it.
//
// Each child leads a process group of its own. Its group is tied to this process through a guard: a process forked
// for the purpose that reads a pipe whose write end only this process holds. When this process ends, the pipe reads
// its end and the guard ends every process of every group still tied, then itself. A group is untied once its
// leader has been reaped, since its id may then be given to another process. A child that must outlive this
// process (the self-upgrade's watchdog, which replaces the program that starts it; the tool that leaves a process
// serving a mount, which lives as long as the mount) is not tied.
//
// A tied child also carries the environment entry kChildOwnerVariable, naming this process and its platform root,
// which its own children inherit. The agent's start-up ends what such entries show an ended run left behind (a
// guard that was killed too, a grandchild that left its group).
#include <cstddef>
#include <string>
#include <sys/types.h>
#include <vector>

namespace platform {

inline constexpr const char* kChildOwnerVariable = "ZUROZIRA_CHILD_OF";

// The most groups tied at once; tying one more fails.
inline constexpr size_t kMaxTiedGroups = 4096;

// "ZUROZIRA_CHILD_OF=<pid>:<start time>:<platform root>" for the children of this process.
std::string childOwnerEntry();

// Starts the guard unless it runs; one that was killed is replaced and given every group still tied. False with the
// last error set when it cannot be started.
bool startChildGuard();
// Ties the group to this process. False with the last error set when the guard cannot be started or too many
// groups are tied: the caller must then end the group itself.
bool tieChildGroup(pid_t group);
// The group's leader has been reaped: the group is no longer ended with this process.
void untieChildGroup(pid_t group);
// The guard's process id, -1 while none runs.
pid_t childGuardPid();

// Ends every process whose owner entry names this platform root and a process that has ended. Returns what it ended,
// each as "<pid> (<name>)".
std::vector<std::string> endChildrenOfEndedRuns();

} // namespace platform
