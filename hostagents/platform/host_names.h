#pragma once
// How a name on this machine's file systems reads as Windows text, and back: the one mapping of file names between
// the host's bytes and the agent's wide text. Every place of the layer that turns a name it read from the host
// (a listing, a link's target, a handle's path) into Windows text, or a Windows name into a name to give the host,
// goes through here, so that every name that comes out maps back to the entry it came from and to no other.
//
// On a file system that holds names as bytes (ext4 and the other Linux file systems, where the folders of the
// drives lie) a name is taken as UTF-8, with what Windows text cannot carry mapped into the private-use range
// U+F000 + value, as WSL and Cygwin do:
//   - the characters no Windows name holds (control characters 1-31, " * : < > ? \ |) are U+F000 + the character;
//   - each byte that is not part of valid UTF-8 is U+F000 + the byte (U+F080 .. U+F0FF);
//   - a character that is itself one of those escapes (a name that holds U+F03A, say) is written as its three
//     UTF-8 bytes, each escaped as a byte, so that it does not read back as the character it would stand for.
// Back, U+F000 + v (v one of those characters or a byte from 0x80) is the byte v, and any other character its
// UTF-8. A Windows name that this mapping never gives (escaped bytes that together form valid UTF-8, beside the
// plain character they spell; a lone surrogate) names nothing: no two Windows names reach one file. U+F000 and
// U+F02F are no escapes (no name holds NUL or "/"): they stay the private-use characters they are.
//
// On a file system that holds UTF-16 names (NTFS through ntfs-3g, which refuses names that are not UTF-8, and the
// other Windows file systems) the host name is the volume's own name in UTF-8: Windows text maps to its plain UTF-8,
// private-use characters included, so a staging volume holds the same Windows names as the volume it copies and
// reads like an NTFS written by Windows. A stored name holding a character Windows forbids (only a Linux program
// writing through ntfs-3g leaves one) reads with that character as U+F000 + it, so that it never acts as a
// separator, a wildcard or a stream's colon; such a name maps back to the private-use spelling, which names another
// entry (or none) on that volume.
#include <string>

namespace platform {

// How a file system holds names.
enum class NameForm {
    Bytes, // any bytes but "/" and NUL: the mapping above
    Utf16, // UTF-16, spelt in UTF-8 by the driver: plain UTF-8
};

// The form of the file system that holds the folder (the nearest existing folder above it when it is missing);
// Bytes when that cannot be told.
NameForm nameFormOfFolder(const std::string& hostFolder);
// The form of the file system that holds the open folder (or file).
NameForm nameFormOfDescriptor(int fd);

// The Windows name of one host name (no "/").
std::wstring windowsNameOfHost(const std::string& hostName, NameForm form);
// The host name of one Windows name (no separator); false when it names nothing (see above).
bool hostNameOfWindows(const std::wstring& windowsName, NameForm form, std::string& hostName);

// Whether the form of the file system matters for the name: false for every name that maps the same in both forms,
// so that a caller looks the form up only for the few that need it.
bool nameFormMatters(const std::string& hostName);
bool nameFormMatters(const std::wstring& windowsName);

// The names of one folder's entries, the folder's form looked up once and only when a name needs it.
class FolderNames {
public:
    // The folder's path or descriptor (kept by the caller while this lives); -1 for the path.
    explicit FolderNames(std::string hostFolder, int fd = -1) : folder_(std::move(hostFolder)), fd_(fd) {}

    std::wstring windowsName(const std::string& hostName);
    // UTF-8 of the Windows name, as the narrow calls (files.h) take Windows text.
    std::string narrowWindowsName(const std::string& hostName);
    bool hostName(const std::wstring& windowsName, std::string& hostName);

private:
    NameForm form();

    std::string folder_;
    int fd_;
    bool known_ = false;
    NameForm form_ = NameForm::Bytes;
};

// The Windows text of a host path below a host folder ("a/b" below "/x" -> "a\b"), each name in the form of the
// folder that holds it.
std::wstring windowsTextOfHostPath(const std::string& hostFolder, const std::string& below);

// A link's target as Windows text and back: "/" and "\" swapped, "." and ".." kept, each other name in the given form
// (the form of the folder that holds the link: a target is read as names of the link's own file system). Back,
// false when a name of the target maps to nothing.
std::wstring windowsTextOfLinkTarget(const std::string& target, NameForm form);
bool hostTextOfLinkTarget(const std::wstring& target, NameForm form, std::string& hostText);

} // namespace platform
