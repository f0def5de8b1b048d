#pragma once
// The process-wide connector manager. At start-up it registers the compiled-in connectors with the service
// configurator, points the configurator at the connector files that exist in the configuration folder, opens it,
// initialises the disk manager and lists every connector; at shut-down it ends the disk manager. Job controllers
// copy the list and ask each connector for the services their job needs.
#include <string>
#include <vector>

class ServiceProvider;

class ServiceProviderManager {
public:
    static ServiceProviderManager* instance();

    ServiceProviderManager() = default;
    virtual ~ServiceProviderManager() = default;
    ServiceProviderManager(const ServiceProviderManager&) = delete;
    ServiceProviderManager& operator=(const ServiceProviderManager&) = delete;

    // Loads the connectors; the text is not used. 0; -1 when the configurator fails to open; else the disk
    // manager's error. Runs on the main thread before the listeners open.
    virtual int init(const std::string& unused);
    // Ends the disk manager; 0, or its error (logged). The connectors stay.
    virtual int fini();

    // The connectors, in the configurator's repository order; filled by init, read-only afterwards (callers copy).
    const std::vector<ServiceProvider*>& getProviders() const { return providers_; }

    // The configuration folder, a backslash and the name; empty for an empty name.
    virtual std::string getConfigFilePath(const std::string& fileName) const;
    // True when the path names a regular file.
    virtual bool fileExists(const std::string& path) const;

    // Each appends "-f" and the path of its file to the arguments when the file exists and is accepted; 0.
    int addVssConfigFile(std::vector<std::string>& arguments);
    int addDasConfigFile(std::vector<std::string>& arguments);
    int addOracleConfigFile(std::vector<std::string>& arguments);
    int addGenericConfigFile(std::vector<std::string>& arguments);
    int addCustomAppConfigFile(std::vector<std::string>& arguments);
    int addNasConfigFile(std::vector<std::string>& arguments);
    int addSystemStateConfigFile(std::vector<std::string>& arguments);
    // True when the file was added. A file that holds anything but static directives for the compiled-in
    // connectors (a "dynamic" directive would load a library) is refused with a warning and not added.
    bool addConfigFile(const std::string& fileName, std::vector<std::string>& arguments);

    // The argument vector of the last init: "ZurOzira", then "-f" and the path of each accepted file. The
    // configurator gets the files' checked texts in this order.
    const std::vector<std::string>& configuratorArguments() const { return configuratorArguments_; }

private:
    std::vector<ServiceProvider*> providers_;
    std::vector<std::string> configuratorArguments_;
    // The texts of the files accepted during init, in argument order.
    std::vector<std::string> checkedTexts_;
};
