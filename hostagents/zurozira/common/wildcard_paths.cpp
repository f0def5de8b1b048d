/*
 * Turns a list of paths, some ending in a wildcard pattern, into a list of concrete paths. Each
 * path is first cleaned of doubled backslashes, then checked for dot elements, and only then
 * searched for on disk. Results follow the input order, and overlapping patterns can yield the
 * same path twice.
 */
#include "hostagents/zurozira/common/wildcard_paths.h"

#include "hostagents/platform/file_system.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/common/plain_name.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

namespace {

// The search resumes where a backslash was erased, so a longer run also shrinks to one.
std::string normalised(std::string path)
{
    // A leading "\\" (a UNC or device path) keeps its two backslashes.
    for (size_t at = path.find("\\\\", 1); at != std::string::npos; at = path.find("\\\\", at))
        path.erase(at, 1);
    return path;
}

} // namespace

std::vector<std::string> expandWildcardPaths(const std::vector<std::string>& paths)
{
    std::vector<std::string> expanded;
    for (const std::string& given : paths) {
        const std::string path = normalised(given);
        if (holdsDotElement(path)) {
            LOG_WARN("expandWildcardPaths - %s names a \".\" or \"..\" element; left out\n", path);
            continue;
        }
        const size_t slash = path.rfind('\\');
        const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        // Only the last element is examined, so the "?" in a "\\?\" prefix does not make a path a
        // pattern.
        if (name.find_first_of("*?") == std::string::npos) {
            expanded.push_back(path);
            continue;
        }
        // The search returns bare names, so the folder, with its trailing backslash, is kept to
        // rebuild full paths.
        const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
        platform::FindData entry;
        platform::HANDLE search = platform::findFirstFileExW(platform::fromUtf8(path), entry, false);
        // A pattern that matches nothing, or whose search fails, adds nothing and is not logged.
        if (search == platform::INVALID_HANDLE_VALUE)
            continue;
        do {
            const std::string found = platform::toUtf8(entry.name);
            if (found != "." && found != "..")
                expanded.push_back(folder + found);
        } while (platform::findNextFileW(search, entry));
        platform::findClose(search);
    }
    return expanded;
}
