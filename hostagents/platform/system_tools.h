#pragma once
// The Linux tools the layer runs for its stand-ins (losetup, mount, mkntfs, mkfs.fat ...): found in the system's
// folders, run as child processes without a shell, to their end.
#include <string>
#include <vector>

namespace platform {

// Runs the tool (argv[0] a name looked up in /usr/sbin, /sbin, /usr/bin, /bin, else as given) to its end; true
// when it exits 0. Its standard output is kept in `output` when asked for. With `errors`, standard error shares
// the output's pipe and `errors` receives both streams as written (also on failure); without, it is dropped.
bool runSystemTool(std::vector<std::string> argv, std::string* output = nullptr, std::string* errors = nullptr);

// The same for a tool whose exit code tells more than success (fsck's "fixed", say): its exit code, -1 when it could
// not run, with both its streams in `output` as written.
int runSystemToolForExitCode(std::vector<std::string> argv, std::string& output);

// The same for a tool that leaves a process behind to serve what it made (ntfs-3g leaves the FUSE daemon of its
// mount). That process belongs to the mount, not to a job: it is started detached, carrying no owner entry and
// tied to no group of this process, so that it lives as long as the mount does, through the agent's stop, kill and
// next start, whose sweep of what ended runs left running passes it over.
bool runMountServingTool(std::vector<std::string> argv);

} // namespace platform
