#pragma once
// The vssrestore tool: restore or attach SQL Server databases from the command line.

struct VssRestoreOptions {};

// argv[0] is "vssrestore". 0 when the options are complete; otherwise 1 after the usage text.
int parseVssRestoreOptions(VssRestoreOptions& options, int argc, char** argv);
// Runs the restore or attach; its exit code.
int runVssRestore(VssRestoreOptions& options);
