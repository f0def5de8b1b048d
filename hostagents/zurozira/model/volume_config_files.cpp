/*
 * Collects a volume's configuration files as open streams in a table keyed by name, merges such
 * tables and closes them. The table is what keeps track of the open streams, so closeAll has to
 * run on it in the end, also after add has failed halfway.
 */
#include "hostagents/zurozira/model/volume_config_files.h"

#include "hostagents/platform/file_system.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"

#include <cstdio>
#include <vector>

namespace volume_config_files {

int add(const std::string& volume, ConfigFileTable& files)
{
    std::vector<std::string> names;
    if (int code = getVdsManager()->fetchConfigFiles(volume, names); code != 0)
        return code;
    for (const std::string& name : names) {
        // This also covers a name listed twice: opening it again would overwrite the first
        // stream's entry and leave that stream open.
        if (files.count(name) != 0)
            continue;
        FILE* file = platform::openFileStream(name, "rb");
        if (!file) {
            LOG_WARN("Failed to open configuration file %s of volume %s\n", name, volume);
            return -1;
        }
        files[name] = file;
    }
    return 0;
}

void moveInto(ConfigFileTable& from, ConfigFileTable& to)
{
    for (auto& [name, file] : from) {
        // The caller keeps the handle it holds; the second one of the same name would otherwise stay open.
        if (!to.emplace(name, file).second && file && file != to[name])
            std::fclose(file);
    }
    from.clear();
}

void closeAll(ConfigFileTable& files)
{
    for (auto& entry : files)
        if (entry.second)
            std::fclose(entry.second);
    files.clear();
}

} // namespace volume_config_files
