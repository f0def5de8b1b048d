#pragma once
// The service control manager kept in plain files under <platform root>/services/ (mode 0600), one set per service,
// named by the service name in lower case:
//   <name>.conf     the registration: "key=value" lines (name, displayName, description, binaryPath, serviceType,
//                   startType, errorControl, account, failureResetPeriod, failureActions "type/delayMs,...",
//                   deletePending)
//   <name>.status   the status the service process last reported (state, controlsAccepted, exit codes, checkPoint,
//                   waitHint, processId)
//   <name>.control  a control code waiting for the service process's dispatcher
// A service process is started detached (its own session, standard handles on the null device) with the variable
// ZUROZIRA_SERVICE_NAME naming its service; its dispatcher polls for controls. A service whose process has gone
// without reporting SERVICE_STOPPED counts as stopped with ERROR_PROCESS_ABORTED.
#include "hostagents/platform/service_control_manager.h"

#include <atomic>
#include <mutex>

namespace platform {

class ExclusiveFileLock;

class FileServiceControlManager : public ServiceControlManager {
public:
    // An empty folder means <platform root>/services, looked up on every call.
    explicit FileServiceControlManager(std::string folder = {});

    uint32_t createService(const ServiceConfig& config) override;
    uint32_t openService(const std::string& name) override;
    uint32_t queryServiceConfig(const std::string& name, ServiceConfig& config) override;
    uint32_t changeServiceDescription(const std::string& name, const std::string& description) override;
    uint32_t changeServiceFailureActions(const std::string& name, uint32_t resetPeriod,
                                         const std::vector<ServiceFailureAction>& actions) override;
    uint32_t startService(const std::string& name, const std::vector<std::string>& arguments) override;
    uint32_t controlService(const std::string& name, uint32_t control, ServiceStatus& status) override;
    uint32_t queryServiceStatus(const std::string& name, ServiceStatus& status) override;
    uint32_t deleteService(const std::string& name) override;
    uint32_t enumServicesStatus(std::vector<ServiceEntry>& services) override;

    uint32_t startServiceCtrlDispatcher(const std::string& name, ServiceMainFunction serviceMain) override;
    uint32_t registerServiceCtrlHandler(const std::string& name, ServiceControlHandler handler) override;
    uint32_t setServiceStatus(const ServiceStatus& status) override;

    // How long start and control requests wait for the service process (milliseconds).
    void setTimeouts(unsigned startTimeoutMs, unsigned controlTimeoutMs);

    std::string configPath(const std::string& name) const;
    std::string statusPath(const std::string& name) const;
    std::string controlPath(const std::string& name) const;

private:
    struct Record {
        ServiceConfig config;
        bool deletePending = false;
    };
    std::string folder() const;
    uint32_t readRecord(const std::string& name, Record& record) const;
    // The registration's files change only under the database's lock (`databaseLock`): while it is not held,
    // writeRecord fails with its error and removeFiles removes nothing.
    uint32_t writeRecord(const ExclusiveFileLock& databaseLock, const Record& record) const;
    void removeFiles(const ExclusiveFileLock& databaseLock, const std::string& name) const;
    // The status with a vanished process settled (and a pending deletion carried out, under the database's lock:
    // the one the caller holds, or one taken for it).
    ServiceStatus effectiveStatus(const std::string& name, const ExclusiveFileLock* databaseLock = nullptr);
    void dispatchPendingControl();

    std::string folder_;
    std::atomic<unsigned> startTimeoutMs_{30000};
    std::atomic<unsigned> controlTimeoutMs_{30000};

    // The dispatcher of this process, when it runs one.
    std::mutex dispatcherMutex_;
    bool inDispatcher_ = false;
    std::string dispatchedService_;
    ServiceControlHandler handler_;
};

} // namespace platform
