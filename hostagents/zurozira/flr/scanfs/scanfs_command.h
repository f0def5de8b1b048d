#pragma once
// The scanfs command: lists every file, folder and link of the chosen volumes into one catalog index file and writes
// the report scanfs.txt beside it. The catalog request handler runs it as a child process and judges it by its exit
// code; both files exist only after a complete success.
#include "hostagents/zurozira/flr/scanfs/disk_inventory.h"

#include <string>

// The command's exit codes besides 0 and 1.
constexpr int kScanfsSizeExceeded = 100;
constexpr int kScanfsNoBackupPrivilege = 101;

// The command; argv[0] is the program (or "scanfs"), the options follow. Its result is the process exit code.
int scanfsMain(int argc, char** argv);

// One "--disk" identifier, "<TYPE>:<bus or {controller GUID}>:<lun>:<slot>": 0 when valid and filled in, 1 when
// not (logged).
int parseDiskIdentifier(const std::string& text, DiskIdentifier& identifier);

// While the debug hold file C:\Brastel.hang exists, waits a second at a time, for at most ten minutes of the clock.
void holdWhileDebugFileExists();
