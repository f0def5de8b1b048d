#pragma once
// Finds or makes the files a log transfer sends: the agent's current and rotated logs and those of the tools and
// scripts it runs, the Application and System event logs, the agent's crash dumps, and diag.log with the outputs
// of the host's diagnostic tools. Each list holds absolute Windows paths; a file that does not exist is simply not
// listed, and a folder that slips through a name test is dropped by the caller (it has no size).
//
// Name tests ignore case. Candidate lists are sorted by byte comparison of the whole path; "the newest n" are the
// last n of a sorted list.
#include <cstdint>
#include <string>
#include <vector>

class LogCollector {
public:
    using Paths = std::vector<std::string>;

    // Each diagnostic tool gets this long before it is ended (and leaves no section).
    static constexpr int kDiagnosticTimeLimitSeconds = 120;
    // Past this many numbered copies the probe for ebrservice.log.N stops even when every one exists.
    static constexpr int kMaxEbrserviceCopies = 1000;
    static constexpr size_t kSectionRuleWidth = 76;

    struct Folders {
        std::string logDir;     // the agent's log folder
        std::string installDir; // the agent's installation folder
        std::string tmpDataDir; // the agent's tmpdata folder
    };

    // The installation's own folders.
    LogCollector();
    explicit LogCollector(Folders folders);
    virtual ~LogCollector() = default;

    // Only a log line: the same commands run either way.
    void setNonBlocking(bool nonBlocking) { nonBlocking_ = nonBlocking; }
    void setDiagnosticTimeLimit(int seconds) { diagnosticTimeLimitSeconds_ = seconds; }

    // The agent-side list of a default request. maxAgentLogs limits each family of rotated logs and the numbered
    // ebrservice.log copies (a negative count takes them all); the dates (milliseconds since 1970 UTC, 0 not
    // given) filter the rotated agent logs and the setup logs when a start date is given. Writes diag.log.
    void listAgentLogs(Paths& out, int32_t maxAgentLogs, uint64_t startDate, uint64_t endDate);
    // Every entry of the log folder whose name contains ".log", or is a setup log. Runs nothing.
    void listAllAgentLogs(Paths& out);
    // The current log (at most it is in `out`) and the rotated agent and custom-application logs to send.
    static void selectAgentLogsByDate(Paths& out, const Paths& candidates, int32_t maxAgentLogs, uint64_t startDate,
                                      uint64_t endDate);
    // The setup logs ("Setup Log YYYY-MM-DD ...txt") inside the window of days; all of them without a start date.
    static void selectSetupLogsByDate(Paths& out, Paths candidates, uint64_t startDate, uint64_t endDate);

    // A backup of the named event log in the agent's temporary folder ("TalvoroEventLog-<name>.evt"), or "".
    virtual std::string backupEventLog(const std::string& name);
    // The agent's crash dumps: those of its log folder, else those of Windows error reporting.
    virtual void getCoreFiles(Paths& out);
    // Runs the diagnostic tools and writes their outputs into the file (replacing it).
    virtual void runDiagnosticCommands(const std::string& outputPath);

    // The rotated-log name of a moment ("ZurOzira-YYYYMMDDhhmmss.log", local time) and the setup-log text of its
    // day ("Setup Log YYYY-MM-DD").
    static std::string agentLogName(uint64_t milliseconds);
    static std::string setupLogDay(uint64_t milliseconds);
    // The text after a path's last "\\".
    static std::string fileNameOf(const std::string& path);
    // One tool's section of diag.log: UTF-16LE output made UTF-8, carriage returns taken out.
    static std::string diagnosticSection(const std::vector<std::string>& words, const std::string& output);

private:
    // The newest `count` of the sorted candidates (all of them for a negative count).
    static void addNewest(Paths& out, Paths candidates, int32_t count);
    // The shadow-copy tool's script in the agent's temporary folder; "" when it could not be made.
    std::string writeShadowCopyScript();

    Folders folders_;
    bool nonBlocking_ = false;
    int diagnosticTimeLimitSeconds_ = kDiagnosticTimeLimitSeconds;
};
