#include "hostagents/zurozira/services/service_provider_manager.h"

#include "hostagents/platform/file_system.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"

#include <mutex>

const std::vector<std::string>& ServiceProviderManager::connectorFileNames()
{
    static const std::vector<std::string> names = {"vss_connector.conf", "rct_connector.conf", "das_connector.conf",
                                                   "oracle_connector.conf", "generic_connector.conf"};
    return names;
}

ServiceProviderManager* ServiceProviderManager::instance()
{
    static ServiceProviderManager* manager = new ServiceProviderManager; // lives to process end
    return manager;
}

int ServiceProviderManager::init(const std::string&)
{
    const std::string configDir = InstallationPaths::instance()->configDir;
    size_t found = 0;
    for (const std::string& name : connectorFileNames()) {
        std::string path = configDir + "\\" + name;
        uint32_t attributes = platform::getFileAttributesW(platform::fromUtf8(path));
        if (attributes == platform::INVALID_FILE_ATTRIBUTES ||
            (attributes & platform::FILE_ATTRIBUTE_DIRECTORY) != 0)
            continue;
        ++found;
        // No connector family is built into this agent yet, so a configuration names nothing that can be loaded.
        LOG_WARN("ServiceProviderManager::init - %s found, but this agent carries no such connector; not loaded\n",
                 path);
    }
    if (found == 0)
        LOG_INFO("ServiceProviderManager::init - no connector configuration files in %s, no connectors loaded\n",
                 configDir);

    int err = getVdsManager()->initialize();
    if (err != 0) {
        LOG_WARN("Failed initializing VDSMgr, err = %d, exiting...\n", err);
        return err;
    }
    if (!providers_.empty())
        LOG_INFO("Successfully initialized connectors\n");
    return 0;
}

int ServiceProviderManager::fini()
{
    int err = getVdsManager()->shutdown();
    if (err != 0)
        LOG_WARN("FAILED shuttingdown VDSMgr, err %d\n", err);
    return err;
}
