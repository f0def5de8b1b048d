/*
 * Brings up the connectors in one pass and leaves their pointers in providers_. init walks a table
 * of steps that each name a connector and the file that goes with it; addConfigFile reads such a
 * file once, checks it and stores its path and text side by side. The configurator is opened first
 * and then fed those stored texts, the disk manager follows, and last the repository is searched
 * for entries that are ServiceProvider objects. init rebuilds the member lists without a lock, so
 * it has to finish before other threads read them.
 */
#include "hostagents/zurozira/services/service_provider_manager.h"

// Before the reactor framework, whose headers define some of the file calls' constant names as macros.
#include "hostagents/platform/file_system.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/core/file_utils.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "hostagents/zurozira/services/compiled_connectors.h"
#include "hostagents/zurozira/services/service_provider.h"

#include <ace/ARGV.h>
#include <ace/Service_Config.h>
#include <ace/Service_Repository.h>
#include <ace/Service_Types.h>

#include <cstring>

namespace {

constexpr size_t kRepositorySize = 1024;

// The configurator's own services, which are no connectors.
bool isFrameworkService(const char* name)
{
    // The match is exact and case-sensitive. Entries named here are passed over without a log
    // line, unlike other entries that turn out to be no connector.
    return std::strcmp(name, "ACE_Service_Manager") == 0 || std::strcmp(name, "ACE_Naming_Context") == 0;
}

} // namespace

ServiceProviderManager* ServiceProviderManager::instance()
{
    // The language runs this initialiser once even if several threads arrive together. Because the
    // static is a pointer, no destructor runs at process exit while other code might still use the
    // manager.
    static ServiceProviderManager* manager = new ServiceProviderManager; // lives to process end
    return manager;
}

std::string ServiceProviderManager::getConfigFilePath(const std::string& fileName) const
{
    // An empty name must not yield the bare folder path; the empty result makes fileExists answer
    // false.
    if (fileName.empty())
        return std::string();
    return InstallationPaths::instance()->configDir + "\\" + fileName;
}

bool ServiceProviderManager::fileExists(const std::string& path) const
{
    if (path.empty())
        return false;
    uint32_t attributes = platform::getFileAttributesW(platform::fromUtf8(path));
    // The error value is tested first because it is no set of attribute bits; the directory bit
    // means something only after a successful call.
    return attributes != platform::INVALID_FILE_ATTRIBUTES && (attributes & platform::FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// A missing file is skipped silently, while an unreadable or refused one is logged. In each of
// these cases neither the arguments nor checkedTexts_ change, so the two stay in step.
bool ServiceProviderManager::addConfigFile(const std::string& fileName, std::vector<std::string>& arguments)
{
    if (fileName.empty())
        return false;
    std::string path = getConfigFilePath(fileName);
    if (!fileExists(path))
        return false;
    std::string text;
    if (readFile(path, text) != 0) {
        LOG_WARN("ServiceProviderManager::addConfigFile - %s cannot be read, not used\n", path);
        return false;
    }
    int line = 0;
    if (!onlyCompiledConnectorDirectives(text, line)) {
        // Connectors are compiled in: a file that asks for anything else (a "dynamic" directive would load a
        // library into the agent) is not handed to the configurator at all.
        LOG_WARN("ServiceProviderManager::addConfigFile - %s refused: line %d is no static directive of a "
                 "compiled-in connector\n",
                 path, line);
        return false;
    }
    // Two arguments and one text go in per accepted file, so text i belongs to arguments[2 * i +
    // 1] as long as both lists started empty together. init relies on this when it names a file in
    // a warning.
    arguments.push_back("-f");
    arguments.push_back(path);
    checkedTexts_.push_back(text);
    return true;
}

// The answer of addConfigFile is dropped on purpose of the contract: a connector without a usable
// file is no error, so the result is 0 either way.
int ServiceProviderManager::addVssConfigFile(std::vector<std::string>& arguments)
{
    addConfigFile("vss_connector.conf", arguments);
    return 0;
}

int ServiceProviderManager::addDasConfigFile(std::vector<std::string>& arguments)
{
    addConfigFile("das_connector.conf", arguments);
    return 0;
}

int ServiceProviderManager::addOracleConfigFile(std::vector<std::string>& arguments)
{
    addConfigFile("oracle_connector.conf", arguments);
    return 0;
}

int ServiceProviderManager::addGenericConfigFile(std::vector<std::string>& arguments)
{
    addConfigFile("generic_connector.conf", arguments);
    return 0;
}

int ServiceProviderManager::addCustomAppConfigFile(std::vector<std::string>& arguments)
{
    addConfigFile("customapp_connector.conf", arguments);
    return 0;
}

int ServiceProviderManager::addNasConfigFile(std::vector<std::string>& arguments)
{
    addConfigFile("nas_connector.conf", arguments);
    return 0;
}

int ServiceProviderManager::addSystemStateConfigFile(std::vector<std::string>& arguments)
{
    addConfigFile("systemstate_connector.conf", arguments);
    return 0;
}

int ServiceProviderManager::init(const std::string&)
{
    // Clearing first means that a second init does not list connectors twice, and that an init
    // which fails later leaves no connectors listed.
    providers_.clear();
    checkedTexts_.clear();
    std::vector<std::string> arguments;
    struct Step {
        const char* serviceName;
        int (ServiceProviderManager::*addFile)(std::vector<std::string>&);
    };
    // The generic connector's file serves the hypervisor-mount and storage-management connectors too, so it
    // stands three times in the arguments when it exists.
    const Step steps[] = {
        {"OracleProvider", &ServiceProviderManager::addOracleConfigFile},
        {"VSSProvider", &ServiceProviderManager::addVssConfigFile},
        {"RctProvider", nullptr},
        {"DASProvider", &ServiceProviderManager::addDasConfigFile},
        {"GenericProvider", &ServiceProviderManager::addGenericConfigFile},
        {"HypervisorMountProvider", &ServiceProviderManager::addGenericConfigFile},
        {"StorageMgmtProvider", &ServiceProviderManager::addGenericConfigFile},
    };
    // A connector is registered whether or not its file exists. This has to come before the
    // configurator opens, since opening takes in the statically registered services.
    for (const Step& step : steps) {
        insertCompiledConnector(step.serviceName);
        // A null member pointer cannot be called, so the step without its own add method names its
        // file here and goes on to the next one.
        if (!step.addFile) {
            addConfigFile("rct_connector.conf", arguments);
            continue;
        }
        int result = (this->*step.addFile)(arguments);
        if (result != 0) {
            LOG_WARN("Failed configuring connector parameters, err = %d, exiting...\n", result);
            return result;
        }
    }

    // This full vector is kept for configuratorArguments(); just its first element is passed to
    // the configurator below. With one accepted file it holds three strings: the name, "-f" and
    // the path.
    configuratorArguments_.assign(1, "ZurOzira");
    configuratorArguments_.insert(configuratorArguments_.end(), arguments.begin(), arguments.end());
    // The configurator opens with the program's name alone, then gets the text of each accepted file, in argument
    // order: exactly what was checked, never a file read again behind the check.
    ACE_ARGV argv(true);
    argv.add(configuratorArguments_[0].c_str());

    // The default "svc.conf" of the working folder is never read: whatever lies there is no connector file.
    const bool ignoreStaticServices = false;
    const bool ignoreDefaultFile = true;
    const bool ignoreDebugFlag = true;
    // An injected fault takes the place of the call, so the configurator is then not opened and
    // the failure path below runs.
    int opened = platform::injectedFault("ACE_Service_Config::open")
                     ? -1
                     : ACE_Service_Config::open(argv.argc(), argv.argv(), nullptr, ignoreStaticServices,
                                                ignoreDefaultFile, ignoreDebugFlag);
    if (opened == -1) {
        LOG_WARN("ACE_Service_Config::open failed with err = %d, exiting...\n", -1);
        return -1;
    }
    for (size_t i = 0; i < checkedTexts_.size(); ++i) {
        // The return value counts the directives that failed. They are logged and the loop goes
        // on, so one bad file does not stop the other connectors. For the second text, i = 1 and
        // the path logged is arguments[3].
        int errors = ACE_Service_Config::process_directive(checkedTexts_[i].c_str());
        if (errors != 0)
            LOG_WARN("ServiceProviderManager::init - %s: %d directives failed\n", arguments[2 * i + 1], errors);
    }
    checkedTexts_.clear();

    // A failure here ends init with providers_ still empty, although the configurator has already
    // processed the connector files.
    int result = getVdsManager()->initialize();
    if (result != 0) {
        LOG_WARN("Failed initializing VDSMgr, err = %d, exiting...\n", result);
        return result;
    }

    // The false asks the iterator to return suspended services as well, so a suspended connector
    // is still listed.
    ACE_Service_Repository_Iterator entries(*ACE_Service_Repository::instance(kRepositorySize), false);
    for (const ACE_Service_Type* entry = nullptr; entries.next(entry) != 0; entries.advance()) {
        const ACE_Service_Type_Impl* type = entry->type();
        if (!type || isFrameworkService(entry->name()))
            continue;
        ServiceProvider* provider = nullptr;
        // object() gives a void pointer, so it must first be cast back to the framework's base
        // class, which is valid just for the SERVICE_OBJECT kind. The dynamic_cast then tells
        // connectors from other service objects by giving null for the latter.
        if (type->service_type() == ACE_Service_Type::SERVICE_OBJECT)
            provider = dynamic_cast<ServiceProvider*>(static_cast<ACE_Service_Object*>(type->object()));
        if (!provider) {
            LOG_DEBUG("ServiceProviderManager::init - %s is no connector, skipped\n", std::string(entry->name()));
            continue;
        }
        LOG_DEBUG("Found connector %s\n", std::string(entry->name()));
        // The pointer is borrowed from the repository entry; the list does not own the connector.
        providers_.push_back(provider);
    }
    LOG_INFO("Successfully initialized connectors\n");
    return 0;
}

int ServiceProviderManager::fini()
{
    // This undoes the disk manager step of init and nothing else: the configurator is not closed
    // here.
    int result = getVdsManager()->uninitialize();
    if (result != 0)
        LOG_WARN("FAILED shuttingdown VDSMgr, err %d\n", result);
    return result;
}
