#pragma once
// A host folder's whole tree as text, for tests that compare what a step left with what was there before.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

namespace core_testing {

// Everything below a host folder, by path relative to it: "dir", "link -> <target>" or "file <mode> <content>", so
// that two listings compare the trees byte for byte. Empty for a folder that does not exist.
inline std::map<std::string, std::string> treeListing(const std::string& hostFolder)
{
    namespace fs = std::filesystem;
    std::map<std::string, std::string> listing;
    std::error_code error;
    if (!fs::exists(fs::symlink_status(hostFolder, error)))
        return listing;
    for (auto it = fs::recursive_directory_iterator(hostFolder); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path& path = it->path();
        const std::string name = fs::relative(path, hostFolder).string();
        const fs::file_status status = fs::symlink_status(path);
        if (fs::is_symlink(status)) {
            listing[name] = "link -> " + fs::read_symlink(path).string();
        } else if (fs::is_directory(status)) {
            listing[name] = "dir";
        } else {
            std::ifstream in(path, std::ios::binary);
            std::ostringstream mode;
            mode << std::oct << (static_cast<unsigned>(status.permissions()) & 07777);
            listing[name] = "file " + mode.str() + " " +
                            std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    }
    return listing;
}

} // namespace core_testing
