/*
 * Writes a text report of an exception about to be raised, if the switch is on.
 * logStackTraceIfEnabled picks the folder and takes the stack, writeExceptionReport stores the
 * file, and exceptionReportText composes its content from its arguments alone. The switch is
 * atomic, so it can be set while other threads are raising exceptions.
 */
#include "hostagents/velmor/win/exception_dump.h"

#include "hostagents/platform/files.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/velmor/win/win32.h"
#include "hostagents/zurozira/common/stack_trace.h"
#include "hostagents/zurozira/core/system_error.h"
#include "rux/common/utils/encoding.h"

#include <atomic>
#include <cstdio>

namespace {

std::atomic<bool> gDumpOnException{false};
constexpr uint32_t kOwnerOnly = 0600;

} // namespace

void setDumpOnException(bool enabled) { gDumpOnException = enabled; }

bool dumpOnExceptionEnabled() { return gDumpOnException; }

std::string exceptionReportText(const std::string& reason, const std::vector<std::string>& frames)
{
    std::string text = "ZurOzira copy engine exception report\n";
    text += "Exception: " + reason + "\n";
    text += "Stack of the throwing thread:\n";
    for (size_t i = 0; i < frames.size(); ++i)
        text += "    Frame " + std::to_string(i) + ": " + frames[i] + "\n";
    if (frames.empty())
        text += "    (no frames could be read)\n";
    return text;
}

bool writeExceptionReport(const std::wstring& path, const std::string& reason, const std::vector<std::string>& frames)
{
    platform::ErrorPreserver keep;
    // An empty path skips the write but still reports the failure on standard error.
    if (path.empty() ||
        !platform::files().writeFileAtomically(wideToUtf8(path), exceptionReportText(reason, frames), kOwnerOnly)) {
        SystemError error;
        std::fprintf(stderr, "Failed to open %ls for write: %s\n", path.c_str(), error.text());
        return false;
    }
    return true;
}

void logStackTraceIfEnabled(const std::string& reason)
{
    // Tested first, so with the option off no stack is read and no file touched.
    if (!gDumpOnException)
        return;
    platform::ErrorPreserver keep;
    std::wstring folder = getProgramDirectory();
    if (folder.empty())
        return; // getProgramDirectory has told why
    std::wstring logFolder = folder + L"\\log";
    platform::FileStatus status;
    // The log folder is used only if it already exists as a directory; it is not created here.
    if (platform::files().getStatus(wideToUtf8(logFolder), status) && status.isDirectory)
        folder = logFolder;
    // The name is fixed, so a later exception replaces the earlier report. The result is ignored
    // because a failed write has already been reported.
    writeExceptionReport(folder + L"\\" + utf8ToWide(kExceptionReportName), reason, getStackTrace());
}
