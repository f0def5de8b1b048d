#pragma once
// The run of the vssrestore tool: its own log, the database's files found on the mounted volumes, then either an
// attach through sqlcmd (the files where they lie or copied to their targets) or a VSS restore through the SQL
// Server writer, and the database marked read-only when asked.
#include "hostagents/zurozira/sqlserver/vss_restore_options.h"

#include <functional>
#include <memory>
#include <string>

class VssRequestor;

// What the run reaches beyond sqlcmd and the files; an empty member takes the real one.
struct VssRestoreServices {
    // A requestor for one discovery of the host's applications, and for one restore.
    std::function<std::unique_ptr<VssRequestor>()> makeRequestor;
    // The password of a user given without one (the console prompt).
    std::function<std::string()> readPassword;
    // Opens the tool's own log (<install folder>\log\VssRestore.log).
    std::function<void()> openLog;
    // The process-wide disk manager: started at the beginning of the run, stopped after a successful restore.
    std::function<void()> startDiskManager;
    std::function<void()> stopDiskManager;
};

int runVssRestore(VssRestoreOptions& options, const VssRestoreServices& services);

// Asks for the password at the console with its echo off, and turns the echo back on as it was.
std::string promptForPassword();
