#include "hostagents/platform/fibre_channel.h"

#include "hostagents/platform/atomic_file.h"
#include "hostagents/platform/platform_root.h"

#include <algorithm>
#include <dirent.h>
#include <sstream>
#include <sys/stat.h>

namespace platform {

std::vector<FibreChannelAdapter> fibreChannelAdapters()
{
    std::vector<FibreChannelAdapter> adapters;
    std::string folder = platformPath("fc");
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return adapters;
    while (dirent* entry = ::readdir(dir)) {
        std::string path = folder + "/" + entry->d_name;
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        FibreChannelAdapter adapter;
        adapter.name = entry->d_name;
        std::string content;
        if (readWholeFile(path, content)) {
            std::istringstream in(content);
            std::string line;
            while (std::getline(in, line))
                adapter.lines.push_back(line);
        }
        adapters.push_back(std::move(adapter));
    }
    ::closedir(dir);
    std::sort(adapters.begin(), adapters.end(),
              [](const FibreChannelAdapter& a, const FibreChannelAdapter& b) { return a.name < b.name; });
    return adapters;
}

} // namespace platform
