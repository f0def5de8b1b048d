#pragma once
// The classic event-log calls a program uses to save a log: OpenEventLogW, BackupEventLogW, CloseEventLog. An event
// log is the file eventlog/<name>.evt under the platform root (what the event-log service keeps); a backup is a
// byte-for-byte copy of it in a new file.
#include <memory>
#include <string>

namespace platform {

struct EventLogHandleData;
using EventLogHandle = EventLogHandleData*;

// OpenEventLogW of the local machine (an empty or null server name); a remote server is not reachable here
// (RPC_S_SERVER_UNAVAILABLE). A log that does not exist fails with ERROR_FILE_NOT_FOUND, as a name the service
// does not know falls back to nothing useful on Windows. Null with the last error set. Fault point "OpenEventLogW".
EventLogHandle openEventLogW(const std::wstring& server, const std::wstring& sourceName);

// BackupEventLogW: copies the open log into a new file at a Windows path. As on Windows an existing file is never
// overwritten (ERROR_ALREADY_EXISTS); the file is created exclusively, a symbolic link in its place is refused, and
// it is readable by the agent's account alone. A copy that fails midway leaves no file. Fault point
// "BackupEventLogW".
bool backupEventLogW(EventLogHandle log, const std::wstring& backupFileName);

// CloseEventLog; false with ERROR_INVALID_HANDLE for a null handle.
bool closeEventLog(EventLogHandle log);

// Where the event log of that name lives (the Linux path), for the tools and tests that fill it.
std::string eventLogHostPath(const std::wstring& sourceName);

} // namespace platform
