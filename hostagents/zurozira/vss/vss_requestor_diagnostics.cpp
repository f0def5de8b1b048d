// What the agent tells the appliance and writes into its log when VSS fails: the trace library's text for the
// failure, the platform's listings of writers, providers and shadow storage, and stale user-profile keys (a profile
// loaded from a ".bak" key is a temporary one, which breaks writers running as that user).
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/module_table.h"
#include "hostagents/platform/registry.h"
#include "hostagents/platform/system_folders.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/common/child_process_runner.h"
#include "hostagents/zurozira/core/error_names.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/vss/vss_requestor.h"

#include <algorithm>

namespace {

constexpr int kDiagnosticsTimeLimitSeconds = 120;
constexpr uint32_t kMessageBufferSize = 1024;
constexpr size_t kLongestKeyName = 260;
constexpr const char* kEventLogHint = "Please check Windows application event logs for more details.";
constexpr const wchar_t* kProfileListKey = L"Software\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";

// Both are reached in the system folder by their whole path: a program or library of the same name elsewhere on
// the search path is not the system's.
std::string systemFile(const wchar_t* name)
{
    return platform::toUtf8(platform::getWindowsDirectoryW() + L"\\System32\\" + name);
}

// vssadmin writes UTF-16 when its output is redirected in Unicode mode: the second and fourth bytes of ASCII text
// are then NUL.
std::string diagnosticsText(const std::string& output)
{
    std::string text = output;
    if (output.size() > 3 && output[1] == '\0' && output[3] == '\0')
        text = platform::toUtf8(
            platform::fromUtf16Le(reinterpret_cast<const uint8_t*>(output.data()), output.size() & ~size_t(1)));
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    return text;
}

bool endsWithBakNoCase(const std::wstring& name)
{
    if (name.size() < 4)
        return false;
    std::wstring tail = platform::upperAscii(name.substr(name.size() - 4));
    return tail == L".BAK";
}

} // namespace

void VssRequestor::logVssDiagnostics()
{
    const std::string vssadmin = systemFile(L"vssadmin.exe");
    for (const char* listing : {"writers", "providers", "shadowstorage"}) {
        ChildProcessRunner runner(std::vector<std::string>{vssadmin, "list", listing}, nullptr, nullptr);
        if (runner.run(kDiagnosticsTimeLimitSeconds) != ChildProcessRunner::kExited)
            continue;
        LOG_DEBUG("VSS Diagnostics: %s\n", diagnosticsText(runner.output));
    }

    std::vector<std::wstring> keys;
    if (platform::registry().enumSubKeys(platform::RegistryRoot::LocalMachine, kProfileListKey, keys) != 0)
        return;
    std::string stale;
    for (const std::wstring& key : keys) {
        if (key.size() > kLongestKeyName || !endsWithBakNoCase(key))
            continue;
        stale += (stale.empty() ? "" : ", ") + platform::toUtf8(key);
    }
    if (stale.empty())
        return;
    std::string message = "Found stale registry entry(s) " + stale +
                          " at location HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion\\"
                          "ProfileList.";
    LOG_INFO("%s", message);
    setErrorMsg(message);
}

std::string VssRequestor::getVssErrorMessage(int32_t result)
{
    logVssDiagnostics();
    std::string text = "VSS Error " + vssErrorName(result) + ". " + kEventLogHint;
    uint32_t loadError = 0;
    if (!vssMessageModule) {
        vssMessageModule = platform::loadLibraryA(systemFile(L"vsstrace.dll"));
        loadError = platform::getLastError();
    }
    if (!vssMessageModule) {
        LOG_INFO("LoadLibrary for vsstrace.dll failed: %s\n", SystemError(static_cast<int32_t>(loadError)));
        return text;
    }
    char buffer[kMessageBufferSize];
    uint32_t written = platform::formatModuleMessageA(vssMessageModule, static_cast<uint32_t>(result),
                                                      platform::LANG_USER_DEFAULT, buffer, kMessageBufferSize);
    if (written == 0) {
        LOG_INFO("FormatMessageA for error 0x%x from vsstrace.dll failed 0x%x\n", static_cast<uint32_t>(result),
                 platform::getLastError());
        return text;
    }
    return std::string(buffer, written) + kEventLogHint;
}
