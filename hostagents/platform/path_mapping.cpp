#include "hostagents/platform/path_mapping.h"

#include "hostagents/platform/host_names.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/physical_drives.h"
#include "hostagents/platform/platform_root.h"
#include "hostagents/platform/volumes_file.h"
#include "hostagents/platform/volumes_file_watch.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/platform/wmi_object_path.h"

#include <algorithm>
#include <boost/container/small_vector.hpp>
#include <cerrno>
#include <cstdint>
#include <cwchar>
#include <cwctype>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

namespace {

wchar_t asciiLower(wchar_t c) { return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c; }
wchar_t asciiUpper(wchar_t c) { return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - L'a' + L'A') : c; }
bool isLetter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

// The prefixes are literals: taken as views, each path the layer maps builds no text to compare them.
bool startsWithNoCase(std::wstring_view text, size_t pos, std::wstring_view prefix)
{
    if (text.size() < pos + prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (asciiLower(text[pos + i]) != asciiLower(prefix[i]))
            return false;
    }
    return true;
}

struct VolumeEntry {
    std::wstring guid;  // "{...}" in lower case, empty when the entry names only a letter
    wchar_t letter = 0; // upper case, 0 when none
    std::string folder; // absolute Linux folder, empty when the entry gives none
};

// The entries of volumes.xml with, for each letter, the first entry of it that gives a folder and, for each GUID,
// the first entry of it that gives a folder or a letter.
struct VolumeFolders {
    std::vector<VolumeEntry> volumes;
    std::map<wchar_t, std::string> byLetter;
    std::map<std::wstring, size_t> byGuid; // "{...}" in lower case, to the entry's index
};

std::shared_ptr<const VolumeFolders> volumeFoldersOf(const std::vector<std::string>& elements)
{
    auto folders = std::make_shared<VolumeFolders>();
    for (const std::string& element : elements) {
        VolumeEntry entry;
        std::wstring guid = fromUtf8(volumeAttribute(element, "guid"));
        if (!guid.empty()) {
            if (guid.front() != L'{')
                guid = L"{" + guid + L"}";
            entry.guid = lowerAscii(guid);
        }
        std::string letter = volumeAttribute(element, "letter");
        if (!letter.empty() && isLetter(static_cast<wchar_t>(letter[0])))
            entry.letter = asciiUpper(static_cast<wchar_t>(letter[0]));
        std::string folder = volumeAttribute(element, "folder");
        if (!folder.empty())
            entry.folder = folder.front() == '/' ? folder : platformPath(folder);
        while (entry.folder.size() > 1 && entry.folder.back() == '/')
            entry.folder.pop_back();
        if (entry.letter && !entry.folder.empty())
            folders->byLetter.emplace(entry.letter, entry.folder);
        if (!entry.guid.empty() && (!entry.folder.empty() || entry.letter))
            folders->byGuid.emplace(entry.guid, folders->volumes.size());
        folders->volumes.push_back(entry);
    }
    return folders;
}

// volumes.xml is looked at on every lookup: tests and tools change it while the agent runs. What its entries give is
// worked out again only when its bytes or the root changed, since an enumeration looks up every volume in turn.
std::shared_ptr<const VolumeFolders> currentVolumeFolders()
{
    struct Cache {
        std::mutex mutex;
        std::shared_ptr<const VolumesFileText> lastFile;
        std::shared_ptr<const VolumeFolders> last;
    };
    // Never destroyed: threads that still run at exit (the log rotation, say) map paths after static destructors.
    static Cache* cache = new Cache;
    // Each thread keeps the folders it was handed last, with the watch's generation they were read at or before:
    // while the watch vouches for the file, every path of a copy is mapped without the two locks of the caches. The
    // main thread's record goes before the program's statics, which may still map paths: the caches answer alone
    // from then on.
    thread_local bool seenGone = false;
    struct Seen {
        std::string root;
        uint64_t generation = 0;
        std::shared_ptr<const VolumeFolders> folders;
        ~Seen() { seenGone = true; }
    };
    thread_local Seen seen;
    const std::string& root = currentPlatformRoot();
    const uint64_t generation = seenGone ? 0 : volumesFileGeneration(root);
    if (generation != 0 && generation == seen.generation && seen.folders && root == seen.root)
        return seen.folders;
    std::shared_ptr<const VolumesFileText> file = volumesFileText();
    std::lock_guard<std::mutex> lock(cache->mutex);
    // The file's reader hands out the same text again while the file stays as it was: then nothing is compared. The
    // file lies in the root, so that its path tells the root it was read for too (the folders depend on it).
    const bool sameFile =
        cache->lastFile &&
        (file == cache->lastFile || (file->path == cache->lastFile->path && file->text == cache->lastFile->text));
    if (!cache->last || !sameFile)
        cache->last = volumeFoldersOf(parseVolumeElements(file->text));
    if (file != cache->lastFile)
        cache->lastFile = std::move(file);
    // The text was read after the generation was taken: the folders are at least as new as it.
    if (generation != 0) {
        seen.root = root;
        seen.generation = generation;
        seen.folders = cache->last;
    }
    return cache->last;
}

// The folders for the paths mapped with one of these: the given elements of volumes.xml, else the file as it reads
// when a path first needs it.
class LazyVolumeFolders {
public:
    LazyVolumeFolders() = default;
    explicit LazyVolumeFolders(const std::vector<std::string>& elements) : folders_(volumeFoldersOf(elements)) {}

    const VolumeFolders& get()
    {
        if (!folders_)
            folders_ = currentVolumeFolders();
        return *folders_;
    }

private:
    std::shared_ptr<const VolumeFolders> folders_;
};

std::string letterFolder(wchar_t letter, const VolumeFolders& folders)
{
    letter = asciiUpper(letter);
    auto it = folders.byLetter.find(letter);
    if (it != folders.byLetter.end())
        return it->second;
    return platformPath(std::string("drives/") + static_cast<char>(letter));
}

// The folder of a drive letter into out, with room for `room` more characters: nearly every path of a copy names
// a letter, and the rest of it is appended in place.
void assignLetterFolder(std::string& out, wchar_t letter, const VolumeFolders& folders, size_t room)
{
    auto it = folders.byLetter.find(asciiUpper(letter));
    if (it == folders.byLetter.end()) {
        out = letterFolder(letter, folders);
        out.reserve(out.size() + room);
        return;
    }
    out.reserve(it->second.size() + room);
    out.assign(it->second);
}

// "Volume{GUID}" (any case) to its folder.
std::string volumeFolder(const std::wstring& component, const VolumeFolders& folders)
{
    std::wstring guid = lowerAscii(component.substr(6));
    auto it = folders.byGuid.find(guid);
    if (it != folders.byGuid.end()) {
        const VolumeEntry& entry = folders.volumes[it->second];
        return entry.folder.empty() ? letterFolder(entry.letter, folders) : entry.folder;
    }
    return platformPath("drives/Volume" + toUtf8(guid));
}

// Appends to out (a Linux path, or empty) the "\"-separated components of text from `from` on, each name as
// host_names.h maps it in the folder that holds it, "." and empty ones left out and ".." taking the last one back
// (kept when nothing is left to take back and keepDotDot). False when a name maps to nothing. Built in one text: a
// path may be tens of thousands of characters long.
bool appendComponents(std::string& out, const std::wstring& text, size_t from, bool keepDotDot)
{
    out.reserve(out.size() + 1 + (text.size() - std::min(from, text.size())));
    // Where each component kept so far began in out (before its "/"), and whether it is "..". Held in place for
    // the depths of nearly every path.
    boost::container::small_vector<std::pair<size_t, bool>, 32> kept;
    std::wstring name;
    std::string hostName;
    for (size_t pos = from; pos <= text.size();) {
        size_t next = text.find(L'\\', pos);
        if (next == std::wstring::npos)
            next = text.size();
        const wchar_t* part = text.data() + pos;
        const size_t length = next - pos;
        pos = next + 1;
        if (length == 0 || (length == 1 && part[0] == L'.'))
            continue;
        const bool dotDot = length == 2 && part[0] == L'.' && part[1] == L'.';
        if (dotDot && !kept.empty() && !kept.back().second) {
            out.resize(kept.back().first);
            kept.pop_back();
            continue;
        }
        if (dotDot && !keepDotDot)
            continue;
        kept.emplace_back(out.size(), dotDot);
        const size_t folderEnd = out.size();
        if (!out.empty() && out.back() != '/')
            out.push_back('/');
        // A name of plain ASCII is its own host name whatever the folder's form (no escape, no character a host
        // name cannot hold): each file a copy opens passes here, most of its names so. It is narrowed in place,
        // in one pass that stops at the first other character.
        const size_t nameAt = out.size();
        out.resize(nameAt + length);
        char* narrowed = out.data() + nameAt;
        size_t plain = 0;
        while (plain < length && part[plain] > 0 && part[plain] < 0x80 && part[plain] != L'/') {
            narrowed[plain] = static_cast<char>(part[plain]);
            ++plain;
        }
        if (plain == length)
            continue;
        out.resize(nameAt);
        name.assign(part, length);
        const std::string folder = out.substr(0, folderEnd);
        if (!hostNameOfWindows(name, nameFormMatters(name) ? nameFormOfFolder(folder) : NameForm::Bytes, hostName))
            return false;
        out += hostName;
    }
    return true;
}

// Whether one of the "\\"-separated components is "." or "..": a component made of one or two dots alone.
bool hasDotComponent(const std::wstring& path)
{
    constexpr size_t kOther = 3; // the component holds something besides dots, or more than two
    size_t dots = 0;
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == L'\\') {
            if (dots == 1 || dots == 2)
                return true;
            dots = 0;
        } else {
            dots = path[i] == L'.' && dots < 2 ? dots + 1 : kOther;
        }
    }
    return false;
}

// A Linux path with "." and ".." resolved on the text and no doubled or trailing "/"; its names as they are.
std::string normaliseLinux(const std::string& linuxPath)
{
    const bool absolute = !linuxPath.empty() && linuxPath[0] == '/';
    std::string out = absolute ? "/" : "";
    std::vector<std::pair<size_t, bool>> kept; // as in appendComponents
    for (size_t pos = 0; pos <= linuxPath.size();) {
        size_t next = linuxPath.find('/', pos);
        if (next == std::string::npos)
            next = linuxPath.size();
        const std::string part = linuxPath.substr(pos, next - pos);
        pos = next + 1;
        if (part.empty() || part == ".")
            continue;
        const bool dotDot = part == "..";
        if (dotDot && !kept.empty() && !kept.back().second) {
            out.resize(kept.back().first);
            kept.pop_back();
            continue;
        }
        if (dotDot && absolute)
            continue;
        kept.emplace_back(out.size(), dotDot);
        if (!out.empty() && out.back() != '/')
            out.push_back('/');
        out += part;
    }
    return out;
}

std::string mapPath(const std::wstring& windowsPath, LazyVolumeFolders& folders)
{
    if (windowsPath.empty())
        return {};
    // Most paths come with backslashes alone: only one with a "/" is copied to be read the same way.
    std::wstring slashed;
    const bool hasSlash = windowsPath.find(L'/') != std::wstring::npos;
    if (hasSlash) {
        slashed = windowsPath;
        std::replace(slashed.begin(), slashed.end(), L'/', L'\\');
    }
    const std::wstring& t = hasSlash ? slashed : windowsPath;

    auto volumes = [&folders]() -> const VolumeFolders& { return folders.get(); };
    std::string base;
    // Where the components below base begin in t.
    size_t restFrom = 0;
    // Windows hands a "\\?\" path to the file system as it is: "." and ".." are names there, which no file system
    // accepts. Resolving them here would reach places the text never named; such a path names nothing.
    if (startsWithNoCase(t, 0, L"\\\\?\\") && hasDotComponent(t))
        return {};
    if (startsWithNoCase(t, 0, L"\\\\?\\") || startsWithNoCase(t, 0, L"\\\\.\\")) {
        // The text after "\\?\" or "\\.\", read in place.
        const size_t body = 4;
        if (startsWithNoCase(t, body, L"UNC\\")) {
            base = platformPath("unc");
            restFrom = body + 4;
        } else if (startsWithNoCase(t, body, L"GLOBALROOT\\")) {
            base = platformPath("devices");
            restFrom = body + 11;
            if (startsWithNoCase(t, restFrom, L"Device\\"))
                restFrom += 7;
            else if (lowerAscii(t.substr(restFrom)) == L"device")
                restFrom = t.size();
        } else if (t.size() >= body + 2 && isLetter(t[body]) && t[body + 1] == L':') {
            restFrom = body + 2;
            assignLetterFolder(base, t[body], volumes(), t.size() - restFrom + 1);
        } else if (startsWithNoCase(t, body, L"Volume{")) {
            size_t end = t.find(L'\\', body);
            base = volumeFolder(t.substr(body, end == std::wstring::npos ? std::wstring::npos : end - body), volumes());
            restFrom = end == std::wstring::npos ? t.size() : end;
        } else if (startsWithNoCase(t, body, L"PhysicalDrive") && t.size() > body + 13 && t.size() <= body + 22 &&
                   t.find_first_not_of(L"0123456789", body + 13) == std::wstring::npos) {
            // Disk n is the image disks/<n>.img unless the physical-drive table names another backing.
            std::string backing =
                physicalDriveBacking(static_cast<uint32_t>(std::wcstoul(t.c_str() + body + 13, nullptr, 10)));
            return backing.empty() ? platformPath("disks/no-such-drive") : backing;
        } else {
            // Other device names (HarddiskVolume3 ...) live beside the GLOBALROOT devices.
            base = platformPath("devices");
            restFrom = body;
        }
    } else if (t.size() >= 2 && t[0] == L'\\' && t[1] == L'\\') {
        base = platformPath("unc");
        restFrom = 2;
    } else if (t.size() >= 2 && isLetter(t[0]) && t[1] == L':') {
        restFrom = 2;
        assignLetterFolder(base, t[0], volumes(), t.size() - restFrom + 1);
    } else if (t[0] == L'\\') {
        // The root of the current drive; the agent's current drive is C:.
        restFrom = 1;
        assignLetterFolder(base, L'C', volumes(), t.size() - restFrom + 1);
    } else {
        std::string relative;
        if (!appendComponents(relative, t, 0, true))
            return {};
        return relative;
    }
    // Returned by name, not through a conditional, which would copy the path.
    if (!appendComponents(base, t, restFrom, false))
        return {};
    return base;
}

} // namespace

std::string driveFolder(wchar_t letter)
{
    LazyVolumeFolders folders;
    return letterFolder(letter, folders.get());
}

std::string hostPath(const std::string& windowsPath) { return hostPath(fromUtf8(windowsPath)); }

std::string hostPath(const std::wstring& windowsPath)
{
    LazyVolumeFolders folders;
    return mapPath(windowsPath, folders);
}

bool pastWindowsPathLimit(const std::wstring& windowsPath)
{
    if (windowsPath.size() <= kLongestWindowsPath / 2)
        return false;
    // Characters beyond the basic plane take two UTF-16 units.
    size_t units = windowsPath.size();
    for (wchar_t c : windowsPath)
        units += static_cast<uint32_t>(c) > 0xFFFF ? 1 : 0;
    return units > kLongestWindowsPath;
}

std::string fileCallPath(const std::wstring& windowsPath)
{
    if (pastWindowsPathLimit(windowsPath)) {
        setLastError(ERROR_FILENAME_EXCED_RANGE);
        errno = ENAMETOOLONG;
        return {};
    }
    std::string host = hostPath(windowsPath);
    if (host.empty()) {
        setLastError(ERROR_PATH_NOT_FOUND);
        errno = ENOENT;
    }
    return host;
}

std::string fileCallPath(const std::string& windowsPath) { return fileCallPath(fromUtf8(windowsPath)); }

std::vector<std::string> hostPaths(const std::vector<std::wstring>& windowsPaths,
                                   const std::vector<std::string>& volumeElements)
{
    LazyVolumeFolders folders(volumeElements);
    std::vector<std::string> paths;
    paths.reserve(windowsPaths.size());
    for (const std::wstring& windowsPath : windowsPaths)
        paths.push_back(mapPath(windowsPath, folders));
    return paths;
}

bool windowsPathFromHost(const std::string& linuxPath, std::wstring& windowsPath)
{
    std::string path = normaliseLinux(linuxPath);
    auto under = [&path](std::string folder, std::string& rest) {
        folder = normaliseLinux(folder);
        if (path == folder) {
            rest.clear();
            return true;
        }
        if (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/') {
            rest = path.substr(folder.size() + 1);
            return true;
        }
        return false;
    };
    // The names below a folder, each read in the form of the file system that holds it.
    auto below = [](const std::string& folder, const std::string& rest) {
        return windowsTextOfHostPath(normaliseLinux(folder), rest);
    };

    std::string rest;
    // Folders of volumes.xml first, the longest match winning, so a volume mounted inside another is found.
    const VolumeEntry* best = nullptr;
    std::string bestRest;
    const std::shared_ptr<const VolumeFolders> folders = currentVolumeFolders();
    for (const auto& v : folders->volumes) {
        if (v.folder.empty() || !under(v.folder, rest))
            continue;
        if (!best || v.folder.size() > best->folder.size()) {
            best = &v;
            bestRest = rest;
        }
    }
    if (best) {
        std::wstring prefix =
            best->letter ? std::wstring(1, best->letter) + L":\\" : L"\\\\?\\Volume" + best->guid + L"\\";
        windowsPath = prefix + below(best->folder, bestRest);
        return true;
    }
    std::string drives = platformPath("drives");
    if (under(drives, rest) && !rest.empty()) {
        size_t slash = rest.find('/');
        std::string first = rest.substr(0, slash);
        std::string tail = slash == std::string::npos ? "" : rest.substr(slash + 1);
        if (first.size() == 1 && isLetter(static_cast<wchar_t>(first[0]))) {
            windowsPath =
                std::wstring(1, asciiUpper(static_cast<wchar_t>(first[0]))) + L":\\" + below(drives + "/" + first, tail);
            return true;
        }
        if (first.size() > 7 && first.compare(0, 7, "Volume{") == 0) {
            windowsPath = L"\\\\?\\" + fromUtf8(first) + L"\\" + below(drives + "/" + first, tail);
            return true;
        }
        return false;
    }
    if (under(platformPath("unc"), rest) && !rest.empty()) {
        windowsPath = L"\\\\" + below(platformPath("unc"), rest);
        return true;
    }
    if (under(platformPath("devices"), rest) && !rest.empty()) {
        windowsPath = L"\\\\?\\GLOBALROOT\\Device\\" + below(platformPath("devices"), rest);
        return true;
    }
    return false;
}

} // namespace platform
