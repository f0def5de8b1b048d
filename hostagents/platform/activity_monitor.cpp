#include "hostagents/platform/activity_monitor.h"

#include "hostagents/platform/atomic_file.h"
#include "hostagents/platform/byte_order.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/platform_root.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/win32_errors.h"
#include "rux/common/utils/string_utils.h"

#include <sys/stat.h>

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

} // namespace platform
