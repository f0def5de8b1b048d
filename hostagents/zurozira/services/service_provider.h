#pragma once
// A connector: a reactor-framework service object that knows which kinds of job service it can create for one
// family of applications, and creates them for a job's session on demand. The connectors are compiled into the
// agent and registered as static services (compiled_connectors.h); the provider manager lists them.
#include <ace/Service_Object.h>

#include <string>

class SessionContext;
class DiscoveryService;
class BackupService;
class RestoreService;
class TruncateAppLogsService;
class HypervisorMountService;
class StorageMgmtService;
class PreflightCheckService;
class GatherAppLogsService;

// The kinds of job service, as a controller asks a provider for them.
enum ServiceType : unsigned {
    kServiceTypeDiscovery = 0,
    kServiceTypeBackup = 1,
    kServiceTypeRestore = 2,
    kServiceTypeTruncateAppLogs = 3,
    kServiceTypeHypervisorMount = 4,
    kServiceTypeStorageMgmt = 5,
    kServiceTypePreflight = 6,
    kServiceTypeGatherAppLogs = 7,
};

// The type text of a service kind ("DISCOVERY", "BACKUP" ...); empty for an unknown kind.
const char* serviceTypeText(unsigned type);

class ServiceProvider : public ACE_Service_Object {
public:
    ServiceProvider(const std::string& name, const std::string& description);
    ~ServiceProvider() override;
    ServiceProvider(const ServiceProvider&) = delete;
    ServiceProvider& operator=(const ServiceProvider&) = delete;

    // A configuration-file directive may name a connector, but passes it nothing that it uses.
    int init(int argc, ACE_TCHAR* argv[]) override;
    int fini() override;
    int info(ACE_TCHAR** info, size_t length) const override;

    virtual std::string getName() const;
    virtual std::string getDescription() const;
    virtual int getFirstAttribute() const { return firstAttribute_; }
    virtual int getSecondAttribute() const { return secondAttribute_; }

    virtual bool supportsApplication(const std::string& applicationName) = 0;
    virtual bool supportsServiceType(unsigned type) = 0;

    // Each create operation gives 0 with a new, not yet started service (the caller's) stored through `service`,
    // or an error code with nothing created. Ask supportsServiceType first.
    virtual int createDiscoveryService(DiscoveryService** service, SessionContext* session) = 0;
    virtual int createBackupService(BackupService** service, SessionContext* session) = 0;
    virtual int createRestoreService(RestoreService** service, SessionContext* session) = 0;
    virtual int createTruncateAppLogsService(TruncateAppLogsService** service, SessionContext* session) = 0;
    // No such service unless a connector says otherwise: 0 and nothing created.
    virtual int createHypervisorMountService(HypervisorMountService** service, SessionContext* session);
    virtual int createStorageMgmtService(StorageMgmtService** service, SessionContext* session);
    virtual int createPreflightCheckService(PreflightCheckService** service, SessionContext* session);
    virtual int createGatherAppLogsService(GatherAppLogsService** service, SessionContext* session);

protected:
    // For a create operation whose service is not in this agent yet: logs so (WARN) and gives -1 with nothing
    // created, so that a caller never runs a job against a service that would only pretend to work.
    int serviceNotBuilt(const char* serviceName) const;

private:
    std::string name_;
    std::string description_;
    int firstAttribute_ = 1;
    int secondAttribute_ = 0;
};
