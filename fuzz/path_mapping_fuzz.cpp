// Windows paths from requests mapped onto this machine: an absolute path never leaves the platform root, whatever
// its dots, separators, prefixes or characters, and a Windows path it maps back to stays under the root too. A path
// maps to nothing only when it is a "\\?\" path with dots or holds a name that names nothing on this machine (a
// NUL, a lone surrogate, escapes that spell another name); a path on a drive maps back to a Windows path that leads
// to the same place, whatever characters its names hold.
// The first input byte picks how the rest is read: UTF-8 text, or UTF-16 code units (lone surrogates included).
#include "fuzz/fuzz_support.h"
#include "hostagents/platform/host_names.h"
#include "hostagents/platform/path_mapping.h"
#include "hostagents/platform/wide_text.h"

#include <string>

namespace {

bool isAbsoluteWindowsPath(const std::wstring& path)
{
    if (path.empty())
        return false;
    auto separator = [](wchar_t c) { return c == L'\\' || c == L'/'; };
    bool letter = (path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z');
    return separator(path[0]) || (path.size() >= 2 && letter && path[1] == L':');
}

void checkUnderRoot(const std::string& mapped, const std::string& root)
{
    fuzz::require(mapped.compare(0, root.size() + 1, root + "/") == 0, "an absolute path maps under the root");
    std::string rest = mapped.substr(root.size() + 1);
    size_t begin = 0;
    while (begin <= rest.size()) {
        size_t end = rest.find('/', begin);
        if (end == std::string::npos)
            end = rest.size();
        std::string component = rest.substr(begin, end - begin);
        fuzz::require(component != ".." && component != ".", "a mapped path has no dot components");
        begin = end + 1;
    }
}

// Whether one of the names of the path (between separators) names nothing on a file system of this machine.
bool holdsNameOfNothing(const std::wstring& path)
{
    std::string host;
    size_t start = 0;
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == L'\\' || path[i] == L'/') {
            if (!platform::hostNameOfWindows(path.substr(start, i - start), platform::NameForm::Bytes, host))
                return true;
            start = i + 1;
        }
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const std::string& root = fuzz::privatePlatformRoot();
    std::wstring wide;
    std::string mapped;
    if (data[0] & 1) {
        for (size_t i = 1; i + 1 < size; i += 2)
            wide.push_back(static_cast<wchar_t>(data[i] | data[i + 1] << 8));
        mapped = platform::hostPath(wide);
    } else {
        std::string narrow(reinterpret_cast<const char*>(data) + 1, size - 1);
        mapped = platform::hostPath(narrow);
        wide = platform::fromUtf8(narrow); // what the narrow call maps
    }
    if (!isAbsoluteWindowsPath(wide)) {
        fuzz::require(mapped.empty() || mapped[0] != '/', "a relative path stays relative");
        return 0;
    }
    // A "\\?\" path with a "." or ".." component names nothing (Windows hands the dots to the file system, which
    // takes no such name): the empty path, which every call of the layer refuses.
    std::wstring prefix = wide.substr(0, 4);
    for (auto& c : prefix)
        c = c == L'/' ? L'\\' : c;
    bool verbatim = prefix == L"\\\\?\\";
    if (mapped.empty() && verbatim)
        return 0;
    if (mapped.empty()) {
        fuzz::require(holdsNameOfNothing(wide), "only a path with a name that names nothing maps to nothing");
        return 0;
    }
    checkUnderRoot(mapped, root);
    const bool onDrive = wide.size() >= 2 && wide[1] == L':';
    if (onDrive) {
        std::wstring back;
        fuzz::require(platform::windowsPathFromHost(mapped, back), "a drive's path has a Windows path");
        fuzz::require(platform::hostPath(back) == mapped, "a drive's path maps back to the same place");
    }
    // The folders of the namespaces themselves (a share path whose server was climbed out of) have no Windows path.
    // Nor does every path map back to the same place: a share server named "?" or "." reads back as a device
    // path. Whatever the Windows path, it lies under the root too.
    std::wstring windowsPath;
    if (platform::windowsPathFromHost(mapped, windowsPath) && isAbsoluteWindowsPath(windowsPath))
        checkUnderRoot(platform::hostPath(windowsPath), root);
    return 0;
}
