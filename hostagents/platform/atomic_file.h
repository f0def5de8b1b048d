#pragma once
// Writes that never leave a half file behind: a temporary file beside the target, flushed to disk, then renamed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

namespace platform {

// A file written in pieces that takes its target's place whole or not at all: the temporary file of an atomic
// write, kept open while its owner writes into it. It has its mode before the first byte goes in. Without a
// commit the temporary file goes and the target stays as it was. Each call returns 0 or the errno of the failure.
class AtomicFile {
public:
    AtomicFile() = default;
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;
    ~AtomicFile();

    // Makes the temporary file beside path (and path's missing parent folders, mode 0755).
    int open(const std::string& path, mode_t mode);
    int write(const void* data, size_t size);
    // Flushed to disk, closed and renamed over the target.
    int commit();

private:
    void discard();

    std::string path_;
    std::string temporary_;
    int fd_ = -1;
};

// Writes content to path atomically with the given mode, through a new temporary file of its own that has the mode
// before anything is written into it; creates missing parent folders (mode 0755).
// Returns 0, or the errno of the failed step (the target is then untouched).
int writeFileAtomically(const std::string& path, const std::string& content, mode_t mode = 0644);

// Counts the atomic writes this process has made: a reader that keeps a file's parsed form sees at once that one of
// them may have changed it.
uint64_t atomicWriteGeneration();

// Removes from a folder the temporary files of atomic writes whose process ended before the rename (killed in the
// middle of a write): "<name>.tmp.<pid>.<n>" (or "<name>.tmp.<pid>") files of a process id that no longer runs. Those of running processes,
// which may be writing right now, are kept. Returns how many were removed.
int removeStaleTemporaryFiles(const std::string& folder);

// Whether a name is that of an atomic write's temporary file ("<name>.tmp.<pid>" or "<name>.tmp.<pid>.<n>"),
// whoever wrote it: never the name of a whole file.
bool isTemporaryFileName(const std::string& name);

// Reads a whole file; false with errno set when it cannot be read.
bool readWholeFile(const std::string& path, std::string& content);

// Creates a folder and its parents; 0 or errno.
int makeDirectories(const std::string& path, mode_t mode = 0755);

} // namespace platform
