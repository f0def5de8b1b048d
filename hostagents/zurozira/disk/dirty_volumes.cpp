/*
 * Finds out whether Windows has marked a volume as dirty, and repairs a volume by running chkdsk
 * on it. The two functions do not call each other: IsVolumeDirty only reads a flag, while
 * runChkdsk starts a child process that may change the file system. Both accept a path with or
 * without a closing backslash and bring it into the form that the next call needs. The helpers
 * before them decide what may be given to chkdsk and which of its output lines are logged.
 */
#include "hostagents/zurozira/disk/dirty_volumes.h"

#include "hostagents/platform/file_io.h"
#include "hostagents/platform/handle.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/volume_dirty_flag.h"
#include "hostagents/platform/volumes.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/common/child_process_runner.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

#include <cctype>
#include <vector>

namespace {

constexpr const char* kGuidPathPrefix = "\\\\?\\";

std::string trimmed(const std::string& text)
{
    size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    size_t last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// The cast matters because isxdigit is undefined for negative values, which a plain char can hold.
bool isHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// "\\?\Volume{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" and nothing else.
bool isVolumeGuidTarget(const std::string& target)
{
    // The prefix has 11 characters; 36 for the GUID and the closing brace make 48 in all. A path
    // that still ends in a backslash has 49 and is refused, so callers strip it first.
    const std::string prefix = "\\\\?\\Volume{";
    if (target.size() != prefix.size() + 37 || target.compare(0, prefix.size(), prefix) != 0 || target.back() != '}')
        return false;
    for (size_t i = 0; i < 36; ++i) {
        char c = target[prefix.size() + i];
        if ((i == 8 || i == 13 || i == 18 || i == 23) ? c != '-' : !isHexDigit(c))
            return false;
    }
    return true;
}

bool isDriveTarget(const std::string& target)
{
    return target.size() == 2 && std::isalpha(static_cast<unsigned char>(target[0])) && target[1] == ':';
}

// chkdsk's target is an argument of its own: only a volume GUID path, a drive, or an absolute folder that is a
// volume's mount point is handed over, so that no path can pass as one of chkdsk's switches or name something else.
bool isChkdskTarget(const std::string& target)
{
    if (isVolumeGuidTarget(target) || isDriveTarget(target))
        return true;
    // At least one character must follow "C:\". For a folder such as C:\data, Windows itself then
    // decides whether a volume is mounted there; the call needs the closing backslash.
    if (target.size() < 4 || !isDriveTarget(target.substr(0, 2)) || target[2] != '\\')
        return false;
    std::wstring volume;
    return platform::getVolumeNameForVolumeMountPointW(platform::fromUtf8(target + "\\"), volume);
}

// Progress lines of chkdsk that would flood the log.
bool isProgressLine(const std::string& line)
{
    return line.find_first_not_of("0123456789") == std::string::npos ||
           line.find("percent complete") != std::string::npos || line.rfind("Progress", 0) == 0;
}

} // namespace

// False means that the state could not be found out, and dirty is then left untouched, so check
// the result before reading it. volumeGuidPath is optional and is filled as soon as the name is
// known, even if a later step fails.
bool IsVolumeDirty(const std::string& path, bool& dirty, std::string* volumeGuidPath)
{
    std::string mountPoint = path;
    if (mountPoint.empty() || mountPoint.back() != '\\')
        mountPoint += '\\';
    std::wstring name;
    if (!platform::getVolumeNameForVolumeMountPointW(platform::fromUtf8(mountPoint), name)) {
        SystemError error;
        LOG_WARN("IsVolumeDirty: GetVolumeNameForVolumeMountPointA(%s) failed: %s\n", mountPoint, error);
        return false;
    }
    std::string guidPath = platform::toUtf8(name);
    if (volumeGuidPath)
        *volumeGuidPath = guidPath;
    std::string device = guidPath;
    if (device.compare(0, 4, kGuidPathPrefix) == 0)
        device.replace(0, 4, "\\\\.\\");
    if (!device.empty() && device.back() == '\\')
        device.pop_back();

    // All sharing modes are granted, because a mounted volume is normally in use and an open that
    // denies others access would fail.
    platform::HANDLE handle =
        platform::createFileW(platform::fromUtf8(device), platform::GENERIC_READ,
                              platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE | platform::FILE_SHARE_DELETE,
                              platform::OPEN_EXISTING, platform::FILE_FLAG_BACKUP_SEMANTICS);
    if (handle == platform::INVALID_HANDLE_VALUE) {
        SystemError error;
        LOG_WARN("IsVolumeDirty: CreateFileA(%s) failed: %s\n", device, error);
        return false;
    }
    uint32_t flags = 0;
    bool answered = platform::queryVolumeDirty(handle, flags);
    if (!answered) {
        SystemError error;
        LOG_WARN("IsVolumeDirty: DeviceIoControl(FSCTL_IS_VOLUME_DIRTY, %s) failed: %s\n", mountPoint, error);
        platform::closeHandle(handle);
        // Closing the handle may overwrite the last error, so the code of the failed query is put
        // back for the caller.
        platform::setLastError(static_cast<uint32_t>(error.code()));
        return false;
    }
    platform::closeHandle(handle);
    dirty = (flags & platform::VOLUME_IS_DIRTY) != 0;
    return true;
}

// Returns 0 if the volume was clean or has been repaired, 1 if chkdsk ended with another exit
// code, and 2 if it was not started or did not come to a normal end.
int32_t runChkdsk(const std::string& path, int32_t timeoutMinutes)
{
    LOG_INFO("Running chkdsk on volume %s, this might take a while...\n", path);
    std::string target = path;
    if (target.compare(0, 4, kGuidPathPrefix) != 0) {
        size_t first = target.find_first_not_of('\\');
        size_t last = target.find_last_not_of('\\');
        target = first == std::string::npos ? std::string() : target.substr(first, last - first + 1);
    }
    if (!target.empty() && target.back() == '\\')
        target.pop_back();
    if (!isChkdskTarget(target)) {
        LOG_WARN("chkdsk was not run on %s: it names no volume\n", path);
        return 2;
    }

    ChildProcessRunner runner(std::vector<std::string>{"chkdsk.exe", "/F", target}, nullptr, nullptr);
    // The limit is given in minutes and handed on in seconds: 5 becomes 300.
    runner.run(timeoutMinutes * 60);
    LOG_DEBUG("chkdsk status %s, exit code %d, output:\n", runner.getStatusText(), runner.exitCode);
    size_t start = 0;
    const std::string& output = runner.output;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        // Splitting at the newline leaves the carriage return behind, which trimming removes. A
        // last line without a newline is taken up to the end of the output, and start then moves
        // to the end to stop the loop.
        std::string line = trimmed(output.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (!line.empty() && !isProgressLine(line))
            LOG_DEBUG("%s\n", line);
        start = end == std::string::npos ? output.size() : end + 1;
    }
    // Checked before the exit code, which says something about the volume only if chkdsk ended by
    // itself.
    if (runner.status != ChildProcessRunner::kExited) {
        LOG_WARN("chkdsk was unable to repair volume %s, status %s\n", target, runner.getStatusText());
        return 2;
    }
    if (runner.exitCode == 0) {
        LOG_INFO("chkdsk found no errors on volume %s\n", target);
        return 0;
    }
    // chkdsk uses 1 for errors that it found and fixed, so this counts as success just like 0.
    if (runner.exitCode == 1) {
        LOG_INFO("chkdsk successfully repaired volume %s\n", target);
        return 0;
    }
    LOG_WARN("chkdsk was unable to repair volume %s, error %d\n", target, runner.exitCode);
    return 1;
}
