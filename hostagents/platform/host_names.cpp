#include "hostagents/platform/host_names.h"

#include "hostagents/platform/path_at.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/windows_name_characters.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

namespace platform {

namespace {

// The file systems that keep UTF-16 names (their magic numbers, as statfs gives them).
constexpr long kNtfs3Magic = 0x7366746e;
constexpr long kNtfsMagic = 0x5346544e;
constexpr long kMsdosMagic = 0x4d44;
constexpr long kExfatMagic = 0x2011BAB0;
constexpr long kFuseMagic = 0x65735546;

// Whether U+F000 + v is an escape: of a forbidden character, or of a byte that is not UTF-8.
bool isEscapedValue(uint32_t v) { return v >= 0x80 ? v <= 0xFF : isForbiddenInWindowsName(v); }

bool isEscape(uint32_t c) { return c >= kNameEscapeBase && c <= kNameEscapeBase + 0xFF && isEscapedValue(c - kNameEscapeBase); }

// The character that starts at text[i] and its length in bytes; 0 for a byte that starts no valid UTF-8 character
// (a stray continuation byte, an overlong form, a surrogate, a value past U+10FFFF, a cut-off sequence).
size_t decodeUtf8(const std::string& text, size_t i, uint32_t& cp)
{
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char c = s[i];
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    size_t length = 0;
    uint32_t min = 0;
    if ((c & 0xE0) == 0xC0)
        length = 2, cp = c & 0x1Fu, min = 0x80;
    else if ((c & 0xF0) == 0xE0)
        length = 3, cp = c & 0x0Fu, min = 0x800;
    else if ((c & 0xF8) == 0xF0)
        length = 4, cp = c & 0x07u, min = 0x10000;
    else
        return 0;
    if (i + length > text.size())
        return 0;
    for (size_t k = 1; k < length; ++k) {
        if ((s[i + k] & 0xC0) != 0x80)
            return 0;
        cp = cp << 6 | (s[i + k] & 0x3Fu);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return length;
}

// Whether the mount table names the device's file system as one of ntfs-3g's (a FUSE mount: statfs tells FUSE
// file systems apart by nothing but their type in the table).
bool isNtfsFuseMount(dev_t device)
{
    FILE* table = std::fopen("/proc/self/mountinfo", "re");
    if (!table)
        return false;
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, "%u:%u", major(device), minor(device));
    bool found = false;
    char* line = nullptr;
    size_t room = 0;
    while (!found && ::getline(&line, &room, table) > 0) {
        // "<id> <parent> <major:minor> <root> <mount point> <options> [optional fields] - <type> <source> ..."
        char id[24], parent[24], numbers[32];
        if (std::sscanf(line, "%23s %23s %31s", id, parent, numbers) != 3 || std::strcmp(numbers, wanted) != 0)
            continue;
        const char* dash = std::strstr(line, " - ");
        if (!dash)
            continue;
        char type[64] = {};
        if (std::sscanf(dash + 3, "%63s", type) != 1)
            continue;
        found = std::strcmp(type, "fuseblk") == 0 || std::strstr(type, "ntfs") != nullptr;
    }
    std::free(line);
    std::fclose(table);
    return found;
}

NameForm formOf(const struct statfs& fs, dev_t device)
{
    switch (static_cast<long>(fs.f_type)) {
    case kNtfs3Magic:
    case kNtfsMagic:
    case kMsdosMagic:
    case kExfatMagic:
        return NameForm::Utf16;
    case kFuseMagic:
        return isNtfsFuseMount(device) ? NameForm::Utf16 : NameForm::Bytes;
    default:
        return NameForm::Bytes;
    }
}

// Appends the host name of the Windows name; false when the name names nothing.
bool appendHostName(std::string& out, const std::wstring& name, NameForm form)
{
    const size_t start = out.size();
    bool escaped = false;
    for (wchar_t wc : name) {
        const auto c = static_cast<uint32_t>(wc);
        if (c == 0 || c == '/' || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            return false; // no host name holds these, and no UTF-8 spells a lone surrogate
        if (form == NameForm::Bytes && isEscape(c)) {
            out.push_back(static_cast<char>(c - kNameEscapeBase));
            escaped = true;
        } else {
            appendUtf8(out, c);
        }
    }
    // Escaped bytes that spell valid UTF-8 would name the entry that the plain characters name too.
    return !escaped || windowsNameOfHost(out.substr(start), NameForm::Bytes) == name;
}

} // namespace

NameForm nameFormOfFolder(const std::string& hostFolder)
{
    // Mapping a path leaves errno as it was: callers read it after the call that failed.
    const int savedErrno = errno;
    std::string folder = hostFolder.empty() ? "." : hostFolder;
    NameForm form = NameForm::Bytes;
    for (;;) {
        int err = 0;
        {
            const PathAt at(folder);
            struct statfs fs {};
            struct stat st {};
            if (at.reached() && ::statfs(at.path(), &fs) == 0 && ::stat(at.path(), &st) == 0) {
                form = formOf(fs, st.st_dev);
                break;
            }
            err = errno;
        }
        // A folder still to be made lies on the file system of the nearest one above it.
        if ((err != ENOENT && err != ENOTDIR) || folder == "/" || folder == ".")
            break;
        const size_t slash = folder.find_last_of('/');
        folder = slash == std::string::npos ? "." : slash == 0 ? "/" : folder.substr(0, slash);
    }
    errno = savedErrno;
    return form;
}

NameForm nameFormOfDescriptor(int fd)
{
    const int savedErrno = errno;
    struct statfs fs {};
    struct stat st {};
    const NameForm form =
        ::fstatfs(fd, &fs) == 0 && ::fstat(fd, &st) == 0 ? formOf(fs, st.st_dev) : NameForm::Bytes;
    errno = savedErrno;
    return form;
}

std::wstring windowsNameOfHost(const std::string& hostName, NameForm form)
{
    std::wstring out;
    out.reserve(hostName.size());
    for (size_t i = 0; i < hostName.size();) {
        uint32_t cp = 0;
        const size_t length = decodeUtf8(hostName, i, cp);
        if (length == 0) {
            out.push_back(static_cast<wchar_t>(kNameEscapeBase + static_cast<unsigned char>(hostName[i])));
            ++i;
            continue;
        }
        if (cp < 0x80 && isForbiddenInWindowsName(cp)) {
            out.push_back(static_cast<wchar_t>(kNameEscapeBase + cp));
        } else if (form == NameForm::Bytes && isEscape(cp)) {
            for (size_t k = 0; k < length; ++k)
                out.push_back(static_cast<wchar_t>(kNameEscapeBase + static_cast<unsigned char>(hostName[i + k])));
        } else {
            out.push_back(static_cast<wchar_t>(cp));
        }
        i += length;
    }
    return out;
}

bool hostNameOfWindows(const std::wstring& windowsName, NameForm form, std::string& hostName)
{
    hostName.clear();
    if (!appendHostName(hostName, windowsName, form)) {
        hostName.clear();
        return false;
    }
    return true;
}

bool nameFormMatters(const std::string& hostName)
{
    // Only a private-use character that is an escape reads otherwise: its UTF-8 is EF 80..83 xx.
    for (size_t i = 0; i + 1 < hostName.size(); ++i) {
        const auto c = static_cast<unsigned char>(hostName[i]);
        const auto next = static_cast<unsigned char>(hostName[i + 1]);
        if (c == 0xEF && next >= 0x80 && next <= 0x83)
            return true;
    }
    return false;
}

bool nameFormMatters(const std::wstring& windowsName)
{
    for (wchar_t c : windowsName)
        if (isEscape(static_cast<uint32_t>(c)))
            return true;
    return false;
}

NameForm FolderNames::form()
{
    if (!known_) {
        form_ = fd_ >= 0 ? nameFormOfDescriptor(fd_) : nameFormOfFolder(folder_);
        known_ = true;
    }
    return form_;
}

std::wstring FolderNames::windowsName(const std::string& hostName)
{
    return windowsNameOfHost(hostName, nameFormMatters(hostName) ? form() : NameForm::Bytes);
}

std::string FolderNames::narrowWindowsName(const std::string& hostName)
{
    std::string out;
    for (wchar_t c : windowsName(hostName))
        appendUtf8(out, static_cast<uint32_t>(c));
    return out;
}

bool FolderNames::hostName(const std::wstring& windowsName, std::string& hostName)
{
    return hostNameOfWindows(windowsName, nameFormMatters(windowsName) ? form() : NameForm::Bytes, hostName);
}

std::wstring windowsTextOfHostPath(const std::string& hostFolder, const std::string& below)
{
    std::wstring out;
    std::string folder = hostFolder;
    for (size_t pos = 0; pos <= below.size();) {
        size_t next = below.find('/', pos);
        if (next == std::string::npos)
            next = below.size();
        const std::string name = below.substr(pos, next - pos);
        pos = next + 1;
        if (name.empty())
            continue;
        const NameForm form = nameFormMatters(name) ? nameFormOfFolder(folder) : NameForm::Bytes;
        if (!out.empty())
            out.push_back(L'\\');
        out += windowsNameOfHost(name, form);
        if (!folder.empty() && folder.back() != '/')
            folder.push_back('/');
        folder += name;
    }
    return out;
}

std::wstring windowsTextOfLinkTarget(const std::string& target, NameForm form)
{
    std::wstring out;
    for (size_t pos = 0; pos <= target.size();) {
        size_t next = target.find('/', pos);
        if (next == std::string::npos)
            next = target.size();
        if (pos > 0)
            out.push_back(L'\\');
        out += windowsNameOfHost(target.substr(pos, next - pos), form);
        pos = next + 1;
    }
    return out;
}

bool hostTextOfLinkTarget(const std::wstring& target, NameForm form, std::string& hostText)
{
    hostText.clear();
    for (size_t pos = 0; pos <= target.size();) {
        size_t next = target.find_first_of(L"\\/", pos);
        if (next == std::wstring::npos)
            next = target.size();
        if (pos > 0)
            hostText.push_back('/');
        if (!appendHostName(hostText, target.substr(pos, next - pos), form)) {
            hostText.clear();
            return false;
        }
        pos = next + 1;
    }
    return true;
}

} // namespace platform
