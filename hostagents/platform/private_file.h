#pragma once
// Reading files that hold secrets (keys): only a file that the process's own user owns and that nobody else may
// read or write is used. On Windows this is the file's DACL; here its owner and mode bits.
#include <string>

namespace platform {

enum class PrivateFileStatus {
    Read,       // content holds the whole file
    Missing,    // no such file
    NotPrivate, // owned by another user, or group/others have any access: not used, content untouched
    Unreadable, // not a regular file, or reading failed (errno and the last error are set)
};

// Reads path when it is private to the process's user. The check is made on the opened file, so the file cannot
// be swapped between the check and the read; a symbolic link is not followed.
PrivateFileStatus readPrivateFile(const std::string& path, std::string& content);
// The same for a file the agent names by its Windows path.
PrivateFileStatus readPrivateWindowsFile(const std::string& windowsPath, std::string& content);

// Reads a file that is placed on the host from outside and decides what the agent acts on: used only when root or
// the process's user owns it and neither its group nor others may write it (NotPrivate otherwise). Checked on the
// opened file as above.
PrivateFileStatus readAdministeredWindowsFile(const std::string& windowsPath, std::string& content);

} // namespace platform
