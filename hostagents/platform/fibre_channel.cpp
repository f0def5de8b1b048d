/*
 * Reads adapter descriptions from a folder of text files and turns world-wide name text into
 * bytes. The folder is scanned afresh on each call, and each regular file whose name has no
 * leading dot becomes one adapter holding its raw lines. Keys are searched in those lines only
 * when a value is asked for.
 */
#include "hostagents/platform/fibre_channel.h"

#include "hostagents/platform/atomic_file.h"
#include "hostagents/platform/platform_root.h"

#include <algorithm>
#include <dirent.h>
#include <sstream>
#include <strings.h>
#include <sys/stat.h>

namespace platform {

std::string FibreChannelAdapter::value(const std::string& key) const
{
    for (const std::string& line : lines) {
        if (line.empty() || line[0] == '#')
            continue;
        size_t equals = line.find('=');
        // Comparing the lengths first keeps Model from matching a ModelDescription line. A line
        // without an equals sign gives npos, which equals no key's length. The first matching line
        // wins.
        if (equals == key.size() && ::strncasecmp(line.c_str(), key.c_str(), key.size()) == 0) {
            std::string text = line.substr(equals + 1);
            while (!text.empty() && (text.back() == '\r' || text.back() == ' '))
                text.pop_back();
            return text;
        }
    }
    return std::string();
}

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
        if (entry->d_name[0] == '.' || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        FibreChannelAdapter adapter;
        adapter.name = entry->d_name;
        std::string content;
        // An adapter whose file cannot be read is still listed, without lines, so its values all
        // come back empty.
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

bool parseWorldWideName(const std::string& text, std::array<uint8_t, 8>& wwn)
{
    std::string digits;
    for (char c : text) {
        if (c == ':')
            continue;
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
        digits += c;
    }
    if (digits.size() != 16)
        return false;
    // The output is untouched until the text has passed both checks. Each pair of digits makes one
    // byte, in text order: "50:06" at the start gives 0x50, then 0x06.
    for (size_t i = 0; i < 8; ++i)
        wwn[i] = static_cast<uint8_t>(std::stoul(digits.substr(2 * i, 2), nullptr, 16));
    return true;
}

} // namespace platform
