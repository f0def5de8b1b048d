#pragma once
// The files that processes of the host map shared and may write through the mapping: a shared mapping with write
// access, or one that may be given write access later (a file opened for writing, mapped shared read-only), as
// /proc/<pid>/maps and smaps show them. Writes through such a mapping change a file's data with no write call to
// hold and, until the kernel writes the pages back, with no new change time to see.
#include <map>
#include <set>
#include <string>
#include <sys/types.h>

namespace platform {

struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;

    bool operator<(const FileIdentity& other) const
    {
        return device != other.device ? device < other.device : inode < other.inode;
    }
};

class SharedFileMappings {
public:
    // Adds what every process maps now (called again, it adds the mappings of that moment to those seen before).
    // Processes that end meanwhile, and those whose mappings this process may not read (another user's, when it
    // does not run as root), are left out. False when /proc cannot be listed.
    bool read();

    // Whether a process seen by read() maps the file (by device and inode as the mapping tables name them) shared
    // and may write through the mapping. A read-only shared mapping is looked at more closely (smaps) only here,
    // for the files asked about: most of them are libraries' caches, which no process may write.
    bool mayBeWrittenThrough(const FileIdentity& file) const;

private:
    std::set<FileIdentity> writable_;
    // The processes that map the file shared without write access.
    std::map<FileIdentity, std::set<std::string>> readOnly_;
};

} // namespace platform
