/*
 * Keeps a list of tracked files and their bitmaps in one folder under the platform root, with no
 * state held in memory. Each public call first asks monitorRefusal, then reads tracked.txt afresh,
 * and the changing calls write the whole list back. A bitmap is a file of its own: a 512-byte
 * little-endian header, then one bit per block. The order of writes matters: a new bitmap is
 * stored before the list names it, and a removed one leaves the list before its file is unlinked,
 * so an interruption leaves a stray file rather than a listed name without one.
 */
#include "hostagents/platform/activity_monitor.h"

#include "hostagents/platform/atomic_file.h"
#include "hostagents/platform/byte_order.h"
#include "hostagents/platform/clock.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/guid_text.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/path_mapping.h"
#include "hostagents/platform/platform_root.h"
#include "hostagents/platform/volumes.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/win32_errors.h"
#include "rux/common/utils/string_utils.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <unistd.h>
#include <sys/stat.h>

namespace platform {

namespace {

constexpr uint32_t kActivityMonitorHeaderSize = 512;
constexpr const char* kFolder = "activity_monitor";

// The existence of the folder stands for the running service. A plain file of that name does not
// count.
bool serviceRuns()
{
    struct stat st {};
    return ::stat(platformPath(kFolder).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// What a call answers before it does anything: its injected fault, RPC_S_SERVER_UNAVAILABLE while the service is
// not running, else 0.
uint32_t monitorRefusal(const char* call)
{
    // The fault goes first, so it takes effect whether or not the folder exists. An injected 0
    // lets the call go on without the folder check.
    if (auto fault = injectedFault(call))
        return *fault;
    return serviceRuns() ? 0 : RPC_S_SERVER_UNAVAILABLE;
}

// One line of tracked.txt: the path in UTF-8, then each bitmap's file name after a tab. A path may
// have no bitmaps left and still be tracked.
struct TrackedLine {
    std::wstring path;
    std::vector<std::string> bitmapFiles;
};

// Whether two paths name one file as the service sees them: letter case aside, and with or without "\\?\".
bool samePath(const std::wstring& a, const std::wstring& b)
{
    // The views point into the caller's strings, so nothing is copied. "\\?\C:\a.vhd" and
    // "c:\A.VHD" both come down to the same name but for case.
    auto bare = [](const std::wstring& path) {
        return path.compare(0, 4, L"\\\\?\\") == 0 ? std::wstring_view(path).substr(4) : std::wstring_view(path);
    };
    return compareNoCase(bare(a), bare(b)) == 0;
}

std::string folderPath(const std::string& name) { return platformPath(std::string(kFolder) + "/" + name); }

// A missing tracked.txt reads as an empty list, the state before the first file is tracked. The
// last line needs no newline, and blank lines are skipped.
std::vector<TrackedLine> readTrackedLines()
{
    std::vector<TrackedLine> lines;
    std::string content;
    if (!readWholeFile(folderPath("tracked.txt"), content))
        return lines;
    size_t start = 0;
    while (start < content.size()) {
        size_t end = content.find('\n', start);
        if (end == std::string::npos)
            end = content.size();
        std::string text = content.substr(start, end - start);
        start = end + 1;
        if (!text.empty() && text.back() == '\r')
            text.pop_back();
        if (text.empty())
            continue;
        TrackedLine line;
        size_t field = text.find('\t');
        // Without a tab, field is npos and substr takes the whole line as the path.
        line.path = fromUtf8(text.substr(0, field));
        while (field != std::string::npos) {
            size_t next = text.find('\t', field + 1);
            // For the last name next is npos, which substr takes as "to the end". With "p\ta\tb"
            // the tabs are at 1 and 3, so the first round takes one character, "a", and the second
            // takes "b".
            line.bitmapFiles.push_back(text.substr(field + 1, next == std::string::npos ? next : next - field - 1));
            field = next;
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

// A well-formed bitmap file's bytes and header; false for anything else.
bool readBitmap(const std::string& name, std::string& bytes, MonitoredBitmap& bitmap)
{
    // Names come from tracked.txt. Refusing separators and dot names keeps reads, and the unlinks
    // that depend on this check, inside the folder.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        return false;
    if (!readWholeFile(folderPath(name), bytes))
        return false;
    // The lower bound makes every header offset read below, and by callers after success, lie
    // within the buffer. The upper bound lets the size fit its 32-bit field.
    if (bytes.size() < kActivityMonitorHeaderSize || bytes.size() > UINT32_MAX)
        return false;
    auto* header = reinterpret_cast<const uint8_t*>(bytes.data());
    if (loadLe(header + 4, 2) != kActivityMonitorHeaderSize || loadLe(header + 56, 4) == 0)
        return false;
    bitmap.size = static_cast<uint32_t>(bytes.size());
    bitmap.blockSize = static_cast<uint32_t>(loadLe(header + 56, 4));
    bitmap.bitmapId = loadLe(header + 80, 8);
    bitmap.creationTime = loadLe(header + 88, 8);
    bitmap.fileName = name;
    return true;
}

// The first three fields are little-endian numbers and the last eight bytes are copied in order.
// storeGuidLe must keep the same layout.
GUID guidAt(const uint8_t* at)
{
    GUID guid{};
    guid.Data1 = static_cast<uint32_t>(loadLe(at, 4));
    guid.Data2 = static_cast<uint16_t>(loadLe(at + 4, 2));
    guid.Data3 = static_cast<uint16_t>(loadLe(at + 6, 2));
    std::copy(at + 8, at + 16, guid.Data4);
    return guid;
}

void storeGuidLe(uint8_t* at, const GUID& guid)
{
    storeLe(at, guid.Data1, 4);
    storeLe(at + 4, guid.Data2, 2);
    storeLe(at + 6, guid.Data3, 2);
    std::copy(guid.Data4, guid.Data4 + 8, at + 8);
}

// The inverse of readTrackedLines. Nothing is escaped, so a path or name must hold neither a tab
// nor a newline.
std::string joinLines(const std::vector<TrackedLine>& lines)
{
    std::string text;
    for (const TrackedLine& line : lines) {
        text += toUtf8(line.path);
        for (const std::string& name : line.bitmapFiles)
            text += "\t" + name;
        text += "\n";
    }
    return text;
}

uint32_t writeTrackedLines(const std::vector<TrackedLine>& lines)
{
    int err = writeFileAtomically(folderPath("tracked.txt"), joinLines(lines), 0600);
    return err == 0 ? 0 : setLastErrorFromErrno(err);
}

// Bitmap ids are never reused, also after a deletion: the next one is kept in a file of its own.
uint64_t takeBitmapId(const std::vector<TrackedLine>& lines)
{
    uint64_t next = 1;
    std::string text;
    // A missing or non-numeric file leaves the start at 1. The scan below then lifts it past every
    // readable listed bitmap: with 5 stored and a listed id of 7, the call returns 8 and stores 9.
    if (readWholeFile(folderPath("next-bitmap-id"), text))
        next = std::max<uint64_t>(next, std::strtoull(text.c_str(), nullptr, 10));
    for (const TrackedLine& line : lines) {
        for (const std::string& name : line.bitmapFiles) {
            std::string bytes;
            MonitoredBitmap bitmap;
            if (readBitmap(name, bytes, bitmap) && bitmap.bitmapId >= next)
                next = bitmap.bitmapId + 1;
        }
    }
    writeFileAtomically(folderPath("next-bitmap-id"), std::to_string(next + 1) + "\n", 0600);
    return next;
}

uint64_t monitorFileTimeNow()
{
    const auto since1970 = std::chrono::duration_cast<std::chrono::nanoseconds>(clock().now().time_since_epoch());
    // FILETIME counts 100 ns ticks from 1601, so the nanoseconds are divided by 100 and the ticks
    // between 1601 and 1970 added. One second after the 1970 epoch gives 116444736010000000.
    return static_cast<uint64_t>(since1970.count() / 100) + 116444736000000000ull;
}

// The volume GUID of the volume that holds the path, by volumes.xml. The calls' errors are the status.
uint32_t volumeGuidOf(const std::wstring& path, GUID& guid)
{
    std::wstring mountPoint, volumeName;
    if (!getVolumePathNameW(path, mountPoint) || !getVolumeNameForVolumeMountPointW(mountPoint, volumeName))
        return getLastError() != 0 ? getLastError() : ERROR_FILE_NOT_FOUND;
    // \\?\Volume{...}\ : the braces and what lies between them.
    const size_t open = volumeName.find(L'{'), close = volumeName.find(L'}');
    // The length includes both braces: with "{" at 10 and "}" at 47, 38 characters go to the
    // parser.
    if (open == std::wstring::npos || close == std::wstring::npos ||
        clsidFromString(volumeName.substr(open, close - open + 1), guid) != 0)
        return ERROR_INVALID_PARAMETER;
    return 0;
}

} // namespace

uint32_t activityMonitorListFiles(std::vector<MonitoredFile>& files)
{
    // Cleared before the refusal check, so a failed call leaves no old entries with the caller.
    files.clear();
    if (uint32_t refused = monitorRefusal("ListFiles"))
        return refused;
    for (const TrackedLine& line : readTrackedLines()) {
        MonitoredFile file;
        file.path = line.path;
        for (const std::string& name : line.bitmapFiles) {
            std::string bytes;
            MonitoredBitmap bitmap;
            // An unreadable bitmap is left out, but its file is still reported, possibly with no
            // bitmaps at all.
            if (!readBitmap(name, bytes, bitmap))
                continue;
            // The volume GUID and file id are not in tracked.txt, so they come from the header of
            // the first readable bitmap.
            if (file.bitmaps.empty()) {
                auto* header = reinterpret_cast<const uint8_t*>(bytes.data());
                file.volumeGuid = guidAt(header + 8);
                file.fileId = loadLe(header + 24, 8);
            }
            file.bitmaps.push_back(bitmap);
        }
        files.push_back(std::move(file));
    }
    return 0;
}

uint32_t activityMonitorCopyBitmap(uint64_t bitmapId, std::vector<uint8_t>& bytes)
{
    bytes.clear();
    if (uint32_t refused = monitorRefusal("CopyBitmap"))
        return refused;
    for (const TrackedLine& line : readTrackedLines()) {
        for (const std::string& name : line.bitmapFiles) {
            std::string content;
            MonitoredBitmap bitmap;
            if (readBitmap(name, content, bitmap) && bitmap.bitmapId == bitmapId) {
                // The header's bit-byte count sets how much is returned, capped at the file's real
                // size. A count of 20 gives 532 bytes, even if the file is longer.
                const uint64_t bitBytes = loadLe(reinterpret_cast<const uint8_t*>(content.data()) + 64, 4);
                const size_t streamed =
                    static_cast<size_t>(std::min<uint64_t>(content.size(), kActivityMonitorHeaderSize + bitBytes));
                bytes.assign(content.begin(), content.begin() + static_cast<std::ptrdiff_t>(streamed));
                return 0;
            }
        }
    }
    return ERROR_NOT_FOUND;
}

uint32_t activityMonitorStopTracking(const std::wstring& path)
{
    if (uint32_t refused = monitorRefusal("StopTracking"))
        return refused;
    std::vector<TrackedLine> kept;
    std::vector<std::string> deleted;
    bool found = false;
    // All lines that match are dropped, so duplicates of a path go together. Lines kept are moved
    // out of the temporary list, which lives until the loop ends.
    for (TrackedLine& line : readTrackedLines()) {
        if (samePath(line.path, path)) {
            found = true;
            deleted.insert(deleted.end(), line.bitmapFiles.begin(), line.bitmapFiles.end());
        } else {
            kept.push_back(std::move(line));
        }
    }
    if (!found)
        return ERROR_FILE_NOT_FOUND;
    // If the list cannot be written, the call ends here with every bitmap file still in place.
    if (uint32_t status = writeTrackedLines(kept))
        return status;
    for (const std::string& name : deleted) {
        std::string bytes;
        MonitoredBitmap bitmap;
        // Only a well-formed bitmap is unlinked, so a listed name that leads to anything else does
        // not delete it.
        if (readBitmap(name, bytes, bitmap))
            ::unlink(folderPath(name).c_str());
    }
    return 0;
}

uint32_t activityMonitorStartTracking(const std::wstring& path, uint32_t blockSize, BitmapInfo& info)
{
    if (uint32_t refused = monitorRefusal("StartTracking"))
        return refused;
    struct stat st {};
    if (::stat(hostPath(path).c_str(), &st) != 0)
        return setLastErrorFromErrno(errno);
    if (!S_ISREG(st.st_mode))
        return ERROR_INVALID_PARAMETER;
    GUID volume{};
    if (uint32_t status = volumeGuidOf(path, volume))
        return status;
    // The inode number serves as the file id. The second call runs its own refusal check, so a
    // fault injected for StartTracking2 also stops this one.
    return activityMonitorStartTracking2(path, volume, static_cast<uint64_t>(st.st_ino),
                                         static_cast<uint64_t>(st.st_size), blockSize, info);
}

uint32_t activityMonitorStartTracking2(const std::wstring& path, const GUID& volumeGuid, uint64_t fileId,
                                       uint64_t fileSize, uint32_t blockSize, BitmapInfo& info)
{
    if (uint32_t refused = monitorRefusal("StartTracking2"))
        return refused;
    // The size is checked before the block size and before an id is taken, so a refused call uses
    // none up.
    if (fileSize < 4096)
        return ERROR_INSUFFICIENT_BUFFER;
    if (blockSize == 0)
        return ERROR_INVALID_PARAMETER;
    // The bit count is 32-bit in the header; a bitmap that it cannot name is not made.
    const uint64_t blocks = fileSize / blockSize + (fileSize % blockSize != 0);
    // Both divisions round up by remainder, which cannot overflow as adding the divisor first
    // could. A file of 10000000 bytes in blocks of 65536 has 153 blocks, so 20 bytes of bits and a
    // bitmap file of 532 bytes.
    const uint64_t bitBytes = blocks / 8 + (blocks % 8 != 0);
    if (bitBytes > UINT32_MAX - kActivityMonitorHeaderSize)
        return 1;

    std::vector<TrackedLine> lines = readTrackedLines();
    const uint64_t id = takeBitmapId(lines);
    const uint64_t now = monitorFileTimeNow();
    // Zero-filled, so all bits start clear and header fields not stored below read as 0.
    std::string bytes(kActivityMonitorHeaderSize + bitBytes, '\0');
    auto* header = reinterpret_cast<uint8_t*>(bytes.data());
    std::copy_n("EBRb", 4, header);
    storeLe(header + 4, kActivityMonitorHeaderSize, 2);
    storeLe(header + 6, 22, 2);
    storeGuidLe(header + 8, volumeGuid);
    storeLe(header + 24, fileId, 8);
    storeLe(header + 32, now, 8);
    storeLe(header + 48, now, 8);
    storeLe(header + 56, blockSize, 4);
    storeLe(header + 64, bitBytes, 4);
    storeLe(header + 72, fileSize, 8);
    storeLe(header + 80, id, 8);
    storeLe(header + 88, now, 8);
    char name[40];
    // Sixteen hex digits of the id make the name unique per bitmap: id 26 gives
    // "000000000000001a.bitmap".
    std::snprintf(name, sizeof name, "%016llx.bitmap", static_cast<unsigned long long>(id));
    if (writeFileAtomically(folderPath(name), bytes, 0600) != 0)
        return 1;

    auto line = std::find_if(lines.begin(), lines.end(), [&](const TrackedLine& l) { return samePath(l.path, path); });
    if (line == lines.end()) {
        lines.push_back(TrackedLine{});
        // push_back may move the vector's storage, so the iterator is taken anew.
        line = lines.end() - 1;
        line->path = path;
    }
    line->bitmapFiles.push_back(name);
    // The list on disk does not name the new bitmap, so its file is taken back. The id stays used.
    if (uint32_t status = writeTrackedLines(lines)) {
        ::unlink(folderPath(name).c_str());
        return status;
    }
    info.size = static_cast<uint32_t>(bytes.size());
    info.creationDate = now;
    info.blockSize = blockSize;
    info.bitmapId = id;
    info.volumeGuid = volumeGuid;
    info.fileId = fileId;
    return 0;
}

uint32_t activityMonitorDeleteBitmap(uint64_t bitmapId)
{
    if (uint32_t refused = monitorRefusal("DeleteBitmap"))
        return refused;
    std::vector<TrackedLine> lines = readTrackedLines();
    for (TrackedLine& line : lines) {
        for (auto name = line.bitmapFiles.begin(); name != line.bitmapFiles.end(); ++name) {
            std::string bytes;
            MonitoredBitmap bitmap;
            if (readBitmap(*name, bytes, bitmap) && bitmap.bitmapId == bitmapId) {
                // Copied because erase destroys or overwrites the string the iterator refers to,
                // and the name is still needed for the unlink.
                const std::string file = *name;
                line.bitmapFiles.erase(name);
                if (uint32_t status = writeTrackedLines(lines))
                    return status;
                ::unlink(folderPath(file).c_str());
                return 0;
            }
        }
    }
    // An id that no listed bitmap has counts as success, unlike in activityMonitorCopyBitmap.
    // Deleting the last bitmap of a path leaves the path tracked.
    return 0;
}

} // namespace platform
