/*
 * Looks up environment variables and replaces %NAME% references in wide text. Expansion scans the
 * source once from left to right, asking the process's environment first and a Windows folder
 * fallback second. The answer is built in a local string, so the caller's output changes only on
 * success, and inserted values are not scanned again.
 */
#include "hostagents/platform/environment.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/system_folders.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/win32_errors.h"

#include <cstdlib>

namespace platform {

std::optional<std::string> environmentVariable(const std::string& name)
{
    const char* value = std::getenv(name.c_str());
    // A variable set to empty text counts as set, so the default below does not apply to it.
    if (value != nullptr)
        return std::string(value);
    // Windows always sets the system drive for its services; here the Windows folder is on C:.
    if (upperAscii(fromUtf8(name)) == L"SYSTEMDRIVE")
        return std::string("C:");
    return std::nullopt;
}

namespace {

std::optional<std::wstring> variableForExpansion(const std::wstring& name)
{
    // "%%" gives an empty name, which counts as unset, so both signs stay in the text.
    if (name.empty())
        return std::nullopt;
    if (std::optional<std::string> value = environmentVariable(toUtf8(name)))
        return fromUtf8(*value);
    std::wstring upper = upperAscii(name);
    if (upper == L"SYSTEMROOT" || upper == L"WINDIR")
        return getWindowsDirectoryW();
    return std::nullopt;
}

} // namespace

bool expandEnvironmentStrings(const std::wstring& source, size_t capacity, std::wstring& expanded)
{
    if (failsByFault("ExpandEnvironmentStringsW"))
        return false;
    std::wstring result;
    size_t pos = 0;
    while (pos < source.size()) {
        size_t open = source.find(L'%', pos);
        size_t close = open == std::wstring::npos ? std::wstring::npos : source.find(L'%', open + 1);
        if (close == std::wstring::npos) {
            result += source.substr(pos);
            break;
        }
        result += source.substr(pos, open - pos);
        std::optional<std::wstring> value = variableForExpansion(source.substr(open + 1, close - open - 1));
        if (value) {
            result += *value;
            pos = close + 1;
        } else {
            // The closing sign may open the next name, as Windows reads "%a%b%".
            result += source.substr(open, close - open);
            // With only b set, to X, "%a%b%" first yields "%a"; the scan resumes at the second
            // sign, finds %b% and ends with "%aX".
            pos = close;
        }
    }
    // The one added is the terminating NUL: four characters need a capacity of five.
    if (result.size() + 1 > capacity) {
        setLastError(ERROR_INSUFFICIENT_BUFFER);
        return false;
    }
    expanded = std::move(result);
    return true;
}

} // namespace platform
