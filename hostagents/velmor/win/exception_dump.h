#pragma once
// The report the engine writes of itself when an exception is raised and its dump-on-exception option is set: a
// text file, readable by its owner only, that names the failure and holds the throwing thread's stack. It is no
// memory image: the report travels with the logs, and an image of the engine's memory would carry the
// credentials and data it handles along with them.
#include <string>
#include <vector>

// The option (set from the engine's options; off until then).
void setDumpOnException(bool enabled);
bool dumpOnExceptionEnabled();

inline constexpr const char* kExceptionReportName = "ZurOzira.exe.exception.dmp";

// When the option is set, writes the report for an exception being raised (reason: its message) into the
// program folder's "log" folder, or the program folder when that has none. Never throws; a report that cannot be
// written is told on standard error and the exception goes on.
void logStackTraceIfEnabled(const std::string& reason);

// The report's text for a reason and the stack frames (innermost first).
std::string exceptionReportText(const std::string& reason, const std::vector<std::string>& frames);
// Writes a report to the Windows path given, replacing an older one, mode 0600; false (with a line on standard
// error) when it cannot be written.
bool writeExceptionReport(const std::wstring& path, const std::string& reason, const std::vector<std::string>& frames);
