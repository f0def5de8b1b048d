#include "hostagents/zurozira/flr/archive_target_file.h"

#include "hostagents/platform/file_system.h"
#include "hostagents/platform/files.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <mutex>
#include <set>
#include <utility>

namespace {

constexpr const char* kWho = "ArchiveTargetFile";
constexpr size_t kPieceSize = 65536;
// Archives streaming to one target at once; past this many the next is refused.
constexpr int kMaxTemporaries = 64;

std::mutex inUseMutex;
// The temporary files of this process's archives still streaming, by their names in lower case (Windows names
// are matched without case).
std::set<std::string> temporariesInUse;

std::string lowerCase(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// The first temporary name of the target that no archive of this process streams to, taken for the caller; empty
// when there is none.
std::string takeTemporaryName(const std::string& target)
{
    std::lock_guard<std::mutex> lock(inUseMutex);
    for (int n = 0; n < kMaxTemporaries; ++n) {
        std::string name = target + (n == 0 ? std::string() : "." + std::to_string(n)) + ".partial";
        if (temporariesInUse.insert(lowerCase(name)).second)
            return name;
    }
    return std::string();
}

void releaseTemporaryName(const std::string& name)
{
    std::lock_guard<std::mutex> lock(inUseMutex);
    temporariesInUse.erase(lowerCase(name));
}

} // namespace

std::unique_ptr<ArchiveTargetFile> ArchiveTargetFile::open(const std::string& target)
{
    platform::FileStatus status;
    if (platform::files().getStatus(target, status, false) && !status.isRegular) {
        LOG_WARN("%s: Target file %s is not a regular file; it is not written\n", kWho, target);
        return nullptr;
    }
    const std::string temporary = takeTemporaryName(target);
    if (temporary.empty()) {
        LOG_WARN("%s: %d archives stream to %s already; this one is refused\n", kWho, kMaxTemporaries, target);
        return nullptr;
    }
    std::unique_ptr<ArchiveTargetFile> file(new ArchiveTargetFile(target, temporary));
    // No archive of this process streams to the name: what stands there was left by one that never ended.
    const std::wstring wide = platform::fromUtf8(temporary);
    platform::deleteFileW(wide);
    // A new file only: a link planted at the temporary name is not followed, and a file that another process
    // created meanwhile is not taken over.
    file->handle_ = platform::createFileW(wide, platform::GENERIC_WRITE, 0, platform::CREATE_NEW, 0);
    if (file->handle_ == platform::INVALID_HANDLE_VALUE) {
        const SystemError error;
        LOG_WARN("%s: Cannot create %s: %s\n", kWho, temporary, error);
        return nullptr;
    }
    return file;
}

ArchiveTargetFile::ArchiveTargetFile(const std::string& target, const std::string& temporary)
    : target_(target), temporary_(temporary)
{}

ArchiveTargetFile::~ArchiveTargetFile()
{
    if (handle_ != platform::INVALID_HANDLE_VALUE) {
        platform::closeHandle(handle_);
        platform::deleteFileW(platform::fromUtf8(temporary_));
    }
    releaseTemporaryName(temporary_);
}

bool ArchiveTargetFile::write(const char* data, size_t size)
{
    while (size > 0) {
        const uint32_t piece = static_cast<uint32_t>(std::min(size, kPieceSize));
        uint32_t written = 0;
        if (!platform::writeFile(handle_, data, piece, &written) || written != piece) {
            const SystemError error;
            LOG_WARN("%s: Cannot write %s: %s\n", kWho, temporary_, error);
            return false;
        }
        data += piece;
        size -= piece;
    }
    return true;
}

bool ArchiveTargetFile::finish()
{
    const platform::HANDLE handle = std::exchange(handle_, platform::INVALID_HANDLE_VALUE);
    const bool done = platform::flushFileBuffers(handle) & platform::closeHandle(handle);
    if (done && platform::files().rename(temporary_, target_))
        return true;
    const SystemError error;
    LOG_WARN("%s: Cannot complete %s: %s\n", kWho, target_, error);
    platform::deleteFileW(platform::fromUtf8(temporary_));
    return false;
}
