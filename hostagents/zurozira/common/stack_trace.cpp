#include "hostagents/zurozira/common/stack_trace.h"

#include "hostagents/platform/last_error.h"
#include "hostagents/platform/module_file.h"
#include "hostagents/platform/stack_trace.h"
#include "hostagents/platform/wide_text.h"
#include "rux/common/utils/encoding.h"

#include <mutex>

namespace {

constexpr uint32_t kMaxFrames = 16;
// This function and its caller (the exception being built) are not part of what went wrong.
constexpr uint32_t kSkippedFrames = 2;

std::mutex& captureLock()
{
    static std::mutex lock;
    return lock;
}

} // namespace

std::wstring getExecutableFolder()
{
    std::wstring path = platform::fromUtf8(platform::moduleFileName());
    size_t slash = path.find_last_of(L"/\\");
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

__attribute__((noinline)) std::vector<std::string> getStackTrace()
{
    std::lock_guard<std::mutex> hold(captureLock());
    std::vector<std::string> lines;
    if (!platform::symInitialize(toNarrowString(getExecutableFolder())))
        return lines;
    void* frames[kMaxFrames];
    // Windows counts frames from the caller of the capture: skipping 2 skips this function and its caller.
    uint16_t count = platform::captureStackBackTrace(kSkippedFrames, kMaxFrames, frames);
    for (uint16_t i = 0; i < count; ++i) {
        std::string line;
        if (platform::symFromAddr(frames[i], line)) {
            std::string file;
            uint32_t number = 0;
            if (platform::symGetLineFromAddr64(frames[i], file, number))
                line += " (" + file + ":" + std::to_string(number) + ")";
        } else {
            line = "<function name unavailable: " + std::to_string(platform::getLastError()) + ">";
        }
        lines.push_back(line);
    }
    platform::symCleanup();
    return lines;
}
