#pragma once
// The dd tool: a block copier for files, volumes and physical drives, with low-splash and overlapped modes.
#include <atomic>
#include <cstdio>

// The program's entry for the tool; argv[0] is "dd". Anything thrown is printed on standard error (exit 1).
int runDdCommand(int argc, char** argv);

// One run: the logger on standard output, the options, the privileges, the optional snapshot and the copy. Error
// lines go to err; Ctrl+C and SIGTERM set `cancelled`, which ends the copy after the block in hand. The exit code.
int runDd(int argc, char** argv, FILE* err, std::atomic<bool>& cancelled);
