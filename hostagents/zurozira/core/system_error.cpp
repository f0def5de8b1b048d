#include "hostagents/zurozira/core/system_error.h"

#include "hostagents/platform/last_error.h"
#include "hostagents/platform/nt_status.h"
#include "hostagents/platform/system_messages.h"
#include "hostagents/zurozira/core/error_names.h"

#include <atomic>
#include <cctype>
#include <cstdio>

namespace {

// The whole text, suffix included, stays within the 1024-byte buffer the system message is read into.
constexpr size_t kMessageBufferSize = 1024;
constexpr const char kUnknownErrorText[] = "Unknown error code";

// Several threads may look the converter up at once on first use; they all store the same pointer.
std::atomic<platform::NtStatusToDosErrorFn> gNtStatusToDosError{nullptr};

platform::NtStatusToDosErrorFn ntStatusConverter()
{
    platform::NtStatusToDosErrorFn fn = gNtStatusToDosError.load(std::memory_order_acquire);
    if (!fn) {
        // A failed lookup must not leave its own error behind for the caller.
        platform::ErrorPreserver keep;
        fn = platform::findNtStatusToDosError(L"ntdll.dll", "RtlNtStatusToDosError");
        if (fn)
            gNtStatusToDosError.store(fn, std::memory_order_release);
    }
    return fn;
}

} // namespace

SystemError::SystemError() : code_(normalizeErrorCode(static_cast<int32_t>(platform::getLastError())))
{
    platform::setLastError(static_cast<uint32_t>(code_));
}

SystemError::SystemError(int32_t code) : code_(normalizeErrorCode(code)) {}

int32_t SystemError::normalizeErrorCode(int32_t code)
{
    if (code >= 0)
        return code;
    platform::NtStatusToDosErrorFn convert = ntStatusConverter();
    if (!convert)
        return code;
    uint32_t win32 = convert(static_cast<uint32_t>(code));
    if (win32 == platform::kErrorMrMidNotFound)
        return code;
    return static_cast<int32_t>(win32);
}

void SystemError::resetConverterCacheForTesting() { gNtStatusToDosError.store(nullptr, std::memory_order_release); }

const std::string& SystemError::message() const
{
    if (!messageText_.empty())
        return messageText_;

    platform::ErrorPreserver keep;
    char buffer[kMessageBufferSize];
    uint32_t length = platform::formatSystemMessage(static_cast<uint32_t>(code_), platform::kLanguageEnglishUs, buffer,
                                                    sizeof buffer);
    std::string text = length > 0 && length < sizeof buffer ? std::string(buffer, length) : std::string();
    // System texts end in a full stop and a line break; both go.
    while (!text.empty() && (std::isspace(static_cast<unsigned char>(text.back())) || text.back() == '.'))
        text.pop_back();
    if (text.empty())
        text = kUnknownErrorText;

    if (code_ < 0) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, " [0x%08x]", static_cast<uint32_t>(code_));
        text += suffix;
    } else {
        text += " [";
        text += windowsErrorName(static_cast<uint32_t>(code_));
        text += "]";
    }
    if (text.size() > kMessageBufferSize - 1)
        text.resize(kMessageBufferSize - 1);
    messageText_ = std::move(text);
    return messageText_;
}
