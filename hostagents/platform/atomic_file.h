#pragma once
// Writes that never leave a half file behind: a temporary file beside the target, flushed to disk, then renamed.
#include <cstdint>
#include <string>
#include <sys/types.h>

namespace platform {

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
