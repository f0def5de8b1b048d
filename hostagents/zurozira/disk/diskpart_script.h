#pragma once
// A diskpart script run for the disk manager. diskpart runs with the rights to wipe any disk, so the script goes
// into a folder of the agent's own under a random name, created exclusively and readable by the agent alone
// (O_EXCL, 0600); a script that cannot be written whole never runs, and the file is deleted once it has run.
#include <string>

struct DiskPartRun {
    bool written = false;   // false: the file could not be made or written, and diskpart did not run
    bool succeeded = false; // diskpart exited with 0 within its time limit
    int exitCode = -1;      // diskpart's exit code; -1 when it did not exit by itself
    std::string path;       // where the script was (or the folder, when no file could be made)
    std::string output;     // what diskpart printed
};

// Lines are joined with carriage return and line feed, as a script written in text mode has them.
DiskPartRun runDiskPartScript(const std::string& script);
