#pragma once
// The file an archive of restored files is streamed to. The archive is built under a temporary name beside the
// target and takes the target's name once complete: an archive cut short never stands where a whole one is
// expected. Each archive has a temporary file of its own, created new (never opened through a link planted at its
// name, never shared with another archive streaming to the same target), so only an archive whose own file became
// the target is reported complete. A link or anything but a regular file at the target is refused, never written
// through.
#include "hostagents/platform/file_io.h"

#include <cstddef>
#include <memory>
#include <string>

class ArchiveTargetFile {
public:
    // Null, logged, when the target is not a regular file or no temporary file can be created.
    static std::unique_ptr<ArchiveTargetFile> open(const std::string& target);
    // The temporary file goes unless finish() made it the target.
    ~ArchiveTargetFile();
    ArchiveTargetFile(const ArchiveTargetFile&) = delete;
    ArchiveTargetFile& operator=(const ArchiveTargetFile&) = delete;

    // The whole piece, or false.
    bool write(const char* data, size_t size);
    // Writes the file through and gives it the target's name; false, with the temporary file gone, when either
    // fails.
    bool finish();

    // The temporary file's name, as the agent names files.
    const std::string& temporaryName() const { return temporary_; }

private:
    ArchiveTargetFile(const std::string& target, const std::string& temporary);

    std::string target_;
    std::string temporary_;
    platform::HANDLE handle_ = platform::INVALID_HANDLE_VALUE;
};
