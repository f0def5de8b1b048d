#pragma once
// The file-system calls the agent makes on whole files and folders, on Windows path text (UTF-8; mapped by
// path_mapping.h). Callers depend on this interface; a test may install a fake with setFiles.
//
// Every failing call returns false (or a null stream), sets the thread's last error (ERROR_FILE_NOT_FOUND for a
// missing last element, ERROR_PATH_NOT_FOUND for a missing parent, as file_system.h does) and sets errno to the
// matching value. Each call has a fault point of the name given beside it (faults.h).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

struct FileStatus {
    bool isDirectory = false;
    bool isRegular = false;
    bool isLink = false; // the entry itself is a symbolic link (only when links are not followed)
    uint64_t size = 0;
    uint32_t mode = 0;        // permission bits with set-id and sticky bits (07777)
    int64_t lastWrite = 0;    // nanoseconds since 1970
    int64_t statusChange = 0; // nanoseconds since 1970: changes on any rename, mode change or write
    uint64_t identity = 0;    // tells a file from a replacement of the same size and time
    bool ownedByProcess = false; // the process's own user owns the entry (the link itself when not followed)
};

struct FolderEntry {
    std::string name;
    bool isDirectory = false; // the entry itself, links not followed
    bool isRegular = false;
    bool isLink = false;
};

// A file opened for appending, as a log is written: every write goes to the end, whole or not at all.
class AppendStream {
public:
    virtual ~AppendStream() = default;
    // Fault point: "AppendStreamWrite".
    virtual bool write(const void* data, size_t size) = 0;
    // The file's size when opened plus what this stream wrote.
    virtual uint64_t size() const = 0;
    virtual bool close() = 0;
};

// A file written piece by piece that replaces its target whole or not at all, as writeFileAtomically does: until
// commit nobody sees any of it, and dropped without a commit it leaves the target as it was.
class AtomicWrite {
public:
    virtual ~AtomicWrite() = default;
    virtual bool write(const void* data, size_t size) = 0;
    // Flushed to disk, then put in the target's place. Fault point: "WriteFileAtomically".
    virtual bool commit() = 0;
};

class Files {
public:
    virtual ~Files() = default;
    // The whole file. Fault point: "ReadWholeFile".
    virtual bool readFile(const std::string& path, std::string& content) = 0;
    // Temporary file beside the target, flushed, renamed over it; missing parent folders are made (mode 0755).
    // The file gets exactly `mode`, whatever the umask. Fault point: "WriteFileAtomically".
    virtual bool writeFileAtomically(const std::string& path, const std::string& content, uint32_t mode) = 0;
    // The same for content too large to hold at once: the caller writes it in pieces, then commits. Fault point:
    // "WriteFileAtomically" (here and at the commit).
    virtual std::unique_ptr<AtomicWrite> beginAtomicWrite(const std::string& path, uint32_t mode) = 0;
    // Opens (creating with `mode` when missing) for appending, sets the file's mode to `mode`; not inherited by
    // child processes. An existing file that more could reach than `mode` lets (wider bits, another owner, a second
    // name) is replaced by a copy made with `mode`, so that no one who opened it before reads what is appended.
    // Fault point: "OpenAppendStream".
    virtual std::unique_ptr<AppendStream> openAppend(const std::string& path, uint32_t mode) = 0;
    // The folder's entries without "." and "..", in no particular order. Fault point: "ListFolder".
    virtual bool listFolder(const std::string& path, std::vector<FolderEntry>& entries) = 0;
    // Fault point: "GetFileStatus".
    virtual bool getStatus(const std::string& path, FileStatus& status, bool followLinks = true) = 0;
    // Replaces an existing target. Fault point: "RenameFile".
    virtual bool rename(const std::string& from, const std::string& to) = 0;
    // Removes a file or link (not a folder). Fault point: "UnlinkFile".
    virtual bool unlink(const std::string& path) = 0;
    // Fault point: "SetFileMode".
    virtual bool setMode(const std::string& path, uint32_t mode) = 0;
    // The folder and its missing parents; true also when it exists as a folder. Fault point: "MakeDirectories".
    virtual bool makeDirectories(const std::string& path, uint32_t mode) = 0;
};

// The process-wide file system: the machine's own unless a test installed another.
Files& files();
// Installs a file system (nullptr restores the machine's). The caller keeps ownership.
void setFiles(Files* replacement);

// Removes the temporary files that atomic writes into a Windows folder left behind when their process was killed;
// the number removed.
int removeInterruptedWrites(const std::string& windowsFolder);
// Whether a name in a folder is that of such a temporary file (of a write killed or still going on), never of a
// whole file.
bool isInterruptedWriteName(const std::string& name);

// Joins a Windows folder and a name with one "\".
std::string joinWindowsPath(const std::string& folder, const std::string& name);

} // namespace platform
