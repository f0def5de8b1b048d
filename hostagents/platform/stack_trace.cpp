#include "hostagents/platform/stack_trace.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/win32_errors.h"

#include <cstdlib>
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <vector>

namespace platform {

namespace {

constexpr uint32_t kStackTraceErrorInvalidAddress = 487;

} // namespace

__attribute__((noinline)) uint16_t captureStackBackTrace(uint32_t framesToSkip, uint32_t count, void** frames)
{
    if (count == 0 || framesToSkip > 1024 || count > 1024)
        return 0;
    // backtrace's first frame is this function itself, unless a wrapper around backtrace (a sanitizer's) comes
    // first: the frames start after the one inside this function.
    constexpr int kWrapperFrames = 4;
    std::vector<void*> all(framesToSkip + count + 1 + kWrapperFrames);
    int got = ::backtrace(all.data(), static_cast<int>(all.size()));
    int own = 0;
    for (int i = 0; i < got && i < kWrapperFrames; ++i) {
        Dl_info info{};
        if (::dladdr(static_cast<char*>(all[static_cast<size_t>(i)]) - 1, &info) != 0 &&
            info.dli_saddr == reinterpret_cast<void*>(&captureStackBackTrace)) {
            own = i;
            break;
        }
    }
    uint16_t stored = 0;
    for (int i = own + static_cast<int>(framesToSkip) + 1; i < got && stored < count; ++i)
        frames[stored++] = all[static_cast<size_t>(i)];
    return stored;
}

bool symInitialize(const std::string& /*searchPath*/)
{
    if (auto fault = injectedFault("SymInitialize")) {
        setLastError(*fault);
        return false;
    }
    return true;
}

bool symFromAddr(const void* address, std::string& name)
{
    Dl_info info{};
    // A return address points after its call; one byte back is still inside the calling function.
    const void* inside = static_cast<const char*>(address) - 1;
    if (::dladdr(inside, &info) == 0 || info.dli_sname == nullptr) {
        setLastError(kStackTraceErrorInvalidAddress);
        return false;
    }
    int status = 0;
    char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    name = status == 0 && demangled ? demangled : info.dli_sname;
    std::free(demangled);
    return true;
}

bool symGetLineFromAddr64(const void* /*address*/, std::string& /*file*/, uint32_t& /*line*/)
{
    setLastError(ERROR_NOT_FOUND);
    return false;
}

bool symCleanup() { return true; }

} // namespace platform
