/*
 * Turns a Windows path into one normal spelling and then creates its folders from the top down.
 * normaliseVmFolder works on the text alone; createDirectoryRecursive calls it first, checks that
 * the drive or share exists, and hands each longer prefix of the path to makeVmFolder. The first
 * non-zero result stops the walk, and folders made before it stay.
 */
#include "hostagents/zurozira/virtualization/vm_folder.h"

#include "hostagents/platform/com.h"
#include "hostagents/platform/com_values.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

#include <cctype>

namespace {

bool startsWithText(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

bool isDriveLetter(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }

// Whether an element of the path is "." or "..": such a folder would lie elsewhere than the text says.
bool hasDotElement(const std::string& path)
{
    size_t start = 0;
    // The bound includes path.size(), so the empty element after a final backslash is looked at
    // too and the loop then ends. "C:\a\.." yields "C:", "a" and "..", the last of which answers
    // true.
    while (start <= path.size()) {
        size_t end = path.find('\\', start);
        if (end == std::string::npos)
            end = path.size();
        const std::string element = path.substr(start, end - start);
        if (element == "." || element == "..")
            return true;
        start = end + 1;
    }
    return false;
}

// The share's root of a network path ("\\server\share\"), the path given a final backslash when it ends at the share.
std::string networkRoot(std::string& path)
{
    // The search starts behind the two leading backslashes. "\\srv\share" has no backslash after
    // the share, so the first round appends one and the second returns "\\srv\share\".
    for (int attempt = 0; attempt < 2; ++attempt) {
        const size_t server = path.find('\\', 2);
        const size_t share = server == std::string::npos ? std::string::npos : path.find('\\', server + 1);
        if (share != std::string::npos)
            return path.substr(0, share + 1);
        path += '\\';
    }
    return path;
}

// Makes one folder; one that is there already counts when it is a folder and not a link.
int makeVmFolder(const std::string& folder, const std::string& path)
{
    const std::wstring wide = platform::fromUtf8(folder);
    uint32_t error = 0;
    // Creation is tried first and the existing element examined only when that fails, so a folder
    // that appears in the meantime is still accepted.
    if (!platform::createDirectoryW(wide)) {
        error = platform::getLastError();
        if (error != platform::ERROR_FILE_EXISTS && error != platform::ERROR_ALREADY_EXISTS) {
            LOG_WARN("createDirectoryRecursive - failed to create mountpoint %s: %s", path,
                     SystemError(static_cast<int32_t>(error)));
            return static_cast<int>(platform::hresultFromWin32(error));
        }
        const uint32_t attributes = platform::getFileAttributesW(wide);
        if (attributes == platform::INVALID_FILE_ATTRIBUTES || !(attributes & platform::FILE_ATTRIBUTE_DIRECTORY) ||
            (attributes & platform::FILE_ATTRIBUTE_REPARSE_POINT)) {
            const uint32_t code = platform::ERROR_DIRECTORY;
            LOG_WARN("createDirectoryRecursive - failed to create mountpoint %s: %s (%s is no folder)", path,
                     SystemError(static_cast<int32_t>(code)), folder);
            return static_cast<int>(platform::hresultFromWin32(code));
        }
    }
    return 0;
}

} // namespace

int normaliseVmFolder(std::string& path)
{
    const int fail = static_cast<int>(platform::E_FAIL);
    if (path.empty())
        return fail;
    // Decided on the text as given, because the loop below reduces the leading pair of backslashes
    // to one.
    const bool network =
        startsWithText(path, "\\\\?\\UNC") ||
        (startsWithText(path, "\\\\") && !startsWithText(path, "\\\\?\\") && !startsWithText(path, "\\\\.\\"));
    std::string text;
    for (char c : path) {
        if (c == '\\' && !text.empty() && text.back() == '\\')
            continue;
        text += c;
    }
    // Gives back the second leading backslash: "\\\\srv" shrinks to "\srv" and becomes "\\srv"
    // again.
    if (network)
        text.insert(text.begin(), '\\');
    while (!text.empty() && text.back() == '\\')
        text.pop_back();
    // Stripping has turned "D:\" into "D:", so a bare drive gets its backslash back here; "D" ends
    // as "D:\" as well.
    if (text.size() == 1 && isDriveLetter(text[0]))
        text += ":\\";
    else if (text.size() == 2 && isDriveLetter(text[0]) && text[1] == ':')
        text += "\\";
    // The third character must be a backslash, so "C:x", which Windows reads relative to the
    // drive's current folder, is refused.
    const bool drivePath = text.size() > 2 && isDriveLetter(text[0]) && text[1] == ':' && text[2] == '\\';
    if ((!network && !drivePath) || hasDotElement(text)) {
        LOG_INFO("createDirectoryRecursive - Invalid Mount Point %s specified", text);
        return fail;
    }
    path = text;
    return 0;
}

int createDirectoryRecursive(std::string& path)
{
    const int fail = static_cast<int>(platform::E_FAIL);
    if (int result = normaliseVmFolder(path))
        return result;
    const bool network = path.size() > 1 && path[0] == '\\' && path[1] == '\\';
    LOG_DEBUG("createDirectoryRecursive - Enter for %s\n", path);

    const std::string root = network ? networkRoot(path) : path.substr(0, 3);
    // The root is only looked up, never created.
    if (platform::getFileAttributesW(platform::fromUtf8(root)) == platform::INVALID_FILE_ATTRIBUTES) {
        LOG_DEBUG("createDirectoryRecursive - drive %s does not exist for path %s", root, path);
        return fail;
    }
    if (!network && path.size() == 3)
        return 0;
    // root ends in a backslash, so the search begins at the first element below it. For
    // "C:\VMs\new" the loop makes "C:\VMs\" and the last call makes "C:\VMs\new\".
    for (size_t at = path.find('\\', root.size()); at != std::string::npos; at = path.find('\\', at + 1)) {
        if (int result = makeVmFolder(path.substr(0, at + 1), path))
            return result;
    }
    if (path.back() != '\\')
        path += '\\';
    return makeVmFolder(path, path);
}
