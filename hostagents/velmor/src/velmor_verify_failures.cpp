// The files whose verification found a difference: kept in the data directory's "verify-failure" file, one path
// per line, so that the next run copies them again even when they look unchanged.
#include "hostagents/platform/files.h"
#include "hostagents/velmor/src/path_rules.h"
#include "hostagents/velmor/src/velmor_options.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "rux/common/utils/encoding.h"
#include "rux/common/utils/string_split.h"

namespace {

constexpr uint32_t kVerifyFailureFileMode = 0644;

} // namespace

std::string VelmorOptions::verifyFailureFile() const
{
    return toNarrowString(appendPath(dataDirectory, L"verify-failure"));
}

void VelmorOptions::loadVerifyFailures()
{
    std::string text;
    if (!platform::files().readFile(verifyFailureFile(), text))
        return; // none yet: nothing failed verification
    bool rewrite = false;
    std::vector<std::string> lines;
    splitString(lines, text, "\n", false);
    for (std::string& line : lines) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.find('"') != std::string::npos) {
            rewrite = true;
            continue;
        }
        if (!line.empty())
            verifyFailures_.insert(tidyPath(utf8ToWide(line)));
    }
    if (rewrite)
        saveVerifyFailures();
}

void VelmorOptions::saveVerifyFailures()
{
    std::string file = verifyFailureFile();
    if (verifyFailures_.empty()) {
        if (!platform::files().unlink(file)) {
            SystemError error;
            if (!error.isNotFound())
                LOG_WARN("Failed to delete %s: %s", file, error);
        }
        return;
    }
    // UTF-8, so that a path in any script comes back as it was written.
    std::string text;
    for (const std::wstring& path : verifyFailures_)
        text += wideToUtf8(path) + "\r\n";
    if (!platform::files().writeFileAtomically(file, text, kVerifyFailureFileMode)) {
        SystemError error;
        LOG_WARN("Failed to write %s: %s", file, error);
    }
}

void VelmorOptions::addVerifyFailure(const std::wstring& path)
{
    std::lock_guard<std::mutex> hold(verifyFailuresLock_);
    verifyFailures_.insert(path);
    saveVerifyFailures();
}

void VelmorOptions::removeVerifyFailure(const std::wstring& path)
{
    std::lock_guard<std::mutex> hold(verifyFailuresLock_);
    if (verifyFailures_.empty())
        return;
    verifyFailures_.erase(path);
    saveVerifyFailures();
}

std::set<std::wstring> VelmorOptions::verifyFailureSet()
{
    std::lock_guard<std::mutex> hold(verifyFailuresLock_);
    return verifyFailures_;
}
