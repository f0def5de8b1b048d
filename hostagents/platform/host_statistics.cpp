#include "hostagents/platform/host_statistics.h"

#include "hostagents/platform/atomic_file.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <dirent.h>
#include <map>
#include <mutex>
#include <sstream>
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

uint64_t lifetimeProcessorPercent(const std::string& pid)
{
    std::string stat;
    std::string uptime;
    if (!readWholeFile("/proc/" + pid + "/stat", stat) || !readWholeFile("/proc/uptime", uptime))
        return 0;
    // The fields after the command, which is in parentheses and may hold blanks.
    size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> values;
    std::string value;
    while (fields >> value)
        values.push_back(value);
    // utime, stime and starttime are fields 14, 15 and 22 of the line; here counted from field 3.
    if (values.size() < 20)
        return 0;
    double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    double used = (std::strtod(values[11].c_str(), nullptr) + std::strtod(values[12].c_str(), nullptr)) / ticks;
    double alive = std::strtod(uptime.c_str(), nullptr) - std::strtod(values[19].c_str(), nullptr) / ticks;
    return alive > 0 ? static_cast<uint64_t>(used * 100 / alive) : 0;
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
        std::string status;
        if (!readWholeFile("/proc/" + pid + "/status", status))
            continue; // ended meanwhile
        ProcessStatistics process;
        process.name = programName(pid);
        if (process.name.empty())
            continue;
        process.processId = static_cast<uint32_t>(std::strtoul(pid.c_str(), nullptr, 10));
        process.handleCount = handleCount(pid);
        process.processorPercent = lifetimeProcessorPercent(pid);
        process.privateBytes = kibibyteValue(status, "VmData");
        processes.push_back(process);
    }
    ::closedir(proc);
    std::sort(processes.begin(), processes.end(),
              [](const ProcessStatistics& a, const ProcessStatistics& b) { return a.processId < b.processId; });
    // Instance names are keys, which WMI compares without regard to case, as Windows compares program names.
    std::map<std::string, unsigned> seen;
    for (ProcessStatistics& process : processes) {
        std::string key = process.name;
        std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
        unsigned n = seen[key]++;
        if (n > 0)
            process.name += "#" + std::to_string(n);
    }
    return processes;
}

} // namespace platform
