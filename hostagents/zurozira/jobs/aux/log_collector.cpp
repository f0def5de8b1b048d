/*
 * Builds lists of Windows paths for a log transfer by scanning folders and testing names, and
 * makes some of the files itself. listAgentLogs is the long path: it appends family after family
 * to one list, passes rotated logs through a date or newest-count selection, and runs the
 * diagnostic tools on the way. The event log backup and the crash dump search are separate entry
 * points. Unreadable folders and tools that do not finish shorten the result instead of being
 * reported as errors. Between calls the object keeps just its folders and two settings.
 */
#include "hostagents/zurozira/jobs/aux/log_collector.h"

#include "hostagents/platform/event_log.h"
#include "hostagents/platform/file_io.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/files.h"
#include "hostagents/platform/environment.h"
#include "hostagents/platform/handle.h"
#include "hostagents/platform/private_temp_file.h"
#include "hostagents/platform/system_folders.h"
#include "hostagents/platform/time_zone.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/common/child_process_runner.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

#include <boost/algorithm/string/predicate.hpp>

#include <algorithm>
#include <cstdio>

namespace {

using Paths = LogCollector::Paths;
using boost::algorithm::icontains;
using boost::algorithm::iends_with;
using boost::algorithm::iequals;
using boost::algorithm::istarts_with;

constexpr const char* kCurrentLog = "ZurOzira.log";
constexpr const char* kSetupFolder = "C:\\Vantel Setup";
constexpr const char* kEbrserviceLog = "ebrservice.log";
// Counted in 100-nanosecond ticks since 1601, the unit of a Windows FILETIME.
constexpr uint64_t kFileTimeOf1970 = 116444736000000000ull;

// The fixed files of the log folder, in the order they are listed.
constexpr const char* kFixedLogFiles[] = {"upgrade.log",    "tal_bmr.log", "conversion.log",
                                          "collection.log", "source.json", "source.xml"};
constexpr const char* kTmpDataFiles[] = {"DAGInfo.xml", "DAGInfo.log", "SqlAGDetails.xml", "VMInfo.xml"};

// The shadow-copy tool's script names the file that follows "/s".
constexpr const char* kShadowCopyScriptMarker = "@script";
// The script marker is a placeholder: runDiagnosticCommands swaps it for the real path in its own
// copy of the words, so this shared table stays unchanged.
const std::vector<std::vector<std::string>> kDiagnosticCommands = {
    {"CMD.EXE", "/C", "echo Nothing | wmic.exe QFE get HotFixID,InstalledOn,InstalledBy"},
    {"CMD.EXE", "/C", "echo Nothing | wmic.exe DISKDRIVE"},
    {"CMD.EXE", "/C", "echo Nothing | wmic.exe VOLUME"},
    {"CMD.EXE", "/C", "echo Nothing | wmic.exe SERVICE"},
    {"fltmc.exe"},
    {"fltmc.exe", "instances"},
    {"vssadmin.exe", "list", "writers"},
    {"vssadmin.exe", "list", "providers"},
    {"vssadmin.exe", "list", "shadowstorage"},
    {"diskshadow.exe", "/s", kShadowCopyScriptMarker},
    {"driverquery.exe", "/V"},
};

// The entries of a folder, in the order the file system gives them; none when it cannot be read.
std::vector<platform::FolderEntry> scan(const std::string& folder)
{
    std::vector<platform::FolderEntry> entries;
    // A listing that fails part way may have left entries behind; clearing them makes failure look
    // the same as an empty folder.
    if (!platform::files().listFolder(folder, entries))
        entries.clear();
    return entries;
}

bool isFolder(const std::string& path)
{
    platform::FileStatus status;
    return platform::files().getStatus(path, status) && status.isDirectory;
}

bool exists(const std::string& path)
{
    platform::FileStatus status;
    return platform::files().getStatus(path, status);
}

// A regular file with something in it.
bool isNonEmptyFile(const std::string& path)
{
    platform::FileStatus status;
    return platform::files().getStatus(path, status, false) && status.isRegular && status.size > 0;
}

bool localTimeOf(uint64_t milliseconds, platform::SystemTime& local)
{
    // The division comes first and drops the milliseconds: 1500 becomes 1 second, then 10000000
    // ticks. The names built from this time have no finer part than seconds.
    const uint64_t fileTime = kFileTimeOf1970 + milliseconds / 1000 * 10000000ull;
    platform::SystemTime utc;
    return platform::fileTimeToSystemTime(fileTime, utc) && platform::systemTimeToLocalTime(utc, local);
}

std::string systemErrorText() { return SystemError().message(); }

// Rotated logs of the rman and cbt families: the current ones listed, the rotated ones candidates.
void scanRotatedFamily(const std::string& folder, bool (*isCurrent)(const std::string&),
                       bool (*isRotated)(const std::string&), Paths& out, Paths& candidates)
{
    for (const platform::FolderEntry& entry : scan(folder)) {
        const std::string path = platform::joinWindowsPath(folder, entry.name);
        // The order of the two tests matters: every current name also passes the rotated test, so
        // asking for rotated first would put "rman.log" under the count limit.
        if (isCurrent(entry.name))
            out.push_back(path);
        else if (isRotated(entry.name))
            candidates.push_back(path);
    }
}

bool isCurrentRman(const std::string& name) { return iends_with(name, "rman.log"); }
bool isRotatedRman(const std::string& name) { return icontains(name, "rman.log"); }
bool isCurrentCbt(const std::string& name) { return istarts_with(name, "cbt") && iends_with(name, ".log"); }
// "cbt.log.1" passes here but not as current, since it contains ".log" without ending in it.
bool isRotatedCbt(const std::string& name) { return istarts_with(name, "cbt") && icontains(name, ".log"); }

bool isSetupLog(const std::string& name) { return istarts_with(name, "Setup Log") && iends_with(name, ".txt"); }

// Every file below the folder whose name ends with ".log".
void addSetupFolderLogs(const std::string& folder, Paths& out, int depth)
{
    // Links are not followed, so the walk cannot loop; the depth only bounds a hostile tree.
    if (depth > 64)
        return;
    for (const platform::FolderEntry& entry : scan(folder)) {
        const std::string path = platform::joinWindowsPath(folder, entry.name);
        if (entry.isDirectory)
            addSetupFolderLogs(path, out, depth + 1);
        else if (iends_with(entry.name, ".log"))
            out.push_back(path);
    }
}

bool looksLikeUtf16(const std::string& output)
{
    // Plain ASCII text in UTF-16LE has a zero in every second byte, as in "Ca", stored as 43 00 61
    // 00. The size test comes first so that index 3 exists.
    return output.size() > 3 && output[1] == '\0' && output[3] == '\0';
}

} // namespace

LogCollector::LogCollector()
{
    InstallationPaths* paths = InstallationPaths::instance();
    // The values must follow the member order of Folders; all three are strings, so a swap would
    // still compile.
    folders_ = {paths->logDir, paths->installDir, paths->tmpDataDir};
}

LogCollector::LogCollector(Folders folders) : folders_(std::move(folders)) {}

std::string LogCollector::fileNameOf(const std::string& path)
{
    const size_t slash = path.rfind('\\');
    // A path without a backslash comes back whole, and one that ends in a backslash gives an empty
    // name.
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string LogCollector::agentLogName(uint64_t milliseconds)
{
    platform::SystemTime local;
    if (!localTimeOf(milliseconds, local))
        local = platform::SystemTime();
    char name[64];
    // Fixed widths with leading zeros make byte order equal time order, which
    // selectAgentLogsByDate relies on. For instance, 7:08:09 on 5 March 2024 gives
    // "ZurOzira-20240305070809.log".
    std::snprintf(name, sizeof name, "ZurOzira-%04d%02d%02d%02d%02d%02d.log", local.year, local.month, local.day,
                  local.hour, local.minute, local.second);
    return name;
}

std::string LogCollector::setupLogDay(uint64_t milliseconds)
{
    platform::SystemTime local;
    if (!localTimeOf(milliseconds, local))
        local = platform::SystemTime();
    char text[64];
    // The result is 20 characters for a four-digit year: 10 for "Setup Log " and 10 for the date.
    // selectSetupLogsByDate cuts file names to that same length, so both must change together.
    std::snprintf(text, sizeof text, "Setup Log %04d-%02d-%02d", local.year, local.month, local.day);
    return text;
}

void LogCollector::addNewest(Paths& out, Paths candidates, int32_t count)
{
    // The parameter is a copy, so sorting leaves the caller's list alone. The whole path is
    // compared, so the folder counts before the file name.
    std::sort(candidates.begin(), candidates.end());
    // A negative count takes every candidate.
    size_t take = count < 0 ? candidates.size() : std::min(candidates.size(), static_cast<size_t>(count));
    // Walks back from the end, so the newest is appended first: from a, b, c with a count of 2 it
    // adds c, then b. A count of 0 adds nothing.
    for (size_t i = 0; i < take; ++i)
        out.push_back(candidates[candidates.size() - 1 - i]);
}

void LogCollector::listAgentLogs(Paths& out, int32_t maxAgentLogs, uint64_t startDate, uint64_t endDate)
{
    out.clear();
    const std::string& logDir = folders_.logDir;

    Paths candidates;
    for (const platform::FolderEntry& entry : scan(logDir)) {
        const std::string path = platform::joinWindowsPath(logDir, entry.name);
        if (iequals(entry.name, kCurrentLog))
            out.push_back(path);
        else if ((istarts_with(entry.name, "ZurOzira-") || istarts_with(entry.name, "customapp-")) &&
                 (iends_with(entry.name, ".log") || iends_with(entry.name, ".log.gz")))
            candidates.push_back(path);
    }
    // The selection below reads the list from its end and treats the last element as the newest,
    // so it needs sorted input.
    std::sort(candidates.begin(), candidates.end());
    // This must run before any other family is added: the selection takes the last element of the
    // list, if there is one, to be the current log and may remove it.
    selectAgentLogsByDate(out, candidates, maxAgentLogs, startDate, endDate);

    candidates.clear();
    scanRotatedFamily(logDir, isCurrentRman, isRotatedRman, out, candidates);
    // Without the variable the path starts with a backslash, which Windows resolves against the
    // current drive.
    const std::string systemDrive = platform::environmentVariable("SystemDrive").value_or("");
    const std::string rmanFolder = systemDrive + "\\tal_tmp\\log";
    if (isFolder(rmanFolder))
        scanRotatedFamily(rmanFolder, isCurrentRman, isRotatedRman, out, candidates);
    // Both folders share one pool, so the limit covers the rotated rman logs of the two together.
    // Current ones were listed directly and do not count.
    addNewest(out, candidates, maxAgentLogs);

    // addNewest worked on a copy, so the rman candidates are still here; without clearing they
    // would be listed a second time with the cbt logs.
    candidates.clear();
    scanRotatedFamily(logDir, isCurrentCbt, isRotatedCbt, out, candidates);
    addNewest(out, candidates, maxAgentLogs);

    const std::string customApps = platform::joinWindowsPath(folders_.installDir, "custom_apps");
    if (isFolder(customApps))
        for (const platform::FolderEntry& entry : scan(customApps))
            if (iends_with(entry.name, ".xml"))
                out.push_back(platform::joinWindowsPath(customApps, entry.name));

    const std::string vssRestore = platform::joinWindowsPath(logDir, "vssrestore.log");
    if (exists(vssRestore))
        out.push_back(vssRestore);

    if (exists(kSetupFolder))
        addSetupFolderLogs(kSetupFolder, out, 0);

    for (const char* name : kFixedLogFiles) {
        const std::string path = platform::joinWindowsPath(logDir, name);
        if (exists(path))
            out.push_back(path);
    }

    const std::string diagLog = platform::joinWindowsPath(logDir, "diag.log");
    // The tools run one after another and the caller waits: 11 commands of up to 120 seconds each
    // can take 22 minutes at the default limit. The run comes before the existence test so that
    // this call's output is what gets listed.
    runDiagnosticCommands(diagLog);
    if (exists(diagLog))
        out.push_back(diagLog);

    // The numbered copies are looked for up to the first one missing when every copy is asked for: a count
    // taken as unsigned would probe without end.
    const int32_t copies = maxAgentLogs < 0 ? kMaxEbrserviceCopies : maxAgentLogs;
    // A limit of 3 looks for ebrservice.log, ebrservice.log.1 and ebrservice.log.2, and a gap
    // among them is passed over. The unnumbered file counts as the first copy.
    for (int32_t i = 0; i < copies; ++i) {
        const std::string name = i == 0 ? std::string(kEbrserviceLog) : kEbrserviceLog + ("." + std::to_string(i));
        const std::string path = platform::joinWindowsPath(logDir, name);
        if (exists(path))
            out.push_back(path);
        else if (maxAgentLogs < 0)
            break;
    }

    candidates.clear();
    for (const platform::FolderEntry& entry : scan(logDir))
        if (isSetupLog(entry.name))
            candidates.push_back(platform::joinWindowsPath(logDir, entry.name));
    selectSetupLogsByDate(out, candidates, startDate, endDate);

    for (const platform::FolderEntry& entry : scan(logDir))
        if (iequals(entry.name, "VMMGetVirtualMachine.log"))
            out.push_back(platform::joinWindowsPath(logDir, entry.name));

    for (const platform::FolderEntry& entry : scan(folders_.tmpDataDir))
        for (const char* name : kTmpDataFiles)
            if (iequals(entry.name, name))
                out.push_back(platform::joinWindowsPath(folders_.tmpDataDir, entry.name));
}

void LogCollector::listAllAgentLogs(Paths& out)
{
    out.clear();
    // Setup logs need their own test because they end in ".txt"; rotated names such as "cbt.log.1"
    // already contain ".log".
    for (const platform::FolderEntry& entry : scan(folders_.logDir))
        if (icontains(entry.name, ".log") || isSetupLog(entry.name))
            out.push_back(platform::joinWindowsPath(folders_.logDir, entry.name));
}

void LogCollector::selectAgentLogsByDate(Paths& out, const Paths& candidates, int32_t maxAgentLogs,
                                         uint64_t startDate, uint64_t endDate)
{
    if (startDate == 0) {
        // The current log counts against the limit; a negative limit takes every candidate.
        const size_t limit = maxAgentLogs < 0 ? SIZE_MAX : static_cast<size_t>(maxAgentLogs);
        // With the current log in the list and a limit of 3, the two newest candidates are added,
        // newest first. A limit of 0 or 1 adds none, and the current log stays. An end date alone
        // has no effect on this branch.
        for (size_t i = candidates.size(); i > 0 && out.size() < limit; --i)
            out.push_back(candidates[i - 1]);
        return;
    }
    // The window's ends become file names, so the comparisons below are plain text ones. From here
    // on maxAgentLogs plays no part; the dates alone decide.
    const std::string startName = agentLogName(startDate);
    const std::string endName = endDate != 0 ? agentLogName(endDate) : std::string();
    std::string current;
    // The current log is set aside so that it can go behind the rotated ones, or be left out when
    // the window ends before it.
    if (!out.empty()) {
        current = out.back();
        out.pop_back();
    }
    bool currentWanted = false;
    // Take copies stamped 1, 5 and 10 March. A window from 4 to 7 March keeps the 5th and leaves
    // out the current log; one from 4 to 12 March keeps the 5th, the 10th and the current log; one
    // from 11 March on keeps the current log alone.
    for (size_t i = 0; i < candidates.size(); ++i) {
        const bool last = i + 1 == candidates.size();
        const std::string name = fileNameOf(candidates[i]);
        if (name.compare(startName) <= 0) {
            // Even the newest rotated copy is no later than the start, so only the current log can
            // hold entries from the window.
            if (last)
                currentWanted = true;
        } else if (endDate == 0) {
            out.push_back(candidates[i]);
        } else if (name.compare(endName) <= 0) {
            out.push_back(candidates[i]);
            // The newest rotated copy still lies inside the window, so the window may reach on
            // into the current log.
            if (last)
                currentWanted = true;
        }
    }
    // With no rotated copies there is no stamp to judge by, so the current log is sent whatever
    // the window.
    if (!current.empty() && (endDate == 0 || currentWanted || candidates.empty()))
        out.push_back(current);
}

void LogCollector::selectSetupLogsByDate(Paths& out, Paths candidates, uint64_t startDate, uint64_t endDate)
{
    // Without a start date an end date is ignored too, and the files keep the order they were
    // passed in.
    if (startDate == 0) {
        out.insert(out.end(), candidates.begin(), candidates.end());
        return;
    }
    std::sort(candidates.begin(), candidates.end());
    const std::string start = setupLogDay(startDate);
    const std::string end = endDate != 0 ? setupLogDay(endDate) : std::string();
    for (const std::string& candidate : candidates) {
        // Dropping what follows the date makes the end day inclusive: "Setup Log 2024-03-05
        // #001.txt" is cut to "Setup Log 2024-03-05", which equals that end day instead of sorting
        // after it.
        const std::string day = fileNameOf(candidate).substr(0, 20);
        if (day.compare(start) >= 0 && (endDate == 0 || day.compare(end) <= 0))
            out.push_back(candidate);
    }
}

std::string LogCollector::backupEventLog(const std::string& name)
{
    platform::EventLogHandle log = platform::openEventLogW(L"", platform::fromUtf8(name));
    if (log == nullptr) {
        LOG_WARN("GatherAndTransferLogs - Failed open event log %s: %s\n", name, systemErrorText());
        return "";
    }
    std::wstring temp;
    if (!platform::getTempPathW(temp)) {
        LOG_WARN("GatherAndTransferLogs - Failed to get the temp path: %s\n", systemErrorText());
        platform::closeEventLog(log);
        return "";
    }
    // The name is fixed for each event log, so a repeated backup replaces the previous copy and
    // copies do not pile up.
    const std::wstring backup = temp + L"TalvoroEventLog-" + platform::fromUtf8(name) + L".evt";
    // The folder is the agent's own, so what is there is a copy an earlier transfer left.
    platform::deleteFileW(backup);
    if (!platform::backupEventLogW(log, backup)) {
        LOG_WARN("GatherAndTransferLogs - Failed to backup event log %s to '%W': %s\n", name, backup,
                 systemErrorText());
        platform::closeEventLog(log);
        return "";
    }
    platform::closeEventLog(log);
    // The copy stays on disk after the return; deleting it once it is sent is up to the caller.
    return platform::toUtf8(backup);
}

void LogCollector::getCoreFiles(Paths& out)
{
    // The list may already hold other files, so the search judges its own finds by growth and not
    // by emptiness.
    const size_t before = out.size();
    if (isFolder(folders_.logDir))
        for (const platform::FolderEntry& entry : scan(folders_.logDir)) {
            const std::string path = platform::joinWindowsPath(folders_.logDir, entry.name);
            // The ending is tested without a dot, so "hdmp" and "mdmp" files match as well as
            // "dmp".
            if (iends_with(entry.name, "dmp") && isNonEmptyFile(path))
                out.push_back(path);
        }
    // One dump in the log folder is enough to skip both error reporting places. Those two, by
    // contrast, are searched one after the other and their finds are added together.
    if (out.size() != before)
        return;

    const std::string userDumps = platform::toUtf8(platform::getWindowsDirectoryW()) + "\\PCHEALTH\\ErrorRep\\UserDumps";
    if (isFolder(userDumps))
        for (const platform::FolderEntry& entry : scan(userDumps)) {
            const std::string path = platform::joinWindowsPath(userDumps, entry.name);
            // This folder is shared with other programs' dumps, hence the extra test on the start
            // of the name.
            if (istarts_with(entry.name, "ZurOzira.exe") && iends_with(entry.name, "dmp") && isNonEmptyFile(path))
                out.push_back(path);
        }

    std::wstring programData;
    if (!platform::getCommonAppDataFolder(programData)) {
        LOG_WARN("Failed to get the Program Data directory name: %s", systemErrorText());
        return;
    }
    const std::string reportQueue = platform::toUtf8(programData) + "\\Microsoft\\Windows\\WER\\ReportQueue";
    if (!isFolder(reportQueue))
        return;
    for (const platform::FolderEntry& report : scan(reportQueue)) {
        // Each report has a folder of its own whose name carries the program's, so the files
        // inside need only the dump ending.
        if (!report.isDirectory || !icontains(report.name, "ZurOzira.exe"))
            continue;
        const std::string folder = platform::joinWindowsPath(reportQueue, report.name);
        for (const platform::FolderEntry& entry : scan(folder)) {
            const std::string path = platform::joinWindowsPath(folder, entry.name);
            if (iends_with(entry.name, "dmp") && isNonEmptyFile(path))
                out.push_back(path);
        }
    }
}

std::string LogCollector::diagnosticSection(const std::vector<std::string>& words, const std::string& output)
{
    std::string text = output;
    // Conversion has to come before the carriage returns are removed: in UTF-16LE a return is the
    // bytes 0D 00, and erasing just the 0D would shift every later byte pair.
    if (looksLikeUtf16(text))
        text = platform::toUtf8(platform::fromUtf16Le(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    std::string command;
    for (const std::string& word : words)
        command += (command.empty() ? "" : " ") + word;
    // The heading shows the words as they were run, for example "Output from vssadmin.exe list
    // writers", with the rule line beneath and a blank line after the output.
    return "Output from " + command + "\n" + std::string(kSectionRuleWidth, '=') + "\n" + text + "\n\n";
}

std::string LogCollector::writeShadowCopyScript()
{
    std::wstring temp;
    if (!platform::getTempPathW(temp)) {
        LOG_WARN("GatherAndTransferLogs - Failed to get the temp path: %s\n", systemErrorText());
        return "";
    }
    std::wstring path;
    platform::HANDLE file = platform::createPrivateTempFile(temp, L"", path);
    if (file == platform::INVALID_HANDLE_VALUE) {
        LOG_WARN("GatherAndTransferLogs - Failed to create the diskshadow script: %s\n", systemErrorText());
        return "";
    }
    static const char kScript[] = "list writers metadata\n";
    uint32_t written = 0;
    // The size less one leaves out the string's closing zero byte. A short write counts as a
    // failure too, hence the check on the number written.
    const bool good = platform::writeFile(file, kScript, sizeof kScript - 1, &written) && written == sizeof kScript - 1;
    platform::closeHandle(file);
    if (!good)
        LOG_WARN("GatherAndTransferLogs - Failed to write the diskshadow script: %s\n", systemErrorText());
    // The path is returned even after a failed write, because runDiagnosticCommands deletes the
    // file by this name.
    return platform::toUtf8(path);
}

void LogCollector::runDiagnosticCommands(const std::string& outputPath)
{
    if (nonBlocking_)
        LOG_TRACE("GatherAndTransferLogs: Only non blocking diagnostic commands will be executed");
    // Removing the old file first means that, if the write at the end fails, listAgentLogs does
    // not pick up results from an earlier run.
    platform::deleteFileW(platform::fromUtf8(outputPath));
    const std::string script = writeShadowCopyScript();

    std::string text;
    // The words are taken by value so that replacing the marker does not alter the table for the
    // next run.
    for (std::vector<std::string> words : kDiagnosticCommands) {
        for (std::string& word : words)
            if (word == kShadowCopyScriptMarker)
                word = script;
        ChildProcessRunner runner(words, nullptr, nullptr);
        // Output is kept only from a tool that ended by itself; one that was stopped at the time
        // limit adds nothing, and the loop goes on to the next.
        if (runner.run(diagnosticTimeLimitSeconds_) == ChildProcessRunner::kExited)
            text += diagnosticSection(words, runner.output);
    }
    // All sections are written in one go, even when there are none, in which case the file is
    // empty.
    if (!platform::files().writeFileAtomically(outputPath, text, 0644))
        LOG_WARN("GatherAndTransferLogs - Failed to write '%s': %s\n", outputPath, systemErrorText());
    // The script can go only after the loop, since the shadow-copy tool reads it while running. An
    // empty path means no file was made.
    if (!script.empty())
        platform::deleteFileW(platform::fromUtf8(script));
}
