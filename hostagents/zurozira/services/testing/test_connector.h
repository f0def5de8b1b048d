#pragma once
// A connector for tests: supports discovery, whose service runs the steps a test queues on it.
#include "hostagents/zurozira/services/provider_managed_service.h"
#include "hostagents/zurozira/services/service_provider.h"
#include "hostagents/zurozira/session/execution_context.h"

#include <ace/Future.h>
#include <ace/OS_NS_sys_time.h>

#include <functional>

namespace services_testing {

// A job service whose one entry operation queues any step.
class StepService : public ProviderManagedService {
public:
    using Step = std::function<int(ExecutionResult& result)>;

    StepService(ServiceProvider* provider, SessionContext* session);

    std::string getServiceType() const override;
    // Queues the step; 0, or 5042 when the service refuses it (its futures are then never set).
    int runStep(const ACE_Future<ExecutionContext>& started, Step step);
};

class TestConnector : public ServiceProvider {
public:
    TestConnector();

    bool supportsApplication(const std::string& applicationName) override;
    bool supportsServiceType(unsigned type) override;
    // The test service stands for every family: these give -1, createStepService makes it.
    int createDiscoveryService(DiscoveryService** service, SessionContext* session) override;
    int createBackupService(BackupService** service, SessionContext* session) override;
    int createRestoreService(RestoreService** service, SessionContext* session) override;
    int createTruncateAppLogsService(TruncateAppLogsService** service, SessionContext* session) override;
    int createStepService(StepService** service, SessionContext* session);
};

// Waits (up to the limit) for a future and takes its value; whether it came.
template <typename T>
bool waitFor(ACE_Future<T>& future, T& value, int seconds = 30)
{
    ACE_Time_Value until = ACE_OS::gettimeofday() + ACE_Time_Value(seconds);
    return future.get(value, &until) == 0;
}

} // namespace services_testing
