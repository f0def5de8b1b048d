#include "hostagents/platform/host_statistics.h"

#include "hostagents/platform/atomic_file.h"
#include "hostagents/platform/wide_text.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <dirent.h>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>
#include <unistd.h>

namespace platform {

namespace {

// The "<key>: <number> kB" value of a /proc status-style file, in bytes; 0 when missing.
uint64_t kibibyteValue(const std::string& content, const std::string& key)
{
    size_t at = content.find("\n" + key + ":");
    if (at == std::string::npos) {
        if (content.compare(0, key.size() + 1, key + ":") != 0)
            return 0;
        at = 0;
    } else {
        ++at;
    }
    return std::strtoull(content.c_str() + at + key.size() + 1, nullptr, 10) * 1024;
}

struct CpuTimes {
    uint64_t busy = 0;
    uint64_t total = 0;
};

bool readCpuTimes(CpuTimes& times)
{
    std::string content;
    if (!readWholeFile("/proc/stat", content) || content.compare(0, 4, "cpu ") != 0)
        return false;
    std::istringstream fields(content.substr(4, content.find('\n') - 4));
    uint64_t value = 0;
    for (int index = 0; fields >> value; ++index) {
        times.total += value;
        if (index != 3 && index != 4) // idle and waiting for I/O
            times.busy += value;
    }
    return times.total > 0;
}

std::string programName(const std::string& pid)
{
    char target[4096];
    ssize_t length = ::readlink(("/proc/" + pid + "/exe").c_str(), target, sizeof(target) - 1);
    std::string name;
    if (length > 0) {
        name.assign(target, static_cast<size_t>(length));
        const std::string deleted = " (deleted)";
        if (name.size() > deleted.size() && name.compare(name.size() - deleted.size(), deleted.size(), deleted) == 0)
            name.resize(name.size() - deleted.size());
        name = name.substr(name.rfind('/') + 1);
    } else {
        std::string status;
        if (!readWholeFile("/proc/" + pid + "/status", status) || status.compare(0, 5, "Name:") != 0)
            return std::string();
        name = status.substr(5, status.find('\n') - 5);
        name.erase(0, name.find_first_not_of(" \t"));
    }
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".exe") == 0)
        name.resize(name.size() - 4);
    return name;
}

uint32_t handleCount(const std::string& pid)
{
    uint32_t count = 0;
    if (DIR* fds = ::opendir(("/proc/" + pid + "/fd").c_str())) {
        while (dirent* entry = ::readdir(fds))
            if (entry->d_name[0] != '.')
                ++count;
        ::closedir(fds);
    }
    return count;
}

// The fields of a /proc/<pid>/stat line after the command (which is in parentheses and may hold blanks), from the
// state (field 3) on; empty when the line cannot be read.
std::vector<std::string> statFields(const std::string& pid)
{
    std::string stat;
    std::vector<std::string> values;
    if (!readWholeFile("/proc/" + pid + "/stat", stat))
        return values;
    size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 > stat.size())
        return values;
    std::istringstream fields(stat.substr(close + 2));
    std::string value;
    while (fields >> value)
        values.push_back(value);
    return values;
}

// utime, stime and starttime are fields 14, 15 and 22 of the line; here counted from field 3.
constexpr size_t kUserTime = 11;
constexpr size_t kSystemTime = 12;
constexpr size_t kStartTime = 19;

// A process that has not ended (a zombie has, though it is not reaped yet) and whose start is known.
bool running(const std::vector<std::string>& fields)
{
    return fields.size() > kStartTime && fields[0] != "Z" && fields[0] != "X" && fields[0] != "x";
}

uint64_t lifetimeProcessorPercent(const std::vector<std::string>& fields)
{
    std::string uptime;
    if (fields.size() <= kStartTime || !readWholeFile("/proc/uptime", uptime))
        return 0;
    double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    double used =
        (std::strtod(fields[kUserTime].c_str(), nullptr) + std::strtod(fields[kSystemTime].c_str(), nullptr)) / ticks;
    double alive = std::strtod(uptime.c_str(), nullptr) - std::strtod(fields[kStartTime].c_str(), nullptr) / ticks;
    return alive > 0 ? static_cast<uint64_t>(used * 100 / alive) : 0;
}

// A program name as a counter instance carries it: text (bytes that are no UTF-8 read as U+FFFD) without control
// characters, which no Windows program name holds, each shown as '?'. So two instance names differ exactly when
// WMI tells them apart.
std::string counterName(const std::string& name)
{
    std::wstring wide = fromUtf8(name);
    for (wchar_t& c : wide)
        if (c < 0x20 || c == 0x7f)
            c = L'?';
    return toUtf8(wide);
}

std::string lowerAscii(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
        return c < 0x80 ? static_cast<char>(std::tolower(c)) : static_cast<char>(c);
    });
    return text;
}

} // namespace

bool readHostStatistics(HostStatistics& statistics)
{
    static std::mutex mutex;
    static CpuTimes previous;
    statistics = HostStatistics();
    std::string meminfo;
    if (!readWholeFile("/proc/meminfo", meminfo))
        return false;
    statistics.availableBytes = kibibyteValue(meminfo, "MemAvailable");
    statistics.totalBytes = kibibyteValue(meminfo, "MemTotal");
    CpuTimes now;
    if (readCpuTimes(now)) {
        std::lock_guard<std::mutex> lock(mutex);
        uint64_t busy = now.busy - std::min(previous.busy, now.busy);
        uint64_t total = now.total - std::min(previous.total, now.total);
        if (total > 0)
            statistics.processorPercent = busy * 100 / total;
        previous = now;
    }
    return true;
}

std::vector<ProcessStatistics> readProcessStatistics()
{
    std::vector<ProcessStatistics> processes;
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return processes;
    while (dirent* entry = ::readdir(proc)) {
        std::string pid = entry->d_name;
        if (pid.empty() || !std::all_of(pid.begin(), pid.end(), ::isdigit))
            continue;
        const std::vector<std::string> fields = statFields(pid);
        std::string status;
        if (!running(fields) || !readWholeFile("/proc/" + pid + "/status", status))
            continue; // ended, or ending
        ProcessStatistics process;
        process.name = programName(pid);
        if (process.name.empty())
            continue;
        process.name = counterName(process.name);
        process.processId = static_cast<uint32_t>(std::strtoul(pid.c_str(), nullptr, 10));
        process.handleCount = handleCount(pid);
        process.processorPercent = lifetimeProcessorPercent(fields);
        process.privateBytes = kibibyteValue(status, "VmData");
        // Still the same process once its figures are read: one that ended meanwhile, or whose id a new process
        // took, is not listed (its figures are partly nobody's).
        const std::vector<std::string> after = statFields(pid);
        if (!running(after) || after[kStartTime] != fields[kStartTime])
            continue;
        processes.push_back(process);
    }
    ::closedir(proc);
    std::sort(processes.begin(), processes.end(),
              [](const ProcessStatistics& a, const ProcessStatistics& b) { return a.processId < b.processId; });
    // Instance names are keys, which WMI compares without regard to case, as Windows compares program names: each
    // further process of a program gets the first "#<n>" no other instance has, a program whose own name ends in
    // "#1" included.
    std::set<std::string> taken;
    std::map<std::string, unsigned> numbered;
    for (ProcessStatistics& process : processes) {
        const std::string key = lowerAscii(process.name);
        std::string name = process.name;
        unsigned& n = numbered[key];
        while (!taken.insert(lowerAscii(name)).second)
            name = process.name + "#" + std::to_string(++n);
        process.name = name;
    }
    return processes;
}

} // namespace platform
