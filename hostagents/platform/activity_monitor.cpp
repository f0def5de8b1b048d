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

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <unistd.h>

namespace platform {

namespace {

constexpr uint32_t kHeaderSize = 512;
constexpr const char* kFolder = "activity_monitor";

bool serviceRuns()
{
    struct stat st {};
    return ::stat(platformPath(kFolder).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// What a call answers before it does anything: its injected fault, RPC_S_SERVER_UNAVAILABLE while the service is
// not running, else 0.
uint32_t refusal(const char* call)
{
    if (auto fault = injectedFault(call))
        return *fault;
    return serviceRuns() ? 0 : RPC_S_SERVER_UNAVAILABLE;
}

struct TrackedLine {
    std::string text; // as read, for rewriting
    std::wstring path;
    std::vector<std::string> bitmapFiles;
};

std::vector<TrackedLine> readTrackedLines()
{
    std::vector<TrackedLine> lines;
    std::string content;
    if (!readWholeFile(platformPath(std::string(kFolder) + "/tracked.txt"), content))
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
        line.text = text;
        size_t field = text.find('\t');
        line.path = fromUtf8(text.substr(0, field));
        while (field != std::string::npos) {
            size_t next = text.find('\t', field + 1);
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
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        return false;
    if (!readWholeFile(platformPath(std::string(kFolder) + "/" + name), bytes))
        return false;
    if (bytes.size() < kHeaderSize || bytes.size() > UINT32_MAX)
        return false;
    auto* header = reinterpret_cast<const uint8_t*>(bytes.data());
    if (loadLe(header + 4, 2) != kHeaderSize || loadLe(header + 56, 4) == 0)
        return false;
    bitmap.size = static_cast<uint32_t>(bytes.size());
    bitmap.bitmapId = loadLe(header + 80, 8);
    bitmap.creationTime = loadLe(header + 88, 8);
    return true;
}

std::string trackedPath() { return platformPath(std::string(kFolder) + "/tracked.txt"); }

uint32_t writeTrackedLines(const std::vector<TrackedLine>& lines)
{
    std::string content;
    for (const TrackedLine& line : lines)
        content += line.text + "\n";
    int err = writeFileAtomically(trackedPath(), content, 0600);
    return err == 0 ? 0 : setLastErrorFromErrno(err);
}

std::string lineText(const TrackedLine& line)
{
    std::string text = toUtf8(line.path);
    for (const std::string& name : line.bitmapFiles)
        text += "\t" + name;
    return text;
}

// The volume GUID of the volume that holds the Windows path; false when it lies on none.
bool volumeGuidOf(const std::wstring& path, GUID& guid)
{
    std::wstring mountPoint;
    std::wstring volumeName;
    if (!getVolumePathNameW(path, mountPoint) || !getVolumeNameForVolumeMountPointW(mountPoint, volumeName))
        return false;
    size_t open = volumeName.find(L'{');
    size_t close = volumeName.find(L'}', open);
    if (open == std::wstring::npos || close == std::wstring::npos)
        return false;
    return clsidFromString(volumeName.substr(open, close - open + 1), guid) == 0;
}

uint64_t fileTimeNow()
{
    constexpr uint64_t kEpochDifferenceSeconds = 11644473600ull;
    auto sinceEpoch = clock().now().time_since_epoch();
    auto units = std::chrono::duration_cast<std::chrono::duration<int64_t, std::ratio<1, 10000000>>>(sinceEpoch);
    return static_cast<uint64_t>(units.count()) + kEpochDifferenceSeconds * 10000000ull;
}

} // namespace

uint32_t activityMonitorListFiles(std::vector<MonitoredFile>& files)
{
    files.clear();
    if (uint32_t refused = refusal("ListFiles"))
        return refused;
    for (const TrackedLine& line : readTrackedLines()) {
        MonitoredFile file;
        file.path = line.path;
        for (const std::string& name : line.bitmapFiles) {
            std::string bytes;
            MonitoredBitmap bitmap;
            if (readBitmap(name, bytes, bitmap))
                file.bitmaps.push_back(bitmap);
        }
        files.push_back(std::move(file));
    }
    return 0;
}

uint32_t activityMonitorCopyBitmap(uint64_t bitmapId, std::vector<uint8_t>& bytes)
{
    bytes.clear();
    if (uint32_t refused = refusal("CopyBitmap"))
        return refused;
    for (const TrackedLine& line : readTrackedLines()) {
        for (const std::string& name : line.bitmapFiles) {
            std::string content;
            MonitoredBitmap bitmap;
            if (readBitmap(name, content, bitmap) && bitmap.bitmapId == bitmapId) {
                bytes.assign(content.begin(), content.end());
                return 0;
            }
        }
    }
    return ERROR_NOT_FOUND;
}

uint32_t activityMonitorStopTracking(const std::wstring& path)
{
    if (uint32_t refused = refusal("StopTracking"))
        return refused;
    std::string kept;
    bool found = false;
    for (const TrackedLine& line : readTrackedLines()) {
        if (compareNoCase(line.path, path) == 0) {
            found = true;
            continue;
        }
        kept += line.text + "\n";
    }
    if (!found)
        return ERROR_NOT_FOUND;
    int err = writeFileAtomically(platformPath(std::string(kFolder) + "/tracked.txt"), kept, 0600);
    return err == 0 ? 0 : setLastErrorFromErrno(err);
}

uint32_t activityMonitorStartTracking(const std::wstring& path, uint32_t blockSize, StartedBitmap& started)
{
    started = StartedBitmap();
    if (uint32_t refused = refusal("StartTracking"))
        return refused;
    std::wstring windowsPath = path.compare(0, 4, L"\\\\?\\") == 0 ? path.substr(4) : path;
    struct stat st {};
    if (::stat(hostPath(windowsPath).c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        !volumeGuidOf(windowsPath, started.volumeGuid))
        return ERROR_FILE_NOT_FOUND;
    if (blockSize == 0 || st.st_size < 4096)
        return ERROR_INVALID_PARAMETER;

    std::vector<TrackedLine> lines = readTrackedLines();
    uint64_t lastId = 0;
    uint64_t lastTime = 0;
    for (const TrackedLine& line : lines) {
        for (const std::string& name : line.bitmapFiles) {
            std::string bytes;
            MonitoredBitmap bitmap;
            if (readBitmap(name, bytes, bitmap)) {
                lastId = std::max(lastId, bitmap.bitmapId);
                lastTime = std::max(lastTime, bitmap.creationTime);
            }
        }
    }
    const uint64_t fileSize = static_cast<uint64_t>(st.st_size);
    const uint64_t blocks = (fileSize + blockSize - 1) / blockSize;
    const uint64_t bitBytes = (blocks + 7) / 8;
    if (bitBytes > UINT32_MAX - kHeaderSize)
        return ERROR_INVALID_PARAMETER;
    started.bitmapId = lastId + 1;
    started.creationTime = std::max(fileTimeNow(), lastTime + 1);
    started.blockSize = blockSize;
    started.fileId = static_cast<uint64_t>(st.st_ino);
    started.size = static_cast<uint32_t>(kHeaderSize + bitBytes);

    std::string bytes(started.size, '\0');
    auto* header = reinterpret_cast<uint8_t*>(&bytes[0]);
    std::memcpy(header, "EBRb", 4);
    storeLe(header + 4, kHeaderSize, 2);
    std::memcpy(header + 8, &started.volumeGuid, sizeof(GUID));
    storeLe(header + 24, started.fileId, 8);
    storeLe(header + 56, blockSize, 4);
    storeLe(header + 64, bitBytes, 4);
    storeLe(header + 72, fileSize, 8);
    storeLe(header + 80, started.bitmapId, 8);
    storeLe(header + 88, started.creationTime, 8);
    const std::string name = std::to_string(started.bitmapId) + ".bitmap";
    if (int err = writeFileAtomically(platformPath(std::string(kFolder) + "/" + name), bytes, 0600))
        return setLastErrorFromErrno(err);

    auto same = std::find_if(lines.begin(), lines.end(),
                             [&](const TrackedLine& line) { return compareNoCase(line.path, windowsPath) == 0; });
    if (same == lines.end()) {
        lines.push_back(TrackedLine());
        same = lines.end() - 1;
        same->path = windowsPath;
    }
    same->bitmapFiles.push_back(name);
    same->text = lineText(*same);
    return writeTrackedLines(lines);
}

uint32_t activityMonitorDeleteBitmap(uint64_t bitmapId)
{
    if (uint32_t refused = refusal("DeleteBitmap"))
        return refused;
    std::vector<TrackedLine> lines = readTrackedLines();
    for (TrackedLine& line : lines) {
        for (auto name = line.bitmapFiles.begin(); name != line.bitmapFiles.end(); ++name) {
            std::string bytes;
            MonitoredBitmap bitmap;
            if (!readBitmap(*name, bytes, bitmap) || bitmap.bitmapId != bitmapId)
                continue;
            const std::string file = platformPath(std::string(kFolder) + "/" + *name);
            line.bitmapFiles.erase(name);
            line.text = lineText(line);
            if (uint32_t status = writeTrackedLines(lines))
                return status;
            ::unlink(file.c_str());
            return 0;
        }
    }
    return ERROR_NOT_FOUND;
}

} // namespace platform
