#include "hostagents/platform/shared_file_mappings.h"

#include "hostagents/platform/atomic_file.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <sstream>
#include <sys/sysmacros.h>

namespace platform {

namespace {

struct Mapping {
    bool shared = false;
    bool writable = false;
    FileIdentity file;
};

// A header line of maps or smaps ("start-end perms offset major:minor inode path"); false for any other line.
bool parseHeader(const std::string& line, Mapping& mapping)
{
    char perms[5] = {};
    unsigned int major = 0, minor = 0;
    unsigned long long inode = 0;
    if (std::sscanf(line.c_str(), "%*llx-%*llx %4s %*llx %x:%x %llu", perms, &major, &minor, &inode) != 4 ||
        std::strlen(perms) != 4)
        return false;
    mapping.shared = perms[3] == 's';
    mapping.writable = perms[1] == 'w';
    mapping.file = FileIdentity{makedev(major, minor), static_cast<ino_t>(inode)};
    return true;
}

bool isPid(const char* name)
{
    if (*name == '\0')
        return false;
    for (const char* c = name; *c; ++c)
        if (!std::isdigit(static_cast<unsigned char>(*c)))
            return false;
    return true;
}

// smaps' flags of a mapping: "mw" is the right to be made writable (a shared mapping of a file opened for writing).
bool mayWrite(const std::string& flagsLine)
{
    std::istringstream flags(flagsLine.substr(std::strlen("VmFlags:")));
    std::string flag;
    while (flags >> flag)
        if (flag == "mw")
            return true;
    return false;
}

// Whether one of the process's shared mappings of the file may be made writable.
bool mayBeMadeWritable(const std::string& pid, const FileIdentity& file)
{
    std::string smaps;
    if (!readWholeFile("/proc/" + pid + "/smaps", smaps))
        return false; // gone since: its writes, if any, set a change time at their first fault
    std::istringstream lines(smaps);
    std::string line;
    bool ofFile = false;
    while (std::getline(lines, line)) {
        Mapping header;
        if (parseHeader(line, header))
            ofFile = header.shared && !(header.file < file) && !(file < header.file);
        else if (ofFile && line.rfind("VmFlags:", 0) == 0 && mayWrite(line))
            return true;
    }
    return false;
}

} // namespace

bool SharedFileMappings::read()
{
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return false;
    while (struct dirent* entry = ::readdir(proc)) {
        std::string maps;
        if (!isPid(entry->d_name) || !readWholeFile("/proc/" + std::string(entry->d_name) + "/maps", maps))
            continue; // gone, or not ours to read
        std::istringstream lines(maps);
        std::string line;
        while (std::getline(lines, line)) {
            Mapping mapping;
            if (!parseHeader(line, mapping) || !mapping.shared || mapping.file.inode == 0)
                continue;
            if (mapping.writable)
                writable_.insert(mapping.file);
            else
                readOnly_[mapping.file].insert(entry->d_name);
        }
    }
    ::closedir(proc);
    return true;
}

bool SharedFileMappings::mayBeWrittenThrough(const FileIdentity& file) const
{
    if (writable_.count(file))
        return true;
    auto found = readOnly_.find(file);
    if (found == readOnly_.end())
        return false;
    for (const std::string& pid : found->second)
        if (mayBeMadeWritable(pid, file))
            return true;
    return false;
}

} // namespace platform
