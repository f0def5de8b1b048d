/*
 * Lists processes by walking the numeric folders of /proc and reading each one's status and
 * cmdline entries, and answers user questions from the passwd database. The two halves share no
 * state: a caller takes a uid from the list and passes it to the name lookup, whose result can
 * then serve the shell lookup.
 */
#include "hostagents/platform/running_processes.h"

#include <cctype>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <pwd.h>
#include <sstream>
#include <vector>

namespace platform {

namespace {

// False also for a process that ended between the open and the read: the stream's buffer then throws (ESRCH),
// whatever the stream's exception mask says.
bool procEntryText(const std::string& path, std::string& text)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    try {
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
        return false;
    }
    return true;
}

// The real uid of the "Uid:" line of a status file.
bool statusRealUid(const std::string& status, uint32_t& uid)
{
    std::istringstream lines(status);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("Uid:", 0) != 0)
            continue;
        // The line holds the real, effective, saved and filesystem uids in that order, so the
        // first number is the real one; the extraction skips the tab before it.
        std::istringstream fields(line.substr(4));
        unsigned long value = 0;
        if (!(fields >> value))
            return false;
        uid = static_cast<uint32_t>(value);
        return true;
    }
    return false;
}

bool isProcessIdName(const char* name)
{
    if (!*name)
        return false;
    for (; *name; ++name)
        if (!std::isdigit(static_cast<unsigned char>(*name)))
            return false;
    return true;
}

} // namespace

std::vector<RunningProcess> runningProcesses()
{
    std::vector<RunningProcess> processes;
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return processes;
    while (const dirent* entry = ::readdir(proc)) {
        if (!isProcessIdName(entry->d_name))
            continue;
        const std::string folder = std::string("/proc/") + entry->d_name;
        std::string status;
        std::string arguments;
        RunningProcess process;
        // A process may end after readdir named it, so a failed read drops this entry and the walk
        // goes on.
        if (!procEntryText(folder + "/status", status) || !statusRealUid(status, process.uid) ||
            !procEntryText(folder + "/cmdline", arguments))
            continue;
        process.pid = std::stoi(entry->d_name);
        // Each argument ends in a NUL. Stripping the last ones first avoids a trailing blank:
        // "ls\0-l\0" becomes "ls -l".
        while (!arguments.empty() && arguments.back() == '\0')
            arguments.pop_back();
        for (char& c : arguments)
            if (c == '\0')
                c = ' ';
        process.commandLine = arguments;
        processes.push_back(process);
    }
    ::closedir(proc);
    return processes;
}

bool userNameOfUid(uint32_t uid, std::string& name)
{
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return false;
    // pw_name points into the local buffer, so the name must be copied before returning.
    name = entry.pw_name;
    return true;
}

bool loginShellOfUser(const std::string& user, std::string& shell)
{
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (user.empty() || ::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return false;
    // A known user without a shell entry still counts as found, with an empty shell.
    shell = entry.pw_shell ? entry.pw_shell : "";
    return true;
}

} // namespace platform
